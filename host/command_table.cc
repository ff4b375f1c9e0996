/*
 * Turns the words of the command line into checked options and hands them to the function that
 * carries out the command. One table describes each command: the words it takes before its
 * options, the options it allows, whether it needs a plugin, and its handler. ParseCommandLine
 * looks up the row, reads positionals, options and log level in that order, and checks the
 * combination last; the first problem found becomes the usage error. RunCommand then completes the
 * paths and calls the handler of the same row. Parsing itself touches no files, so path errors
 * appear only in RunCommand.
 */
#include "host/command_table.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "host/import_command.h"
#include "host/plan_file.h"
#include "host/printer.h"
#include "host/runner.h"
#include "host/state_commands.h"

namespace host {

namespace {

// Written by hand: nothing derives this text from commands() or setOption, so a new command,
// option or accepted value has to be added here as well.
const char kUsage[] =
    "usage:\n"
    "  plugin-host plan|apply|destroy --plugin PATH --config FILE [--state FILE]\n"
    "                                 [--parallelism N] [--protocol 4|5] [--log FILE]\n"
    "                                 [--refresh=false] [--call-timeout SECONDS]\n"
    "                                 [--target ADDR]...\n"
    "                                 [--auto-approve]  (apply and destroy)\n"
    "  plugin-host plan ... [--json] [--detailed-exitcode] [--out PLANFILE]\n"
    "  plugin-host apply PLANFILE --plugin PATH [--state FILE] [--parallelism N]\n"
    "                                 [--protocol 4|5] [--log FILE] [--auto-approve]\n"
    "  plugin-host show [--json] [--state FILE | --config FILE]\n"
    "  plugin-host taint|untaint ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state list [--state FILE | --config FILE]\n"
    "  plugin-host state show ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state rm ADDR... [--state FILE | --config FILE]\n"
    "  plugin-host state mv OLD NEW [--state FILE | --config FILE]\n"
    "  plugin-host import ADDR ID --plugin PATH --config FILE [--state FILE]\n"
    "  plugin-host schema --plugin PATH [--protocol 4|5] [--log FILE]\n"
    "  plugin-host --version | --help\n"
    "\n"
    "The state defaults to veldmark.state.json beside the configuration, the log of\n"
    "the plugin's output to veldmark.log beside the state. Without --protocol the\n"
    "host offers versions 4 and 5 and uses the one the plugin agrees.\n"
    "\n"
    "A run prints a line per refresh and per operation, a resource's after those\n"
    "of what it depends on, \"Still creating... [10s elapsed]\" every 10 s of a\n"
    "long operation, and at the end \"Apply complete! Resources: 3 added, 0\n"
    "changed, 0 destroyed.\" (or \"Destroy complete! Resources: N destroyed.\").\n"
    "After an error, an interrupt, a failed state write or a dead plugin, one\n"
    "line counts the operations not attempted, with the reasons.\n"
    "\n"
    "--call-timeout is the longest wait for the plugin's answer to a schema,\n"
    "validate or plan call (default 120): a plugin stuck there would hold the run\n"
    "forever. Configure, reads and changes wait as long as the plugin works.\n"
    "\n"
    "--refresh=false plans from the state as recorded, without reading every\n"
    "resource first (for instance while the read of one keeps failing).\n"
    "state list prints the address (TYPE.NAME) of every resource in the state,\n"
    "state show ADDR one resource as show does. state rm ADDR... makes the state\n"
    "forget resources, under the state's lock, keeping the state as it was in\n"
    "STATE.backup; their objects are not touched. An object deleted behind the\n"
    "host's back leaves the state at the next refresh and is planned anew.\n"
    "state mv OLD NEW gives a resource another name of the same type. Every run\n"
    "that changes the state keeps it as it was before in STATE.backup.\n"
    "import ADDR ID adopts an existing object (ID, its reference) as the\n"
    "configured resource ADDR: it is kept only if the plugin reads it.\n"
    "\n"
    "--target ADDR (repeatable) limits plan and apply to ADDR and what it depends\n"
    "on, destroy to ADDR and what depends on it.\n"
    "plan --json prints the plan, show --json the state, as JSON with a\n"
    "\"format_version\" (see host/README.md). plan --detailed-exitcode exits 0\n"
    "without changes, 1 on an error and 2 with changes. plan --out PLANFILE saves\n"
    "the plan; apply PLANFILE applies exactly that plan and refuses it when the\n"
    "state or the objects changed since.\n"
    "A create that fails after its object came to exist leaves the resource\n"
    "tainted: the next plan shows \"-/+ ADDR (tainted, must be replaced)\" and apply\n"
    "destroys and creates it again. taint ADDR marks a resource so, untaint ADDR\n"
    "takes the mark away (both under the state's lock; the object is untouched).\n"
    "A change the update cannot make, and a resource that refers to a replaced\n"
    "one, are planned as replacements too (-/+).\n"
    "\n"
    "On a terminal, apply and destroy show the plan and go ahead only when \"yes\"\n"
    "is typed; --auto-approve skips the question. Without a terminal on standard\n"
    "input they change nothing unless --auto-approve is given.\n"
    "\n"
    "Environment:\n"
    "  VELDMARK_LOG=trace|debug|info|warn|error|off  the least level of the plugin's\n"
    "      lines written to the log (default: all of them); lines without a level\n"
    "      are kept unless off, which writes no log at all.\n";

// What a command takes before its options.
enum class Positionals {
  // No bare word is taken. In "plan foo" the word foo reaches the option loop of ParseCommandLine
  // and is refused there as an unknown option.
  None,
  StateCommand,      // list | show ADDR | rm ADDR...
  OneAddress,        // taint, untaint
  AddressAndId,      // import ADDR ID
  OptionalPlanFile,  // apply [PLANFILE]
};

using Handler =
    std::function<int(const RunOptions&, StopRequest&, std::ostream& out, std::ostream& err)>;

// One row of the table. Parsing uses the row to decide what is accepted, RunCommand only to find
// the handler, so a new command needs a row, a Command value and a handler with this signature.
struct CommandSpec {
  std::string_view name;
  Command command;
  Positionals positionals;
  std::set<std::string_view> options;  // beside the common ones
  // Makes --plugin mandatory, except when a plan file is given; checkCombination enforces it.
  bool needsPlugin;
  Handler handler;
};

// Taken by every command, as they always were.
const std::set<std::string_view> kCommonOptions = {
    "--plugin", "--config", "--state", "--log", "--parallelism", "--call-timeout", "--protocol"};
// Options without a value.
const std::set<std::string_view> kSwitches = {"--json", "--detailed-exitcode", "--auto-approve",
                                              "--refresh"};

// Serves plan, apply and destroy alike. The options carry the command, which is what tells the
// three apart from here on.
int planning(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunPlanning(o, stop, out, err);
}
int show(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunShowCommand(o, out, err);
}
// "state show ADDR" goes to the same function as plain show. The two differ in the options: the
// first arrives with one address, the second with none.
int state(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return o.stateCommand == "show" ? RunShowCommand(o, out, err) : RunStateCommand(o, out, err);
}
int import(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunImport(o, stop, out, err);
}
// Shared by taint and untaint; the command inside the options says which of the two was asked for.
int taint(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunTaintCommand(o, out, err);
}
int schema(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunSchema(o, out, err);
}

// The table is built on the first call and lives until the program ends, so the pointers and
// references that find and specOf return stay valid. Keep it const: a row added later could move
// the others.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> kTable = {
      {"plan",
       Command::Plan,
       Positionals::None,
       {"--refresh", "--target", "--json", "--detailed-exitcode", "--out"},
       true,
       planning},
      {"apply",
       Command::Apply,
       Positionals::OptionalPlanFile,
       {"--refresh", "--target", "--auto-approve"},
       true,
       planning},
      {"destroy",
       Command::Destroy,
       Positionals::None,
       {"--refresh", "--target", "--auto-approve"},
       true,
       planning},
      {"show", Command::Show, Positionals::None, {"--json"}, false, show},
      {"state", Command::State, Positionals::StateCommand, {}, false, state},
      {"taint", Command::Taint, Positionals::OneAddress, {}, false, taint},
      {"untaint", Command::Untaint, Positionals::OneAddress, {}, false, taint},
      {"schema", Command::Schema, Positionals::None, {}, true, schema},
      {"import", Command::Import, Positionals::AddressAndId, {}, true, import},
  };
  return kTable;
}

