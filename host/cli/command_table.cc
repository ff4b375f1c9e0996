/*
 * Parses the command line into RunOptions and runs the command it names, both driven by one table
 * of commands. ParseCommandLine declares a CLI11 tree from that table and the option table, then
 * reads the accepted words and values back through the same tables, so that help, parsing and
 * dispatch agree. Usage errors come back as a CommandLine with a text to print, and nothing is
 * run. RunCommand takes the resulting options, finds the plugin and completes the paths where the
 * command needs it, and calls the handler in the command's entry.
 */
#include "host/cli/command_table.h"

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "cmdline/declare.h"
#include "cmdline/help_layout.h"
#include "cmdline/parse.h"
#include "fmt_command.h"
#include "graph_command.h"
#include "host/base/printer.h"
#include "host/cli/state_commands.h"
#include "host/plan/plan_file.h"
#include "import_command.h"
#include "option_table.h"
#include "runner.h"
#include "show_plan.h"
#include "validate_command.h"

namespace host {

namespace {

// After the usage lines of every command, in plugin-host --help.
const char kAbout[] =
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
    "The state lives in a file, or in PostgreSQL with --backend-config\n"
    "conninfo=... schema=... or the configuration's \"backend\": {\"pg\": {...}}\n"
    "block (libpq's PG* variables and service files apply; a password is never\n"
    "shown or saved). workspace new|select|list|show|delete keeps states of their\n"
    "own under one backend, --workspace NAME picks one for a command; state pull\n"
    "and state push FILE move a state between backends.\n"
    "\n"
    "--target ADDR (repeatable) limits plan and apply to ADDR and what it depends\n"
    "on, destroy to ADDR and what depends on it; the result may be incomplete.\n"
    "plan --destroy plans what destroy would do (--out saves it).\n"
    "--replace ADDR (repeatable) plans that resource's replacement, as taint does,\n"
    "without marking the state.\n"
    "plan --json prints the plan, show --json the state, show PLANFILE a saved\n"
    "plan, validate --json the diagnostics, as JSON with a \"format_version\" (see\n"
    "host/README.md); apply --json and destroy --json print one JSON object per\n"
    "event of the run. plan --detailed-exitcode exits 0\n"
    "without changes, 1 on an error and 2 with changes. plan --out PLANFILE saves\n"
    "the plan; apply PLANFILE applies exactly that plan and refuses it when the\n"
    "state or the objects changed since.\n"
    "A create that fails after its object came to exist leaves the resource\n"
    "tainted: the next plan shows \"-/+ ADDR (tainted, must be replaced)\" and apply\n"
    "destroys and creates it again. taint ADDR marks a resource so, untaint ADDR\n"
    "takes the mark away (both under the state's lock; the object is untouched).\n"
    "A change the update cannot make, and a resource that refers to a replaced\n"
    "one, are planned as replacements too (-/+).\n"
    "graph prints the dependency graph in DOT (--plan: marked with the plan's\n"
    "actions); fmt lays a configuration out in its canonical layout.\n"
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

// The words a command takes besides its options, and what they become.
enum class Takes { Nothing, PlanFile, Addresses, AddressAndId, File };

// How many words a command accepts and which message answers a wrong count. The default, no words
// at all, makes declare leave positionals out of the CLI11 command. A rule that takes Addresses
// with max 0, such as that of state list, still has them declared, so that a stray word can be
// answered with the command's own message.
struct PositionalRule {
  Takes takes = Takes::Nothing;
  std::string_view display;  // as the usage line shows them: "ADDR", "[PLANFILE]"
  // Both bounds are inclusive. Where min is 0, tooFew can stay empty, and where max is kMany,
  // tooMany can, since that error cannot arise.
  size_t min = 0, max = 0;
  std::string_view tooFew, tooMany;  // the usage errors
};

using Handler =
    std::function<int(const RunOptions&, StopRequest&, std::ostream& out, std::ostream& err)>;

// One row per command as typed. A blank in the name makes the part before it a group, which must
// have an entry in kGroups, and the part after it the subcommand.
struct CommandEntry {
  std::string_view name;  // "plan", "state rm"
  // Not unique: every "state ..." row has Command::State and every "workspace ..." row
  // Command::Workspace. RunOptions::stateCommand tells them apart. Rows that share a value must
  // also share needsPlugin and handler, because entryOf returns the first of them.
  Command command;
  PositionalRule positionals;
  std::string_view about;  // what it does, in a few lines
  // When true, RunCommand looks for the plugin before the handler runs and fails without it,
  // except when a saved plan is given without a plugin path.
  bool needsPlugin;
  // Its return value becomes RunCommand's, so it is the exit status.
  Handler handler;
};

// Commands that hold others ("state rm"), and what they do.
const std::map<std::string_view, std::string_view> kGroups = {
    {"state",
     "list: every address in the state; show ADDR: one resource as show does;\n"
     "rm ADDR...: makes the state forget resources (their objects are not touched);\n"
     "mv OLD NEW: gives a resource another name of the same type;\n"
     "pull: the state on standard output; push FILE: FILE's state replaces it."},
    {"workspace",
     "Workspaces: states of their own under one backend; default is the state as always.\n"
     "list, show, new NAME (and select it), select NAME, delete NAME (an empty one)."},
};

// No upper limit: a count of words cannot exceed SIZE_MAX, so the test against max never fails.
constexpr size_t kMany = SIZE_MAX;

// Shared by plan, apply and destroy; RunPlanning gets the whole RunOptions, whose command field
// says which of them was typed. This wrapper and those below give every command the one Handler
// signature, dropping the arguments its function does not take.
int planning(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunPlanning(o, stop, out, err);
}
int validate(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunValidate(o, stop, out, err);
}
// The same word count rule covers both forms: without a PLANFILE planFile stays empty and the
// state is shown, with one the saved plan is.
int show(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return o.planFile.empty() ? RunShowCommand(o, out, err) : RunShowPlan(o, out, err);
}
int state(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunStateCommand(o, out, err);
}
int import(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunImport(o, stop, out, err);
}
// Serves taint and untaint alike; the command field in the options is what differs between them.
int taint(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunTaintCommand(o, out, err);
}
int schema(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunSchema(o, out, err);
}
int workspace(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunWorkspaceCommand(o, out, err);
}
int graph(const RunOptions& o, StopRequest& stop, std::ostream& out, std::ostream& err) {
  return RunGraph(o, stop, out, err);
}
// The one handler that hands on standard input, which fmt reads when no FILE is given.
int fmt(const RunOptions& o, StopRequest&, std::ostream& out, std::ostream& err) {
  return RunFmt(o, std::cin, out, err);
}

// Built on the first call and kept until the process ends. Declared holds pointers to its rows and
// entryOf returns references to them, so the vector must stay unchanged after that. The order of
// the rows is the order in which declare adds the commands, and it decides which row entryOf finds
// first. A new command needs a row here and, for its options, its name in the commands lists of
// the option table.
const std::vector<CommandEntry>& commands() {
  static const std::vector<CommandEntry> kTable = {
      {"validate",
       Command::Validate,
       {},
       "Checks the configuration against the plugin's schemas and the static rules of plan\n"
       "(types, required and unknown attributes and resource types, references, cycles,\n"
       "keys given twice) without configuring the provider: nothing reaches the appliance.\n"
       "Exit status 0 when it is valid, 1 otherwise.",
       true,
       validate},
      {"plan",
       Command::Plan,
       {},
       "Refreshes the state, then shows what apply would do. Changes nothing.",
       true,
       planning},
      {"apply",
       Command::Apply,
       {Takes::PlanFile, "[PLANFILE]", 0, 1, "", "apply takes one PLANFILE"},
       "Plans as plan does, asks on a terminal, then makes the changes.\n"
       "apply PLANFILE applies exactly that saved plan (the configuration, --target,\n"
       "--replace, --refresh and --refresh-only come from it).",
       true,
       planning},
      {"destroy",
       Command::Destroy,
       {},
       "Plans the removal of everything in the state, asks on a terminal, then removes it.",
       true,
       planning},
      {"show",
       Command::Show,
       {Takes::PlanFile, "[PLANFILE]", 0, 1, "", "show takes one PLANFILE"},
       "Prints the state; show PLANFILE prints that saved plan as plan printed it\n"
       "(--json: in plan --json's form).",
       false,
       show},
      {"state list",
       Command::State,
       {Takes::Addresses, "", 0, 0, "", "state list takes no address"},
       "Prints the address (TYPE.NAME) of every resource in the state.",
       false,
       state},
      {"state show",
       Command::State,
       {Takes::Addresses, "ADDR", 1, 1, "state show needs one address",
        "state show needs one address"},
       "Prints one resource as show does.",
       false,
       state},
      {"state rm",
       Command::State,
       {Takes::Addresses, "ADDR...", 1, kMany, "state rm needs at least one address", ""},
       "Makes the state forget resources, under the state's lock, keeping the state as it\n"
       "was in STATE.backup; their objects are not touched.",
       false,
       state},
      {"state mv",
       Command::State,
       {Takes::Addresses, "OLD NEW", 2, 2, "state mv needs the old and the new address",
        "state mv needs the old and the new address"},
       "Gives a resource another name of the same type.",
       false,
       state},
      {"state pull",
       Command::State,
       {Takes::Addresses, "", 0, 0, "", "state pull takes no address"},
       "Prints the state, as its file holds it, on standard output: to move it to another\n"
       "backend with state push.",
       false,
       state},
      {"state push",
       Command::State,
       {Takes::Addresses, "FILE", 1, 1, "state push needs the file to push",
        "state push takes one file"},
       "Makes FILE's state the current one, under the state's lock, keeping the replaced one\n"
       "as its backup. Refused when FILE's lineage differs or its serial is older, unless\n"
       "--force.",
       false,
       state},
      {"taint",
       Command::Taint,
       {Takes::Addresses, "ADDR", 1, 1, "taint needs an address", "taint takes one address"},
       "Marks a resource so that the next apply replaces it.",
       false,
       taint},
      {"untaint",
       Command::Untaint,
       {Takes::Addresses, "ADDR", 1, 1, "untaint needs an address", "untaint takes one address"},
       "Takes the taint mark away.",
       false,
       taint},
      {"schema", Command::Schema, {}, "Prints the plugin's schemas as JSON.", true, schema},
      {"import",
       Command::Import,
       {Takes::AddressAndId, "ADDR ID", 2, 2, "import needs an address and an id",
        "import needs an address and an id"},
       "Adopts an existing object (ID, its reference) as the configured resource ADDR:\n"
       "it is kept only if the plugin reads it.",
       true,
       import},
      {"workspace list",
       Command::Workspace,
       {Takes::Addresses, "", 0, 0, "", "workspace list takes no name"},
       "Prints every workspace, the selected one marked *.",
       false,
       workspace},
      {"workspace show",
       Command::Workspace,
       {Takes::Addresses, "", 0, 0, "", "workspace show takes no name"},
       "Prints the selected workspace.",
       false,
       workspace},
      {"workspace new",
       Command::Workspace,
       {Takes::Addresses, "NAME", 1, 1, "workspace new needs a name",
        "workspace new takes one name"},
       "Makes an empty workspace and selects it.",
       false,
       workspace},
      {"workspace select",
       Command::Workspace,
       {Takes::Addresses, "NAME", 1, 1, "workspace select needs a name",
        "workspace select takes one name"},
       "Selects the workspace this folder works in.",
       false,
       workspace},
      {"workspace delete",
       Command::Workspace,
       {Takes::Addresses, "NAME", 1, 1, "workspace delete needs a name",
        "workspace delete takes one name"},
       "Removes a workspace whose state is empty, under its lock.",
       false,
       workspace},
      {"graph",
       Command::Graph,
       {},
       "Prints the dependency graph in DOT (render it with Graphviz: dot -Tsvg): resources\n"
       "as nodes, references as edges. With --plan it plans as plan does and marks each\n"
       "resource with its planned action, in the plan's symbols and colours.",
       false,
       graph},
      {"fmt",
       Command::Fmt,
       {Takes::File, "[FILE]", 0, 1, "", "fmt takes one FILE"},
       "Lays the configuration out in one canonical layout (members in their order,\n"
       "two-space indentation) and rewrites FILE when that changes it, keeping its\n"
       "mode; without FILE, from standard input to standard output. --check writes\n"
       "nothing and exits 1 when the layout would change.",
       false,
       fmt},
  };
  return kTable;
}

// The first row with this command, which is enough for RunCommand because rows sharing a Command
// agree in the fields it reads: Command::State gives the row of state list even for state rm, with
// the same handler. A Command without a row would get the first row, validate, so each value needs
// one.
const CommandEntry& entryOf(Command command) {
  for (const auto& c : commands()) {
    if (c.command == command) return c;
  }
  return commands().front();
}

// Names are compared whole: "state rm" matches only "state rm", not "state" or "rm", so the option
// table must list a subcommand with its group.
bool among(std::string_view name, const std::vector<std::string_view>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The CLI11 commands, each with the options its declarations give it.
struct Declared {
  // Keyed by the CLI::App that the parse reports as chosen, which leads back to the row with its
  // rules and handler. The keys belong to the root App and are of use only while it lives. Groups
  // and help have no entry.
  std::map<const CLI::App*, const CommandEntry*> entries;
  const CLI::App* help = nullptr;  // "help COMMAND"
};

// Gives the command the options whose declaration lists it. optionsOf applies the same filter when
// it reads the values, so it asks a command only for options that were declared on it here.
void declareOptions(const CommandEntry& entry, CLI::App& command) {
  for (const OptionDecl& d : OptionTable()) {
    if (!among(entry.name, d.commands)) continue;
    // The placeholder picks the kind: empty means a switch without a value, the exact text
    // "=true|false" a boolean, and anything else an option with a value, shown under that
    // placeholder. Only the last kind uses repeat.
    CLI::Option* o = d.placeholder.empty() ? cmdline::AddSwitch(command, d.name, d.help)
                     : d.placeholder == "=true|false"
                         ? cmdline::AddBoolean(command, d.name, d.help)
                         : cmdline::AddValue(command, d.name, d.placeholder, d.help, d.repeat);
    // Required for some commands only, so one declaration can serve a command that cannot do
    // without the option and another that can. What depends on other arguments cannot be said here
    // and is left to checkCombination.
    if (among(entry.name, d.requiredBy)) o->required();
  }
}

// Builds the whole tree under root and fills declared on the way. The formatter is set before any
// subcommand is added because CLI11 copies it from the parent at that moment; a subcommand added
// earlier would keep the default layout.
void declare(CLI::App& root, Declared* declared) {
  root.formatter(std::make_shared<cmdline::HelpLayout>());
  cmdline::AddSwitch(root, "--version", "print the version");
  std::map<std::string_view, CLI::App*> groups;
  for (const CommandEntry& entry : commands()) {
    CLI::App* parent = &root;
    std::string_view name = entry.name;
    // "state rm" splits into the group "state" and the name "rm", while "plan" has no blank and
    // goes directly under root.
    if (const size_t space = name.find(' '); space != std::string_view::npos) {
      const std::string_view group = name.substr(0, space);
      // A reference into the map, so that assigning g stores the new group. The first "state ..."
      // row finds a null pointer and creates it; the later ones add their subcommand to the same
      // group instead of declaring it twice.
      CLI::App*& g = groups[group];
      // at throws when the group is not in kGroups, so a new group must be described there first.
      if (!g) g = root.add_subcommand(std::string(group), std::string(kGroups.at(group)));
      parent = g;
      name = name.substr(space + 1);
    }
    CLI::App* command = parent->add_subcommand(std::string(name), std::string(entry.about));
    if (entry.positionals.takes != Takes::Nothing) {
      cmdline::AddPositionals(*command, entry.positionals.display);
    }
    declareOptions(entry, *command);
    // The address of the row in the static table, not of a copy, so it stays valid after this
    // loop.
    declared->entries[command] = &entry;
  }
  CLI::App* help = root.add_subcommand("help", "a command's help");
  // An empty group name hides the command in CLI11's help listing. helpOf passes over such
  // commands too, so "help help" shows the program's help.
  help->group("");
  cmdline::AddPositionals(*help, "COMMAND");
  declared->help = help;
  // Set last: a subcommand starts with its parent's footer.
  root.footer(kAbout);
}

// Uses the formatter the command got from root in declare, so the help of each command has the
// common layout.
std::string helpText(const CLI::App& command) {
  return command.get_formatter()->make_help(&command, command.get_name(),
                                            CLI::AppFormatMode::Normal);
}

// The text is the brief usage of the command where the error arose, not the full help. The options
// are left at their defaults and are not meant to be run.
CommandLine usageError(std::string message, const CLI::App& command) {
  CommandLine cl;
  cl.kind = CommandLine::UsageError;
  cl.error = std::move(message);
  cl.text = cmdline::BriefUsage(command);
  return cl;
}

CommandLine helpFor(const CLI::App& command) {
  CommandLine cl;
  cl.kind = CommandLine::Help;
  cl.text = helpText(command);
  return cl;
}

// help COMMAND...: that command's help; the program's for what is no command.
CommandLine helpOf(const CLI::App& root, const std::vector<std::string>& words) {
  // Goes down one level per word: "help state rm" moves from root to state to rm. Any word that
  // matches nothing ends the walk with the program's help, so "help state foo" does not stop at
  // state. Without words the loop does not run and root itself is shown.
  const CLI::App* at = &root;
  for (const std::string& w : words) {
    // The filter form looks through the declared subcommands, not those given on the command line,
    // which here would be help alone.
    std::vector<const CLI::App*> found = at->get_subcommands(
        [&](const CLI::App* c) { return c->get_name() == w && !c->get_group().empty(); });
    if (found.empty()) return helpFor(root);
    at = found.front();
  }
  return helpFor(*at);
}

// The positional words, counted and put where they belong.
absl::Status takePositionals(const PositionalRule& rule, std::vector<std::string> words,
                             RunOptions* opt) {
  // The counts come first because the cases below index into words: AddressAndId reads words[0]
  // and words[1], which its row's min of 2 guarantees. A new row with that kind must keep min at 2
  // or more.
  if (words.size() < rule.min) return absl::InvalidArgumentError(std::string(rule.tooFew));
  if (words.size() > rule.max) return absl::InvalidArgumentError(std::string(rule.tooMany));
  switch (rule.takes) {
    case Takes::Nothing:
      break;
    case Takes::PlanFile:
      // An absent optional word leaves the field empty, and an empty planFile is how the rest of
      // the code knows that no saved plan was given.
      if (!words.empty()) opt->planFile = words.front();
      break;
    case Takes::Addresses:
      // Not only resource addresses: workspace names and the FILE of state push travel in this
      // field as well.
      opt->addresses = std::move(words);
      break;
    case Takes::AddressAndId:
      opt->addresses = {words[0]};
      opt->importId = words[1];
      break;
    case Takes::File:
      // The FILE of fmt shares the field that holds the configuration's path for other commands.
      if (!words.empty()) opt->configPath = words.front();
      break;
  }
  return absl::OkStatus();
}

// What the options together allow; an error (InvalidArgument) says what is not.
absl::Status checkCombination(const CommandEntry& entry, const RunOptions& opt) {
  // Comes before the general PLANFILE tests, since show with a PLANFILE and a configuration would
  // otherwise be answered with the message about apply. It also refuses a state path, which the
  // tests below let through for apply.
  if (entry.command == Command::Show && !opt.planFile.empty() &&
      (!opt.configPath.empty() || !opt.statePath.empty())) {
    return absl::InvalidArgumentError("show PLANFILE reads the plan only: no --state or --config");
  }
  // A saved plan already settled what these options choose, so giving them again is an error
  // rather than being silently ignored. For refresh, false is the value that counts as given:
  // --refresh=true passes.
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
  // Refresh-only has nothing left to do without the reads, and a choice of resources or
  // replacements concerns planned changes, which it does not make. With --refresh=false
  // --refresh-only, opt.refresh is false and the line is refused.
  if (opt.refreshOnly && (!opt.refresh || !opt.replace.empty() || !opt.targets.empty())) {
    return absl::InvalidArgumentError(
        "--refresh-only reads every resource and plans no change: it does not go with "
        "--refresh=false, --replace or --target");
  }
  if (opt.refreshOnly && !opt.planOut.empty()) {
    return absl::InvalidArgumentError(
        "--out saves plans of changes; a --refresh-only plan has none");
  }
  // A PLANFILE lifts the need for --auto-approve here.
  if (opt.events() && !opt.autoApprove && opt.planFile.empty()) {
    return absl::InvalidArgumentError(
        "--json needs --auto-approve (or a PLANFILE): standard output is for programs, not for "
        "a question");
  }
  if (opt.refreshOnly && opt.json)
    return absl::InvalidArgumentError("--json shows plans of changes; --refresh-only has none");
  // apply needs the configuration unless a saved plan brings it.
  if (entry.command == Command::Apply && opt.planFile.empty() && opt.configPath.empty())
    return absl::InvalidArgumentError("--config is required");
  // Reached when no test refused the options. The tests run in a fixed order and stop at the first
  // match, so a line with several conflicts reports one of them.
  return absl::OkStatus();
}

// The RunOptions of a command line the parse accepted.
absl::StatusOr<RunOptions> optionsOf(const CommandEntry& entry, const CLI::App& command,
                                     const char* logLevel) {
  // Filled in stages: command and subcommand, positional words, option values, log level, and last
  // the check of them all together. Each stage returns at its first error, which ParseCommandLine
  // turns into a usage error.
  RunOptions opt;
  opt.command = entry.command;
  // "state rm", "workspace new": the subcommand.
  if (const size_t space = entry.name.find(' '); space != std::string_view::npos) {
    // "state rm" gives "rm" and "workspace new" gives "new"; a name without a blank leaves the
    // field as it is.
    opt.stateCommand = std::string(entry.name.substr(space + 1));
  }
  // Before the options, so a wrong number of words is reported ahead of a bad option value.
  if (absl::Status e = takePositionals(entry.positionals, cmdline::PositionalsOf(command), &opt);
      !e.ok()) {
    return e;
  }
  for (const OptionDecl& d : OptionTable()) {
    if (!among(entry.name, d.commands)) continue;
    // One call of set per value, so a repeatable option such as --target can collect them. Options
    // are taken in the order of the option table, not as typed, which decides whose error is
    // reported when several values are bad.
    for (const std::string& value : cmdline::ValuesOf(command, d.name)) {
      if (absl::Status e = d.set(value, &opt); !e.ok()) return e;
    }
  }
  // A null or empty variable counts as not set and leaves the default level. Any other text must
  // parse, so a misspelt level stops the command instead of being passed over.
  if (logLevel && *logLevel) {
    std::optional<LogLevel> parsed = ParseLogLevel(logLevel);
    if (!parsed) {
      return absl::InvalidArgumentError(
          "VELDMARK_LOG must be trace, debug, info, warn, error or off, not \"" +
          std::string(logLevel) + "\"");
    }
    opt.logLevel = *parsed;
  }
  // Has to be last: it compares fields that both the positional words and the options set.
  if (absl::Status e = checkCombination(entry, opt); !e.ok()) return e;
  return opt;
}

}  // namespace

// Goes through the parser like a typed --help, so this text cannot drift from what the user sees.
// The null log level keeps the environment out of it.
std::string UsageText() { return ParseCommandLine({"--help"}, nullptr).text; }

// Reads the words and the log level it is given and starts nothing. The CLI::App lives only for
// this call, and parsed.command and the keys in declared point into it, so everything the caller
// needs is copied into the CommandLine before the return.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* logLevel) {
  CLI::App app("", "plugin-host");
  // Filled by the callback that Parse gets, so it may be read only after Parse has returned.
  Declared declared;
  const cmdline::Parsed parsed = cmdline::Parse(
      app, [&](CLI::App& root) { declare(root, &declared); }, args);
  switch (parsed.kind) {
    case cmdline::Parsed::Version: {
      CommandLine cl;
      cl.kind = CommandLine::Version;
      return cl;
    }
    case cmdline::Parsed::Help:
      return helpFor(*parsed.command);
    case cmdline::Parsed::UsageError:
      return usageError(parsed.error, *parsed.command);
    case cmdline::Parsed::Run:
      break;
  }
  // help must be dealt with before the lookup below: it has no row in the table, and at would
  // throw for it.
  if (parsed.command == declared.help) return helpOf(app, cmdline::PositionalsOf(*parsed.command));
  // Relies on Parse reporting Run only for a command with a row, never for a bare group such as
  // "state".
  const CommandEntry* entry = declared.entries.at(parsed.command);
  absl::StatusOr<RunOptions> opt = optionsOf(*entry, *parsed.command, logLevel);
  if (!opt.ok()) return usageError(std::string(opt.status().message()), *parsed.command);
  // The kind is not set here: a default CommandLine stands for a command to run.
  CommandLine cl;
  cl.options = *std::move(opt);
  return cl;
}

// Takes the options by value because it fills in the plugin and the paths before the handler sees
// them. Each preparation that fails prints its error and returns 1, so the handler is not called
// with options that are only partly ready.
int RunCommand(RunOptions opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  const CommandEntry& entry = entryOf(opt.command);
  // apply PLANFILE without --plugin checks the plugin the plan names once
  // it has read it.
  const bool fromPlan = opt.pluginPath.empty() && !opt.planFile.empty();
  // plan without a plugin path looks one up here. apply PLANFILE without one skips this and passes
  // an empty path on, while apply PLANFILE with --plugin still has that plugin looked up now.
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
    // Must come before CheckPlanOut, which is given the state and log paths that may still be
    // missing until now.
    if (absl::Status e = CompletePaths(&opt); !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  if (!opt.planOut.empty()) {
    // Done before the handler starts, so an unsuitable --out path is refused before any planning
    // work rather than after it.
    if (absl::Status e = CheckPlanOut(opt.planOut, opt.statePath, opt.configPath, opt.logPath);
        !e.ok()) {
      Printer(out, err).Err("Error: " + std::string(e.message()));
      return 1;
    }
  }
  return entry.handler(opt, stop, out, err);
}

}  // namespace host
