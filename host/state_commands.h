// plugin-host state list|show|rm, taint and untaint: looking at the state,
// dropping entries from it and marking them, without editing its files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "host/runner.h"
#include "host/state.h"

namespace host {

// Keeps only the resources at `addresses` (everything when it is empty). An
// address the state does not hold is an error naming it, and st is then
// left as it was.
absl::Status SelectResources(const std::vector<std::string>& addresses, State* st);

// state list: every address, one a line. state rm ADDR...: under the lock,
// keeps the state as it was in STATE.backup, then removes the entries through
// the journal and folds it into STATE; all or nothing when an address is not
// in the state. Objects are not touched: they are only forgotten. The state
// path must be resolved already.
int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

// taint ADDR / untaint ADDR: under the lock, marks the resource to be
// replaced by the next apply, or no longer, through the journal folded into
// STATE. The object is not touched. An address the state does not hold is
// an error.
int RunTaintCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

}  // namespace host