// Matches the whole name exactly, so abbreviations such as "dest" are not found. Null means an
// unknown command, which ParseCommandLine reports.
const CommandSpec* find(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The way back from the Command stored in the options to its row. The first row is returned only
// for a Command that has no row, which cannot come out of ParseCommandLine, since it copies the
// value from a row.
const CommandSpec& specOf(Command command) {
  for (const auto& c : commands()) {
    if (c.command == command) return c;
  }
  return commands().front();
}

// Accepts a decimal number from 1 to 1024 that fills the whole string: "16" passes, while "16x"
// leaves the end pointer on the x and "0" and "1025" fall outside the range. A number too large
// for long comes back from strtol as its largest value and fails the same range check. On failure
// *out is not written, so the option keeps its earlier value.
bool parseInt(const std::string& s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 1 || v > 1024) return false;
  *out = static_cast<int>(v);
  return true;
}

// With position 0, rfind compares only the start of the word and does not search the rest. A
// positional word that itself begins with two dashes can therefore not be given.
bool isOption(const std::string& word) { return word.rfind("--", 0) == 0; }

// The words before the options; an error message, or empty.
std::string parsePositionals(const CommandSpec& spec, const std::vector<std::string>& args,
                             size_t* i, RunOptions* opt) {
  // Copied because a string_view cannot be joined to a literal with + in the messages below.
  const std::string name(spec.name);
  switch (spec.positionals) {
    case Positionals::None:
      return "";
    case Positionals::OptionalPlanFile:
      // At most one word is taken. In "apply a b" the second stays at *i and is refused by the
      // option loop.
      if (*i < args.size() && !isOption(args[*i])) opt->planFile = args[(*i)++];
      return "";
    case Positionals::OneAddress:
      if (*i >= args.size() || isOption(args[*i])) return name + " needs an address";
      opt->addresses.push_back(args[(*i)++]);
      // A second word would be refused by the option loop too, but as an unknown option; this
      // check gives the fitting message.
      if (*i < args.size() && !isOption(args[*i])) return name + " takes one address";
      return "";
    case Positionals::AddressAndId:  // may also follow the options
      // The words are not counted yet, because the address or the id may still follow among the
      // options. ParseCommandLine counts them after its loop.
      for (; *i < args.size() && !isOption(args[*i]); ++*i) opt->addresses.push_back(args[*i]);
      return "";
    case Positionals::StateCommand: {
      if (*i >= args.size()) return "state needs list, show, rm or mv";
      opt->stateCommand = args[(*i)++];
      if (opt->stateCommand != "list" && opt->stateCommand != "show" && opt->stateCommand != "rm" &&
          opt->stateCommand != "mv") {
        return "unknown state command \"" + opt->stateCommand + "\"";
      }
      // Unlike for import, all addresses must stand before the first option, so they can be
      // counted at once. In "state mv a.x a.y --state f" the loop stops at --state with n equal to
      // 2.
      for (; *i < args.size() && !isOption(args[*i]); ++*i) opt->addresses.push_back(args[*i]);
      const size_t n = opt->addresses.size();
      if (opt->stateCommand == "list" && n != 0) return "state list takes no address";
      if (opt->stateCommand == "show" && n != 1) return "state show needs one address";
      if (opt->stateCommand == "rm" && n == 0) return "state rm needs at least one address";
      if (opt->stateCommand == "mv" && n != 2) return "state mv needs the old and the new address";
      return "";
    }
  }
  return "";
}

