// The plugin's own command line: a plugin is started by its host without
// arguments; by hand it answers --help and --version, and refuses anything
// else as every program of the project does (cmdline/conventions.h).
#pragma once

#include "plugin/plugin.h"

namespace plugin {

// argc > 1: prints the help, the version ("NAME VERSION", NAME being
// argv[0]'s last part) or the usage error, and returns the exit status.
int RunCommandLine(int argc, char** argv, const ProviderFactory& factory);

}  // namespace plugin
