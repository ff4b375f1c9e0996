// Parsing a command line declared with cmdline/declare.h, the same way for
// every program: CLI11 reads the words, and what it cannot say in the
// programs' own terms (an unknown option, a missing value, an option of
// another command) is said here. CLI11's exceptions end inside Parse.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cmdline {

struct Parsed {
  enum Kind {
    Run,         // `command` is to run with what was parsed into it
    Help,        // `command`'s help was asked for (-h, --help)
    Version,     // --version (when the program declares it)
    Completion,  // --bash-completion, which every program has, hidden from its help
    UsageError,  // `error` says what is wrong; `command` is where it was found
  };
  Kind kind = Run;
  // The command the words selected: the deepest subcommand given, else the
  // program's own command.
  const CLI::App* command = nullptr;
  std::string error;  // UsageError: the message, without "Error: "
};

// Declares the command line with `declare` on `app`, then parses `args`
// (the words after the program's name) into it. Positional words may stand
// before, between or after options; "--" ends the options, so every word
// after it is a positional word of the command. Checked here, in this
// order, with these messages:
// - an option the command does not take: "unknown option --x; did you mean
//   --y?" (the command's nearest; when the nearest is another command's,
//   "(--y is an option of a and b)" follows), or "--y is not an option of
//   CMD (it is one of a, b)";
// - a word where a command was expected: `unknown command "x"` (`unknown
//   state command "x"` under a command "state"), with did-you-mean; no
//   command at all: "no command given" ("state needs list, show, rm or
//   mv");
// - a word the command takes no positional for: `CMD takes no argument "x"`;
// - "--x needs a value", "--x is given twice" (not a repeatable one), "--x
//   takes no value" (a switch), "--x takes its value after "=": --x=false"
//   and "--x must be true or false" (a boolean), "--x is required";
// - -h/--help and --version win over all but a value missing at the end.
// Whatever the declaration itself gets wrong comes back as a UsageError
// too; nothing is thrown.
Parsed Parse(CLI::App& app, const std::function<void(CLI::App&)>& declare,
             const std::vector<std::string>& args);

// "plan", "state rm": the command's words after the program's name; the
// program's name for the program itself.
std::string CommandName(const CLI::App& command);

// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& names);
// "a", "a or b", "a, b or c".
std::string JoinOr(const std::vector<std::string>& names);

}  // namespace cmdline