// One option (flag, with its value when it takes one); an error message, or
// empty.
std::string setOption(const std::string& flag, const std::string& value, RunOptions* opt) {
  // The caller has already checked that the command allows this flag, so an unknown one is not
  // reported here. A repeated option overwrites the earlier value, except --target, which adds to
  // the list.
  if (flag == "--refresh") {
    if (value != "true" && value != "false") return "--refresh must be true or false";
    // Only the two exact words get this far, so anything that is not "true" is "false".
    opt->refresh = value == "true";
  } else if (flag == "--json") {
    opt->json = true;
  } else if (flag == "--detailed-exitcode") {
    opt->detailedExitcode = true;
  } else if (flag == "--auto-approve") {
    opt->autoApprove = true;
  } else if (flag == "--plugin") {
    opt->pluginPath = value;
  } else if (flag == "--config") {
    opt->configPath = value;
  } else if (flag == "--state") {
    opt->statePath = value;
  } else if (flag == "--target") {
    opt->targets.push_back(value);
  } else if (flag == "--out") {
    opt->planOut = value;
  } else if (flag == "--log") {
    opt->logPath = value;
  } else if (flag == "--parallelism") {
    if (!parseInt(value, &opt->parallelism)) return "--parallelism must be a number from 1 to 1024";
  } else if (flag == "--call-timeout") {
    if (!parseInt(value, &opt->callTimeoutSeconds)) {
      return "--call-timeout must be a number of seconds from 1 to 1024";
    }
  } else if (flag == "--protocol") {
    // Compared as text, not as a number, so forms such as "05" are refused. Giving one version
    // replaces the default offer with that single one.
    if (value != "4" && value != "5") return "--protocol must be 4 or 5";
    opt->protocols = value;
  }
  return "";
}

