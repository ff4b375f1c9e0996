// The provider definition served to the host.
#pragma once

#include <functional>
#include <memory>

#include "axclient/connector.h"
#include "plugin/plugin.h"

namespace ambrix {

// How the configure callback builds its Connector. The defaults reach the
// appliance; tests put a recording requestor or check in their place.
struct ConnectorOptions {
  // Makes the requestor of each configure; empty: the libcurl transport.
  std::function<std::shared_ptr<axclient::HttpRequestor>()> newRequestor;
  // Run by NewConnector; empty: none.
  axclient::ConnectionCheck check = axclient::validateConnector;
};

// What the provider connects with, from one configuration.
struct ConnectionSettings {
  axclient::HostConfig host;
  axclient::TransportConfig transport;
};

// The settings of a configuration the framework has resolved (variables and
// defaults applied); an error for a port or user name that would send the
// request or the credentials elsewhere. Never quotes the password.
absl::StatusOr<ConnectionSettings> ConnectionSettingsOf(plugin::ResourceData& d);

// The settings the provider would use with an empty configuration: each from
// its environment variable (an empty variable counts as unset) or its
// default, converted and checked as in ConnectionSettingsOf.
absl::StatusOr<ConnectionSettings> ConnectionSettingsFromEnvironment();

// The configuration schema, the resource table and the configure callback.
plugin::ProviderDef Provider(ConnectorOptions options = {});

}  // namespace ambrix
