// plugin-host validate: the configuration against the plugin's schemas and
// the static rules of plan, without configuring the provider. Nothing goes
// to the appliance and no state is read or locked.
#pragma once

#include <ostream>

#include "host/base/stop_request.h"
#include "host/cli/options.h"

namespace host {

// The command: exit status 0 when the configuration is valid, 1 otherwise.
int RunValidate(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err);

}  // namespace host
