// The plugin version a configuration requires ("required_providers"),
// against the one the plugin reports.
#pragma once

#include <string>

#include "absl/status/status.h"

namespace host {

// Whether `version` (such as "1.4.2") meets `constraint`: constraints
// separated by commas, each "[OP] VERSION" with OP one of =, !=, >, >=, <,
// <= and ~> (the last given part may grow: "~> 1.4" is >= 1.4 and < 2.0;
// "~> 1.4.2" is >= 1.4.2 and < 1.5). A missing OP means "=". Missing parts
// count as 0. InvalidArgument for a constraint that does not parse;
// FailedPrecondition naming both when the version does not meet it (or the
// plugin reported none).
absl::Status CheckProviderVersion(const std::string& provider, const std::string& constraint,
                                  const std::string& version);

}  // namespace host
