// The warning a run gives first when the state holds open intents: creates
// that were sent by a run that died before their outcome was recorded.
#pragma once

#include <string>

#include "host/base/printer.h"
#include "host/state/state.h"

namespace host {

// One "Warning: ..." line on standard error for each open intent of st
// (loaded from statePath; empty for a state that is no file), naming its
// address and where its object may be.
void WarnOpenIntents(const State& st, const std::string& statePath, Printer& p);

}  // namespace host
