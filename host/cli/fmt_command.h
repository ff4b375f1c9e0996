// plugin-host fmt [--check] [FILE]: lays the configuration out in the
// canonical layout (host/plan/config_layout.h). FILE is rewritten only when
// its layout changes, through a new file beside it renamed over it that
// keeps its mode; a link is followed and stays a link. Without FILE, the
// configuration is read from standard input and written to standard
// output. --check writes nothing and exits 1 when the layout would change.
#pragma once

#include <istream>
#include <ostream>

#include "host/cli/options.h"

namespace host {

// Exit status 0, 1 on an error or (--check) when the file would change.
int RunFmt(const RunOptions& opt, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace host
