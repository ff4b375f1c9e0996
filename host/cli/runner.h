// The handlers of plugin-host's commands (host/command_table.h dispatches
// to them). Progress goes to `out`, errors to `err`; both may be written
// from worker threads, always one whole line at a time. The paths in opt
// are complete: the state's is resolved, the log's defaulted.
#pragma once

#include <ostream>

#include "host/base/stop_request.h"
#include "host/cli/options.h"

namespace host {

// plan, apply and destroy (also apply PLANFILE). A plan or apply run: lock
// the state, load it, start the plugin, configure the provider, refresh
// every resource of the state, plan every resource of the configuration,
// print the plan; apply then asks for approval and applies exactly that
// plan. destroy plans and removes everything in the state.
int RunPlanning(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err);
// schema: the plugin's schemas as JSON.
int RunSchema(const RunOptions& opt, std::ostream& out, std::ostream& err);

}  // namespace host
