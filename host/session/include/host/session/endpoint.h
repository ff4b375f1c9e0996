// Where a provider connects at configure, as its settings say: shown while
// configure runs, so that a silent appliance is not silent.
#pragma once

#include <string>
#include <vector>

#include "host/base/json.h"
#include "proto/provider.pb.h"

namespace host {

// One provider setting marked as part of the endpoint, and where the plugin
// finds its value when the configuration leaves it out.
struct EndpointPart {
  std::string name;
  std::string envVar;    // may be empty
  std::string fallback;  // the variable's fallback, else the fixed default; may be empty
};

// The schema's endpoint settings, in declaration order.
std::vector<EndpointPart> EndpointParts(const veldmark::plugin::Schema& provider);

// The parts' values joined by ":" ("10.0.0.1:443"): each from the
// configuration's settings (a string or a number), else its variable when
// set and not empty, else its fallback. Empty when there are no parts or a
// part has no value (a reference, say).
std::string EndpointOf(const std::vector<EndpointPart>& parts, const Json& settings);

}  // namespace host