// Wraps a message for the caller of ParseCommandLine. The options in the result stay at their
// defaults, so options read before the error are not passed on.
CommandLine usageError(std::string message) {
  CommandLine cl;
  cl.kind = CommandLine::UsageError;
  cl.error = std::move(message);
  return cl;
}

// What the options together allow; an error message, or empty.
std::string checkCombination(const CommandSpec& spec, const RunOptions& opt) {
  // The saved plan already fixes these three, and a second value could contradict it. Refresh is
  // on unless --refresh=false was given, so a false value here shows that the option was used.
  if (!opt.planFile.empty() && (!opt.configPath.empty() || !opt.targets.empty() || !opt.refresh)) {
    return "apply PLANFILE takes the configuration, --target and --refresh from the plan";
  }
  // Commands that plan need the configuration unless a saved plan supplies it, and import needs it
  // for the resource it adopts. The others can do without --config at this point.
  const bool needsConfig =
      (Plans(spec.command) && opt.planFile.empty()) || spec.command == Command::Import;
  // A saved plan names its plugin.
  if (spec.needsPlugin && opt.pluginPath.empty() && opt.planFile.empty()) {
    return "--plugin is required";
  }
  if (needsConfig && opt.configPath.empty()) return "--config is required";
  return "";
}

}  // namespace

const char* UsageText() { return kUsage; }

