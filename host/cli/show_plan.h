// plugin-host show PLANFILE: a saved plan as plan printed it (--json: in
// plan --json's form). It reads only the file: no plugin, no state.
#pragma once

#include <ostream>

#include "host/cli/options.h"

namespace host {

// Exit status 0, or 1 with the error when the file is not a saved plan.
int RunShowPlan(const RunOptions& opt, std::ostream& out, std::ostream& err);

}  // namespace host
