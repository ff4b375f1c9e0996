// plugin-host import ADDR ID: adopts an object that exists on the appliance
// (a create whose answer was lost, a view left by an earlier destroy) as the
// configured resource ADDR.
#pragma once

#include <ostream>

#include "host/base/stop_request.h"
#include "host/cli/options.h"

namespace host {

// Under the state's lock: starts and configures the plugin, records
// opt.addresses[0] with the id opt.importId, reads the object through the
// resource's read and keeps the entry only if that read succeeds. The
// resource must be in the configuration (so that the next apply keeps it)
// and not yet in the state. Exit status 0 once the entry is on disk.
int RunImport(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err);

}  // namespace host