// `args` starts with the command, without the program's name. Words are handled from left to
// right, so "plan --help --bogus" gives the help while "plan --bogus --help" gives a usage error.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* logLevel) {
  CommandLine help;
  help.kind = CommandLine::Help;
  if (args.empty()) return usageError("no command given");
  const std::string& first = args[0];
  if (first == "--version") {
    CommandLine cl;
    cl.kind = CommandLine::Version;
    return cl;
  }
  if (first == "--help" || first == "-h" || first == "help") return help;
  const CommandSpec* spec = find(first);
  if (!spec) return usageError("unknown command \"" + first + "\"");
  RunOptions opt;
  opt.command = spec->command;
  size_t i = 1;
  // Has to come before parsePositionals, which would take --help for the state subcommand and call
  // it unknown.
  if (spec->positionals == Positionals::StateCommand && i < args.size() &&
      (args[i] == "--help" || args[i] == "-h")) {
    return help;
  }
  if (std::string e = parsePositionals(*spec, args, &i, &opt); !e.empty()) return usageError(e);
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--help" || flag == "-h") return help;
    // Lets the address and the id stand between or after the options. In "import --plugin p a.b
    // id" the word p is consumed as the value of --plugin, and a.b and id end up in the addresses.
    if (spec->positionals == Positionals::AddressAndId && !isOption(flag)) {
      opt.addresses.push_back(flag);
      continue;
    }
    std::string value;
    // Only the first "=" separates, so a value may contain more of them: "--config=a=b" sets
    // --config to "a=b".
    const size_t eq = flag.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // The lookup needs the flag without its value, so it must follow the split above.
    const bool allowed = kCommonOptions.count(flag) || spec->options.count(flag);
    // --refresh takes its value after "=" only; the other switches none.
    const bool isSwitch = kSwitches.count(flag) != 0;
    // For a switch, the presence of "=" must match what the flag expects. "--json" and
    // "--refresh=false" pass; "--json=true" and a bare "--refresh" are refused.
    if (!allowed || (isSwitch && inlineValue != (flag == "--refresh"))) {
      if (flag == "--auto-approve")
        return usageError("--auto-approve is an option of apply and destroy");
      // Uses the word as typed, since flag has lost its "=value" part by now.
      return usageError("unknown option " + args[i]);
    }
    // The next word is taken as the value whatever it looks like, and ++i keeps the loop from
    // reading it again as an option. An empty value after "=" is passed on; for --plugin it then
    // counts as not given in checkCombination.
    if (!isSwitch && !inlineValue) {
      if (i + 1 >= args.size()) return usageError(flag + " needs a value");
      value = args[++i];
    }
    if (std::string e = setOption(flag, value, &opt); !e.empty()) return usageError(e);
  }
  // A null or empty level keeps the default. As this follows the loop, a bad level does not get in
  // the way of --help, and mistakes in the options are reported first.
  if (logLevel && *logLevel) {
    std::optional<LogLevel> parsed = ParseLogLevel(logLevel);
    if (!parsed) {
      return usageError("VELDMARK_LOG must be trace, debug, info, warn, error or off, not \"" +
                        std::string(logLevel) + "\"");
    }
    opt.logLevel = *parsed;
  }
  // Exactly two words must have been collected, before and after the options together. The second
  // moves to importId, which leaves the addresses holding only the resource.
  if (spec->positionals == Positionals::AddressAndId) {
    if (opt.addresses.size() != 2) return usageError("import needs an address and an id");
    opt.importId = opt.addresses[1];
    opt.addresses.pop_back();
  }
  // Checked last because it needs the complete options: the --config that a command requires may
  // be its final word.
  if (std::string e = checkCombination(*spec, opt); !e.empty()) return usageError(e);
  CommandLine cl;
  cl.options = std::move(opt);
  return cl;
}

// Takes the options by value because CompletePaths changes them; the handler then sees the
// completed copy. A failure here returns 1 before any handler has run.
int RunCommand(RunOptions opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  // apply PLANFILE completes them once it has read the plan.
  if (opt.planFile.empty()) {
    if (absl::Status e = CompletePaths(&opt); !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  // Has to follow CompletePaths, since it checks the plan's path against the state and
  // configuration paths, which may only just have been filled in. Only plan accepts --out, and
  // plan takes no plan file, so the paths are always completed by now.
  if (!opt.planOut.empty()) {
    if (absl::Status e = CheckPlanOut(opt.planOut, opt.statePath, opt.configPath); !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  return specOf(opt.command).handler(opt, stop, out, err);
}

}  // namespace host
