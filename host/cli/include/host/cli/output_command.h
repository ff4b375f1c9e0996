// plugin-host output [NAME] [--json | --raw]: the outputs the state (of
// the backend and workspace the options choose) recorded at the last
// apply. Reads the state only: no plugin, no appliance, no lock.
#pragma once

#include <ostream>

#include "host/cli/options.h"

namespace host {

// Every output as "NAME = VALUE" (natural order), or the one asked for as
// its value alone. A sensitive output shows as (sensitive) unless asked for
// by name with --json or --raw. --json: every output as
// {NAME: {"value": V, "sensitive": B}} (a sensitive one without its value),
// or the one asked for as its JSON value; --raw: the one asked for as plain
// text (a string without quotes). An output the state does not hold is an
// error, with "did you mean".
int RunOutputCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

}  // namespace host
