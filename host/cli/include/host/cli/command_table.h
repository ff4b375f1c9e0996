// plugin-host's command line: one table of commands (their positional
// arguments and the handler that runs each) and one declaration per option
// (option_table.h), parsed in one place into RunOptions.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/stop_request.h"
#include "host/cli/options.h"

namespace host {

// What a command line asks for.
struct CommandLine {
  enum Kind { Run, Help, Version, UsageError };
  Kind kind = Run;
  RunOptions options;  // Run
  std::string error;   // UsageError: the message, without "Error: "
  // Help: the text to print. UsageError: the brief usage that follows the
  // message (the command's synopsis, or the list of commands).
  std::string text;
};

// args: the words after the program's name. logLevel: VELDMARK_LOG's value
// (null or empty: unset). A command takes exactly the options declared for
// it; positional words may stand before or after them, "--" ends them, and
// -h/--help on any command gives its help. Nothing is thrown.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* logLevel);

// The usage text (--help).
std::string UsageText();

// Runs the parsed command through its handler; returns the exit status
// (0: everything succeeded).
int RunCommand(RunOptions options, StopRequest& stop, std::ostream& out, std::ostream& err);

}  // namespace host
