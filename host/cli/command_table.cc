#include "host/cli/command_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "absl/status/status.h"
#include "common/number.h"
#include "host/base/printer.h"
#include "host/base/suggest.h"
#include "host/cli/state_commands.h"
#include "host/plan/plan_file.h"
#include "import_command.h"
#include "runner.h"
#include "validate_command.h"

namespace host {

namespace {

const char kUsage[] =
    "usage:\n"
    "  plugin-host validate [--plugin PATH|NAME] --config FILE\n"
    "  plugin-host plan|apply|destroy [--plugin PATH|NAME] --config FILE [--state FILE]\n"
    "                                 [--parallelism N] [--protocol 4|5] [--log FILE]\n"
    "                                 [--refresh=false] [--call-timeout SECONDS]\n"
    "                                 [--target ADDR]... [--lock-timeout DURATION]\n"
    "                                 [--auto-approve]  (apply and destroy)\n"
    "  plugin-host plan ... [--json] [--detailed-exitcode] [--out PLANFILE] [--destroy]\n"
    "  plugin-host plan|apply ... [--replace ADDR]... [--refresh-only]\n"
    "  plugin-host apply PLANFILE [--plugin PATH|NAME] [--state FILE] [--parallelism N]\n"
    "                                 [--protocol 4|5] [--log FILE] [--auto-approve]\n"
    "  plugin-host show [--json] [--state FILE | --config FILE]\n"
    "  plugin-host taint|untaint ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state list [--state FILE | --config FILE]\n"
    "  plugin-host state show ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state rm ADDR... [--state FILE | --config FILE]\n"
    "  plugin-host state mv OLD NEW [--state FILE | --config FILE]\n"
    "  plugin-host state pull | push FILE [--force] [--state FILE | --config FILE]\n"
    "  plugin-host workspace list|show|new NAME|select NAME|delete NAME\n"
    "  (commands with a state) [--workspace NAME] [--backend-config KEY=VALUE]...\n"
    "  plugin-host import ADDR ID [--plugin PATH|NAME] --config FILE [--state FILE]\n"
    "  plugin-host schema [--plugin PATH|NAME] [--protocol 4|5] [--log FILE]\n"
    "  plugin-host COMMAND --help | --version | --help\n"
    "\n"
    "plugin-host COMMAND --help shows that command's options.\n"
    "\n"
    "The state defaults to veldmark.state.json beside the configuration, the log of\n"
    "the plugin's output to veldmark.log beside the state. Without --protocol the\n"
    "host offers versions 4 and 5 and uses the one the plugin agrees. Without\n"
    "--plugin the installed plugin veldmark-provider-ambrix (beside plugin-host,\n"
    "or on PATH) is used; a --plugin NAME without a slash is looked up on PATH.\n"
    "\n"
    "validate checks the configuration against the plugin's schemas (types,\n"
    "required and unknown attributes and resource types, references, cycles,\n"
    "keys given twice) without configuring the provider: nothing reaches the\n"
    "appliance. It exits 0 when the configuration is valid, 1 otherwise.\n"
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
    "--lock-timeout DURATION (such as 30s, 2m, 500ms) waits that long for the\n"
    "state's lock held by another run instead of failing at once.\n"
    "\n"
    "--refresh=false plans from the state as recorded, without reading every\n"
    "resource first (for instance while the read of one keeps failing).\n"
    "--refresh-only shows what changed on the appliance behind the host's back\n"
    "(objects gone, attributes that differ); apply --refresh-only then records it\n"
    "in the state. Neither changes anything on the appliance.\n"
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
    "on, destroy to ADDR and what depends on it; the result may be incomplete.\n"
    "plan --destroy plans what destroy would do (--out saves it).\n"
    "--replace ADDR (repeatable) plans that resource's replacement, as taint does,\n"
    "without marking the state.\n"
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
    "Colour marks the plan's symbols, errors and warnings on a terminal; --no-color\n"
    "or the NO_COLOR variable switch it off.\n"
    "\n"
    "Environment:\n"
    "  VELDMARK_LOG=trace|debug|info|warn|error|off  the least level of the plugin's\n"
    "      lines written to the log (default: all of them); lines without a level\n"
    "      are kept unless off, which writes no log at all.\n"
    "  NO_COLOR  set and not empty: no colour.\n";

// What a command takes before its options.
enum class Positionals {
  None,
  StateCommand,      // list | show ADDR | rm ADDR...
  OneAddress,        // taint, untaint
  AddressAndId,      // import ADDR ID
  OptionalPlanFile,  // apply [PLANFILE]
  WorkspaceCommand,  // list | show | new NAME | select NAME | delete NAME
};

using Handler =
    std::function<int(const RunOptions&, StopRequest&, std::ostream& out, std::ostream& err)>;

struct CommandEntry {
  std::string_view name;
  Command command;
  Positionals positionals;
  std::string_view synopsis;  // the usage lines after "usage: "
  std::string_view about;     // what it does, in a few lines
  // The options it takes, in the order its help lists them.
  std::vector<std::string_view> options;
  bool needsPlugin;
  Handler handler;
};

// Every option: its value's placeholder (empty: a switch) and what it does.
struct OptionEntry {
  std::string_view value;
  std::string_view help;
};

const std::map<std::string_view, OptionEntry>& optionTable() {
  static const std::map<std::string_view, OptionEntry> kOptions = {
      {"--plugin",
       {"PATH|NAME",
        "the provider plugin; a NAME without a slash is looked up on PATH (default: the "
        "installed veldmark-provider-ambrix)"}},
      {"--config", {"FILE", "the configuration"}},
      {"--state", {"FILE", "the state (default: veldmark.state.json beside the configuration)"}},
      {"--log",
       {"FILE", "where the plugin's output goes (default: veldmark.log beside the state)"}},
      {"--parallelism", {"N", "how many resource operations run at once (default 10)"}},
      {"--call-timeout",
       {"SECONDS", "the longest wait for a schema, validate or plan answer (default 120)"}},
      {"--protocol", {"4|5", "offer only this protocol version (default: 4 and 5)"}},
      {"--refresh", {"=true|false", "--refresh=false plans from the state as recorded"}},
      {"--refresh-only",
       {"", "show (apply: record) what changed on the appliance; change nothing there"}},
      {"--target", {"ADDR", "only ADDR and what it depends on (repeatable)"}},
      {"--replace",
       {"ADDR", "replace ADDR, as taint does, without marking the state (repeatable)"}},
      {"--destroy", {"", "plan the removal of everything in the state"}},
      {"--json", {"", "print it as one JSON document"}},
      {"--detailed-exitcode", {"", "exit 0 without changes, 1 on an error, 2 with changes"}},
      {"--out", {"PLANFILE", "save the plan for apply PLANFILE"}},
      {"--auto-approve", {"", "go ahead without asking"}},
      {"--lock-timeout",
       {"DURATION", "wait this long (30s, 2m, 500ms) for the state's lock held by another run"}},
      {"--no-color", {"", "no colour, even on a terminal"}},
      {"--backend-config",
       {"KEY=VALUE",
        "the PostgreSQL state backend: conninfo=CONNECTION-STRING, schema=NAME (repeatable)"}},
      {"--workspace", {"NAME", "the workspace's state instead of the selected one"}},
      {"--force", {"", "state push: over another lineage or a newer serial"}},
  };
  return kOptions;
}

// Taken by every command, as they always were, though only some use them.
const std::set<std::string_view> kCommonOptions = {"--plugin",   "--config",      "--state",
                                                   "--log",      "--parallelism", "--call-timeout",
                                                   "--protocol", "--no-color"};

int planning(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunPlanning(o, stop, out, err);
}
int validate(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunValidate(o, stop, out, err);
}
int show(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunShowCommand(o, out, err);
}
int state(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return o.stateCommand == "show" ? RunShowCommand(o, out, err) : RunStateCommand(o, out, err);
}
int import(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunImport(o, stop, out, err);
}
int taint(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunTaintCommand(o, out, err);
}
int workspace(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunWorkspaceCommand(o, out, err);
}
int schema(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunSchema(o, out, err);
}

const std::vector<CommandEntry>& commands() {
  static const std::vector<CommandEntry> kTable = {
      {"validate",
       Command::Validate,
       Positionals::None,
       "plugin-host validate [--plugin PATH|NAME] --config FILE",
       "Checks the configuration against the plugin's schemas and the static rules of plan\n"
       "(types, required and unknown attributes and resource types, references, cycles,\n"
       "keys given twice) without configuring the provider: nothing reaches the appliance.\n"
       "Exit status 0 when it is valid, 1 otherwise.",
       {"--plugin", "--config", "--protocol", "--log", "--call-timeout", "--no-color"},
       true,
       validate},
      {"plan",
       Command::Plan,
       Positionals::None,
       "plugin-host plan [--plugin PATH|NAME] --config FILE [options]",
       "Refreshes the state, then shows what apply would do. Changes nothing.",
       {"--plugin", "--config", "--state", "--log", "--parallelism", "--protocol", "--call-timeout",
        "--refresh", "--refresh-only", "--target", "--replace", "--destroy", "--json",
        "--detailed-exitcode", "--out", "--lock-timeout", "--no-color", "--backend-config",
        "--workspace"},
       true,
       planning},
      {"apply",
       Command::Apply,
       Positionals::OptionalPlanFile,
       "plugin-host apply [--plugin PATH|NAME] --config FILE [options]\n"
       "       plugin-host apply PLANFILE [--plugin PATH|NAME] [--state FILE] [options]",
       "Plans as plan does, asks on a terminal, then makes the changes; with PLANFILE\n"
       "applies exactly that saved plan.",
       {"--plugin", "--config", "--state", "--log", "--parallelism", "--protocol", "--call-timeout",
        "--refresh", "--refresh-only", "--target", "--replace", "--auto-approve", "--lock-timeout",
        "--no-color", "--backend-config", "--workspace"},
       true,
       planning},
      {"destroy",
       Command::Destroy,
       Positionals::None,
       "plugin-host destroy [--plugin PATH|NAME] --config FILE [options]",
       "Plans the removal of everything in the state, asks on a terminal, then removes it.",
       {"--plugin", "--config", "--state", "--log", "--parallelism", "--protocol", "--call-timeout",
        "--refresh", "--target", "--auto-approve", "--lock-timeout", "--no-color",
        "--backend-config", "--workspace"},
       true,
       planning},
      {"show",
       Command::Show,
       Positionals::None,
       "plugin-host show [--json] [--state FILE | --config FILE]",
       "Prints the state.",
       {"--state", "--config", "--json", "--no-color", "--backend-config", "--workspace"},
       false,
       show},
      {"state",
       Command::State,
       Positionals::StateCommand,
       "plugin-host state list|show ADDR|rm ADDR...|mv OLD NEW|pull|push FILE [--state FILE | "
       "--config FILE]",
       "list: every address in the state; show ADDR: one resource as show does;\n"
       "rm ADDR...: makes the state forget resources (their objects are not touched);\n"
       "mv OLD NEW: gives a resource another name of the same type;\n"
       "pull: the state on standard output; push FILE: FILE's state replaces it (same\n"
       "lineage, serial not older, unless --force).",
       {"--state", "--config", "--lock-timeout", "--no-color", "--backend-config", "--workspace",
        "--force"},
       false,
       state},
      {"taint",
       Command::Taint,
       Positionals::OneAddress,
       "plugin-host taint ADDR [--state FILE | --config FILE]",
       "Marks a resource so that the next apply replaces it.",
       {"--state", "--config", "--lock-timeout", "--no-color", "--backend-config", "--workspace"},
       false,
       taint},
      {"untaint",
       Command::Untaint,
       Positionals::OneAddress,
       "plugin-host untaint ADDR [--state FILE | --config FILE]",
       "Takes the taint mark away.",
       {"--state", "--config", "--lock-timeout", "--no-color", "--backend-config", "--workspace"},
       false,
       taint},
      {"schema",
       Command::Schema,
       Positionals::None,
       "plugin-host schema [--plugin PATH|NAME] [--protocol 4|5] [--log FILE]",
       "Prints the plugin's schemas as JSON.",
       {"--plugin", "--protocol", "--log", "--call-timeout", "--no-color"},
       true,
       schema},
      {"import",
       Command::Import,
       Positionals::AddressAndId,
       "plugin-host import ADDR ID [--plugin PATH|NAME] --config FILE [--state FILE]",
       "Adopts an existing object (ID, its reference) as the configured resource ADDR:\n"
       "it is kept only if the plugin reads it.",
       {"--plugin", "--config", "--state", "--log", "--protocol", "--call-timeout",
        "--lock-timeout", "--no-color", "--backend-config", "--workspace"},
       true,
       import},
      {"workspace",
       Command::Workspace,
       Positionals::WorkspaceCommand,
       "plugin-host workspace list|show|new NAME|select NAME|delete NAME [--state FILE | --config "
       "FILE]",
       "Workspaces: states of their own under one backend; default is the state as always.\n"
       "new makes one and selects it, select chooses the one this folder works in,\n"
       "delete removes an empty one.",
       {"--state", "--config", "--lock-timeout", "--no-color", "--backend-config"},
       false,
       workspace},
  };
  return kTable;
}

const CommandEntry* find(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const CommandEntry& entryOf(Command command) {
  for (const auto& c : commands()) {
    if (c.command == command) return c;
  }
  return commands().front();
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.emplace_back(c.name);
  return names;
}

bool takes(const CommandEntry& entry, std::string_view flag) {
  for (auto o : entry.options) {
    if (o == flag) return true;
  }
  return kCommonOptions.count(flag) != 0;
}

// "a", "a and b", "a, b and c".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Why flag is refused by entry: it belongs to other commands, it is a slip
// for one of entry's, or it is unknown.
std::string refusal(const CommandEntry& entry, const std::string& flag) {
  if (optionTable().count(flag)) {
    std::vector<std::string> owners;
    for (const auto& c : commands()) {
      for (auto o : c.options) {
        if (o == flag) owners.emplace_back(c.name);
      }
    }
    return flag + " is an option of " + joinNames(owners);
  }
  std::vector<std::string> own;
  for (auto o : entry.options) own.emplace_back(o);
  if (std::string near = DidYouMean(flag, own); !near.empty()) {
    return "unknown option " + flag + near;
  }
  // A slip for another command's option: say whose it is.
  std::vector<std::string> all;
  for (const auto& [name, o] : optionTable()) all.emplace_back(name);
  const std::string near = Nearest(flag, all);
  if (near.empty()) return "unknown option " + flag;
  return "unknown option " + flag + "; did you mean " + near + "? (" + refusal(entry, near) + ")";
}

// A count from 1 to 1024.
bool parseInt(const std::string& s, int* out) {
  const std::optional<int64_t> v = common::ParseCount(s, 1, 1024);
  if (!v) return false;
  *out = static_cast<int>(*v);
  return true;
}

// "30s", "2m", "500ms", "1h", "0"; at most a day. False when it is none of
// these.
bool parseDuration(const std::string& s, int* ms) {
  const std::optional<int64_t> v = common::ParseDurationMs(s, 24LL * 3600 * 1000);
  if (!v) return false;
  *ms = static_cast<int>(*v);
  return true;
}

bool isOption(const std::string& word) { return word.rfind("--", 0) == 0; }

// The words before the options; an error (InvalidArgument) says what is wrong.
absl::Status parsePositionals(const CommandEntry& entry, const std::vector<std::string>& args,
                              size_t* i, RunOptions* opt) {
  const std::string name(entry.name);
  switch (entry.positionals) {
    case Positionals::None:
      return absl::OkStatus();
    case Positionals::OptionalPlanFile:
      if (*i < args.size() && !isOption(args[*i])) opt->planFile = args[(*i)++];
      return absl::OkStatus();
    case Positionals::OneAddress:
      if (*i >= args.size() || isOption(args[*i]))
        return absl::InvalidArgumentError(name + " needs an address");
      opt->addresses.push_back(args[(*i)++]);
      if (*i < args.size() && !isOption(args[*i]))
        return absl::InvalidArgumentError(name + " takes one address");
      return absl::OkStatus();
    case Positionals::AddressAndId:  // may also follow the options
      for (; *i < args.size() && !isOption(args[*i]); ++*i) opt->addresses.push_back(args[*i]);
      return absl::OkStatus();
    case Positionals::StateCommand: {
      if (*i >= args.size()) return absl::InvalidArgumentError("state needs list, show, rm or mv");
      opt->stateCommand = args[(*i)++];
      const std::vector<std::string> subs = {"list", "show", "rm", "mv", "pull", "push"};
      if (std::find(subs.begin(), subs.end(), opt->stateCommand) == subs.end()) {
        return absl::InvalidArgumentError("unknown state command \"" + opt->stateCommand + "\"" +
                                          DidYouMean(opt->stateCommand, subs));
      }
      for (; *i < args.size() && !isOption(args[*i]); ++*i) opt->addresses.push_back(args[*i]);
      const size_t n = opt->addresses.size();
      if (opt->stateCommand == "list" && n != 0)
        return absl::InvalidArgumentError("state list takes no address");
      if (opt->stateCommand == "show" && n != 1)
        return absl::InvalidArgumentError("state show needs one address");
      if (opt->stateCommand == "rm" && n == 0)
        return absl::InvalidArgumentError("state rm needs at least one address");
      if (opt->stateCommand == "mv" && n != 2)
        return absl::InvalidArgumentError("state mv needs the old and the new address");
      if (opt->stateCommand == "pull" && n != 0)
        return absl::InvalidArgumentError("state pull takes no address");
      if (opt->stateCommand == "push" && n != 1)
        return absl::InvalidArgumentError("state push needs the file to push");
      return absl::OkStatus();
    }
    case Positionals::WorkspaceCommand: {
      const std::vector<std::string> subs = {"list", "show", "new", "select", "delete"};
      if (*i >= args.size())
        return absl::InvalidArgumentError("workspace needs list, show, new, select or delete");
      opt->stateCommand = args[(*i)++];
      if (std::find(subs.begin(), subs.end(), opt->stateCommand) == subs.end()) {
        return absl::InvalidArgumentError("unknown workspace command \"" + opt->stateCommand +
                                          "\"" + DidYouMean(opt->stateCommand, subs));
      }
      for (; *i < args.size() && !isOption(args[*i]); ++*i) opt->addresses.push_back(args[*i]);
      const bool named = opt->stateCommand != "list" && opt->stateCommand != "show";
      if (opt->addresses.size() != (named ? 1u : 0u)) {
        return absl::InvalidArgumentError("workspace " + opt->stateCommand +
                                          (named ? " needs one name" : " takes no name"));
      }
      return absl::OkStatus();
    }
  }
  return absl::OkStatus();
}

// One option (flag, with its value when it takes one); an error
// (InvalidArgument) says what is wrong.
absl::Status setOption(const std::string& flag, const std::string& value, RunOptions* opt) {
  if (flag == "--refresh") {
    if (value != "true" && value != "false")
      return absl::InvalidArgumentError("--refresh must be true or false");
    opt->refresh = value == "true";
  } else if (flag == "--json") {
    opt->json = true;
  } else if (flag == "--detailed-exitcode") {
    opt->detailedExitcode = true;
  } else if (flag == "--auto-approve") {
    opt->autoApprove = true;
  } else if (flag == "--destroy") {
    opt->destroy = true;
  } else if (flag == "--refresh-only") {
    opt->refreshOnly = true;
  } else if (flag == "--no-color") {
    opt->noColor = true;
  } else if (flag == "--plugin") {
    opt->pluginPath = value;
  } else if (flag == "--config") {
    opt->configPath = value;
  } else if (flag == "--state") {
    opt->statePath = value;
  } else if (flag == "--backend-config") {
    opt->backendConfig.push_back(value);
  } else if (flag == "--workspace") {
    opt->workspace = value;
  } else if (flag == "--force") {
    opt->force = true;
  } else if (flag == "--target") {
    opt->targets.push_back(value);
  } else if (flag == "--replace") {
    opt->replace.push_back(value);
  } else if (flag == "--out") {
    opt->planOut = value;
  } else if (flag == "--log") {
    opt->logPath = value;
  } else if (flag == "--parallelism") {
    if (!parseInt(value, &opt->parallelism))
      return absl::InvalidArgumentError("--parallelism must be a number from 1 to 1024");
  } else if (flag == "--call-timeout") {
    if (!parseInt(value, &opt->callTimeoutSeconds)) {
      return absl::InvalidArgumentError(
          "--call-timeout must be a number of seconds from 1 to 1024");
    }
  } else if (flag == "--lock-timeout") {
    if (!parseDuration(value, &opt->lockTimeoutMs)) {
      return absl::InvalidArgumentError(
          "--lock-timeout must be a duration such as 30s, 2m or 500ms (at most 24h), not \"" +
          value + "\"");
    }
  } else if (flag == "--protocol") {
    if (value != "4" && value != "5")
      return absl::InvalidArgumentError("--protocol must be 4 or 5");
    opt->protocols = value;
  }
  return absl::OkStatus();
}

std::string briefUsage(const CommandEntry* entry) {
  if (!entry) {
    return "usage: plugin-host COMMAND [options]\n"
           "commands: " +
           joinNames(commandNames()) +
           "\nRun \"plugin-host COMMAND --help\" for a command's options, \"plugin-host --help\" "
           "for all.\n";
  }
  return "usage: " + std::string(entry->synopsis) + "\nRun \"plugin-host " +
         std::string(entry->name) + " --help\" for its options.\n";
}

CommandLine usageError(std::string message, const CommandEntry* entry = nullptr) {
  CommandLine cl;
  cl.kind = CommandLine::UsageError;
  cl.error = std::move(message);
  cl.text = briefUsage(entry);
  return cl;
}

CommandLine helpFor(const CommandEntry* entry) {
  CommandLine cl;
  cl.kind = CommandLine::Help;
  cl.text = entry ? CommandHelp(entry->name) : kUsage;
  return cl;
}

// What the options together allow; an error (InvalidArgument) says what is not.
absl::Status checkCombination(const CommandEntry& entry, const RunOptions& opt) {
  if (!opt.planFile.empty() && (!opt.configPath.empty() || !opt.targets.empty() || !opt.refresh)) {
    return absl::InvalidArgumentError(
        "apply PLANFILE takes the configuration, --target and --refresh from the plan");
  }
  if (!opt.planFile.empty() && (!opt.replace.empty() || opt.refreshOnly)) {
    return absl::InvalidArgumentError(
        "apply PLANFILE takes --replace and --refresh-only from the plan");
  }
  if (opt.destroy && (!opt.replace.empty() || opt.refreshOnly)) {
    return absl::InvalidArgumentError("--destroy does not go with --replace or --refresh-only");
  }
  if (opt.refreshOnly && (!opt.refresh || !opt.replace.empty() || !opt.targets.empty())) {
    return absl::InvalidArgumentError(
        "--refresh-only reads every resource and plans no change: it does not go with "
        "--refresh=false, --replace or --target");
  }
  if (opt.refreshOnly && !opt.planOut.empty()) {
    return absl::InvalidArgumentError(
        "--out saves plans of changes; a --refresh-only plan has none");
  }
  if (opt.refreshOnly && opt.json)
    return absl::InvalidArgumentError("--json shows plans of changes; --refresh-only has none");
  const bool needsConfig =
      ((Plans(entry.command) || entry.command == Command::Validate) && opt.planFile.empty()) ||
      entry.command == Command::Import;
  if (needsConfig && opt.configPath.empty())
    return absl::InvalidArgumentError("--config is required");
  return absl::OkStatus();
}

}  // namespace

const char* UsageText() { return kUsage; }

std::string CommandHelp(std::string_view command) {
  const CommandEntry* entry = find(command);
  if (!entry) return kUsage;
  std::string out = "usage: " + std::string(entry->synopsis) + "\n\n" + std::string(entry->about) +
                    "\n\noptions:\n";
  for (auto name : entry->options) {
    const OptionEntry& o = optionTable().at(name);
    std::string left = "  ";
    left += name;
    if (!o.value.empty()) {
      if (o.value[0] != '=') left += ' ';
      left += o.value;
    }
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    out += left + std::string(o.help) + "\n";
  }
  out += "  --help                    this text\n";
  return out;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* logLevel) {
  if (args.empty()) return usageError("no command given");
  const std::string& first = args[0];
  if (first == "--version") {
    CommandLine cl;
    cl.kind = CommandLine::Version;
    return cl;
  }
  if (first == "--help" || first == "-h") return helpFor(nullptr);
  if (first == "help") return helpFor(args.size() > 1 ? find(args[1]) : nullptr);
  const CommandEntry* entry = find(first);
  if (!entry)
    return usageError("unknown command \"" + first + "\"" + DidYouMean(first, commandNames()));
  RunOptions opt;
  opt.command = entry->command;
  size_t i = 1;
  if ((entry->positionals == Positionals::StateCommand ||
       entry->positionals == Positionals::WorkspaceCommand) &&
      i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
    return helpFor(entry);
  }
  if (absl::Status e = parsePositionals(*entry, args, &i, &opt); !e.ok()) {
    return usageError(std::string(e.message()), entry);
  }
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--help" || flag == "-h") return helpFor(entry);
    if (entry->positionals == Positionals::AddressAndId && !isOption(flag)) {
      opt.addresses.push_back(flag);
      continue;
    }
    std::string value;
    const size_t eq = flag.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (!takes(*entry, flag)) return usageError(refusal(*entry, flag), entry);
    // --refresh takes its value after "=" only; the other switches none.
    const bool isSwitch = optionTable().at(flag).value.empty() || flag == "--refresh";
    if (isSwitch && inlineValue != (flag == "--refresh")) {
      return usageError(flag == "--refresh" ? "--refresh takes its value after \"=\": "
                                              "--refresh=false"
                                            : flag + " takes no value",
                        entry);
    }
    if (!isSwitch && !inlineValue) {
      if (i + 1 >= args.size()) return usageError(flag + " needs a value", entry);
      value = args[++i];
    }
    if (absl::Status e = setOption(flag, value, &opt); !e.ok()) {
      return usageError(std::string(e.message()), entry);
    }
  }
  if (logLevel && *logLevel) {
    std::optional<LogLevel> parsed = ParseLogLevel(logLevel);
    if (!parsed) {
      return usageError("VELDMARK_LOG must be trace, debug, info, warn, error or off, not \"" +
                        std::string(logLevel) + "\"");
    }
    opt.logLevel = *parsed;
  }
  if (entry->positionals == Positionals::AddressAndId) {
    if (opt.addresses.size() != 2) return usageError("import needs an address and an id", entry);
    opt.importId = opt.addresses[1];
    opt.addresses.pop_back();
  }
  if (absl::Status e = checkCombination(*entry, opt); !e.ok()) {
    return usageError(std::string(e.message()), entry);
  }
  CommandLine cl;
  cl.options = std::move(opt);
  return cl;
}

int RunCommand(RunOptions opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  const CommandEntry& entry = entryOf(opt.command);
  // apply PLANFILE without --plugin checks the plugin the plan names once
  // it has read it.
  const bool fromPlan = opt.pluginPath.empty() && !opt.planFile.empty();
  if (entry.needsPlugin && !fromPlan) {
    absl::StatusOr<std::string> plugin = FindPlugin(opt.pluginPath);
    if (!plugin.ok()) {
      Printer(out, err).Err("Error: " + std::string(plugin.status().message()));
      return 1;
    }
    opt.pluginPath = *std::move(plugin);
  }
  // apply PLANFILE completes them once it has read the plan.
  if (opt.planFile.empty()) {
    if (absl::Status e = CompletePaths(&opt); !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  if (!opt.planOut.empty()) {
    if (absl::Status e = CheckPlanOut(opt.planOut, opt.statePath, opt.configPath, opt.logPath);
        !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  return entry.handler(opt, stop, out, err);
}

}  // namespace host
