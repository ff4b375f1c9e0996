// plugin-host's options, one declaration each: the whole truth about an
// option (its name, value, help, the commands that take it, and what it
// sets in RunOptions). The parse, every command's help and usage line, the
// completion and README.md's option table are made from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "cmdline/declare.h"
#include "host/cli/options.h"

namespace host {

struct OptionDecl {
  std::string_view name;  // "--parallelism"
  // The value's placeholder ("N"); empty for a switch, "=true|false" for a
  // boolean given as --name=false.
  std::string_view placeholder;
  std::string_view help;
  // The commands that take it: "plan", "state rm", ...
  std::vector<std::string_view> commands;
  // Those of `commands` that need it (the parse refuses a command line
  // without it).
  std::vector<std::string_view> requiredBy = {};
  cmdline::Repeat repeat = cmdline::Repeat::Once;
  // Sets what it asks for in RunOptions from one value ("true" or "false"
  // for a switch or a boolean); InvalidArgument says what is wrong with
  // the value.
  absl::Status (*set)(const std::string& value, RunOptions* opt) = nullptr;
};

// Every option, in the order the help lists them.
const std::vector<OptionDecl>& OptionTable();

}  // namespace host
