// What every program does with a command line that is not to run: the
// help, the version, the completion, or the usage error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cmdline/parse.h"

namespace cmdline {

// Prints on standard output the help of the command asked for, the version
// (`version` prints it and returns the exit status) or the bash completion,
// and returns 0 (the version: what `version` returned); prints a usage error
// ("Error: ..." and the brief usage) on standard error and returns
// kUsageStatus. nullopt when the command line is to run.
std::optional<int> Reply(const Parsed& parsed, const CLI::App& app,
                         const std::function<int()>& version);

// A usage error the program found after the parse (a value it refuses):
// "Error: MESSAGE" and `command`'s brief usage on standard error; returns
// kUsageStatus.
int UsageError(const std::string& message, const CLI::App& command);

}  // namespace cmdline
