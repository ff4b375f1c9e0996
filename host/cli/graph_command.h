// plugin-host graph [--plan]: the dependency graph in DOT on standard
// output. Without --plan it reads the configuration only (no plugin, no
// state); with --plan it plans as plan does (messages on standard error)
// and marks each resource with its planned action.
#pragma once

#include <ostream>

#include "host/base/stop_request.h"
#include "host/cli/options.h"

namespace host {

// Exit status 0, or 1 with the error (a cycle named with its members, as
// validate names it).
int RunGraph(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err);

}  // namespace host
