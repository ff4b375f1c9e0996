// plugin-host state list|show|rm: looking at the state and dropping entries
// from it without editing its files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/runner.h"
#include "host/state.h"

namespace host {

// Keeps only the resources at `addresses` (everything when it is empty). An
// address the state does not hold is an error naming it, and st is then
// left as it was.
Error SelectResources(const std::vector<std::string>& addresses, State* st);

// state list: every address, one a line. state rm ADDR...: under the lock,
// keeps the state as it was in STATE.backup, then removes the entries through
// the journal and folds it into STATE; all or nothing when an address is not
// in the state. Objects are not touched: they are only forgotten. The state
// path must be resolved already.
int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

}  // namespace host
