// The host's own check of a resource's configuration against its schema,
// for resources whose values are not all known at plan time: the plugin
// validates a configuration only once every value is known, which for
// those is during apply, after their dependencies were created.
#pragma once

#include <string>
#include <vector>

#include "host/session/values.h"

namespace host {

// One mistake: the attribute it is about and what is wrong, in the plugin's
// words (the message names the attribute too).
struct ConfigError {
  std::string attribute;
  std::string message;
};

// The errors: for the attributes set, by name, those the schema does not
// know, computed ones, and values of the wrong type (`known`; a value
// converts as the wire would convert it); then, by name, the required
// attributes that are neither set, nor known after apply (`unknown`), nor
// found in a default or in the environment.
std::vector<ConfigError> CheckConfig(const SchemaInfo& schema, const Json& known,
                                     const std::vector<std::string>& unknown);

}  // namespace host
