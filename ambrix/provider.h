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

// The configuration schema, the resource table and the configure callback.
plugin::ProviderDef Provider(ConnectorOptions options = {});

}  // namespace ambrix
