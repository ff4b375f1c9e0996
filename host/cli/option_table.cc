/*
 * Declares the command line's options as data. Each entry of OptionTable joins an option's name,
 * value form and help text with the commands it belongs to and a setter that stores the value in
 * RunOptions. The named lists at the top group commands by what they need, and several options
 * share them, so a change to one list changes each option built on it. Setters that check their
 * value return an InvalidArgument status with the message and leave RunOptions as it was.
 */
#include "option_table.h"

#include <cstdint>
#include <optional>

#include "common/number.h"

namespace host {

namespace {

using cmdline::Repeat;

// Shortens the setters' error branches; the message names the option, since the status carries
// nothing else to tell it by.
absl::Status invalid(std::string message) { return absl::InvalidArgumentError(message); }

// A count from 1 to 1024.
bool count(const std::string& s, int* out) {
  // Both ends are included: 1 and 1024 pass, 0 and 1025 do not. On failure *out is untouched and
  // keeps its default, and the upper bound makes the cast to int lossless.
  const std::optional<int64_t> v = common::ParseCount(s, 1, 1024);
  if (!v) return false;
  *out = static_cast<int>(*v);
  return true;
}

// Shared by --plugin, --log, --call-timeout and --protocol: a command added here gains all four.
const std::vector<std::string_view> kPlugin = {"validate", "plan",   "apply", "destroy",
                                               "schema",   "import", "graph"};
// Used as it is by --refresh and --target; --parallelism adds graph to it.
const std::vector<std::string_view> kPlans = {"plan", "apply", "destroy"};
// A subcommand is spelled as one string with a single space, as in "state rm". --config, --state
// and --backend-config extend this list with the workspace commands, while --workspace takes it
// alone.
const std::vector<std::string_view> kStateReaders = {
    "plan",     "apply",      "destroy",    "show",  "state list", "state show", "state rm",
    "state mv", "state pull", "state push", "taint", "untaint",    "import",     "graph"};
// Kept apart from kStateReaders because these commands take the workspace's name as a positional
// word and are not offered --workspace.
const std::vector<std::string_view> kWorkspaceCommands = {
    "workspace list", "workspace show", "workspace new", "workspace select", "workspace delete"};
// Used by --lock-timeout. Commands that only look at the state, such as show, state list and state
// pull, are left out.
const std::vector<std::string_view> kLocking = {
    "plan",  "apply",   "destroy", "state rm",   "state mv",
    "taint", "untaint", "import",  "state push", "workspace delete"};
// Written out in full rather than built from the lists above, so a new command must be entered
// here as well to accept --no-color.
const std::vector<std::string_view> kEvery = {
    "validate",        "plan",          "apply",
    "destroy",         "show",          "state list",
    "state show",      "state rm",      "state mv",
    "state pull",      "state push",    "taint",
    "untaint",         "schema",        "import",
    "graph",           "fmt",           "workspace list",
    "workspace show",  "workspace new", "workspace select",
    "workspace delete"};

// Takes a by value, so the shared lists stay unchanged. The words of b go in front and duplicates
// are kept: with(kPlans, {"graph"}) gives graph, plan, apply, destroy. The views are copied, not
// the text, which is fine for string literals.
std::vector<std::string_view> with(std::vector<std::string_view> a,
                                   const std::vector<std::string_view>& b) {
  a.insert(a.begin(), b.begin(), b.end());
  return a;
}

}  // namespace

const std::vector<OptionDecl>& OptionTable() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid. That call copies the lists above, so it must not come from another file's static
  // initialiser, which might run before they are filled.
  static const std::vector<OptionDecl> kTable = {
      {"--plugin",
       "PATH|NAME",
       "the provider plugin; a NAME without a slash is looked up on PATH (default: the installed "
       "veldmark-provider-ambrix)",
       kPlugin,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         // Stored as typed; FindPlugin later decides whether it is a path or a name to look up.
         o->pluginPath = v;
         return absl::OkStatus();
       }},
      {"--config",
       "FILE",
       "the configuration",
       with(with(kStateReaders, kWorkspaceCommands), {"validate"}),
       {"validate", "plan", "destroy", "import", "graph"},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         o->configPath = v;
         return absl::OkStatus();
       }},
      {"--state",
       "FILE",
       "the state (default: veldmark.state.json beside the configuration)",
       with(kStateReaders, kWorkspaceCommands),
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         o->statePath = v;
         return absl::OkStatus();
       }},
      {"--log",
       "FILE",
       "where the plugin's output goes (default: veldmark.log beside the state)",
       kPlugin,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         o->logPath = v;
         return absl::OkStatus();
       }},
      {"--parallelism",
       "N",
       "how many resource operations run at once (default 10)",
       with(kPlans, {"graph"}),
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         return count(v, &o->parallelism)
                    ? absl::OkStatus()
                    : invalid("--parallelism must be a number from 1 to 1024");
       }},
      {"--call-timeout",
       "SECONDS",
       "the longest wait for a schema, validate or plan answer (default 120)",
       kPlugin,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         // The same range as --parallelism, here in seconds, so the longest wait is about 17
         // minutes.
         return count(v, &o->callTimeoutSeconds)
                    ? absl::OkStatus()
                    : invalid("--call-timeout must be a number of seconds from 1 to 1024");
       }},
      {"--protocol",
       "4|5",
       "offer only this protocol version (default: 4 and 5)",
       kPlugin,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         // The default "4,5" is not accepted as a value: both versions are offered by leaving the
         // option out.
         if (v != "4" && v != "5") return invalid("--protocol must be 4 or 5");
         o->protocols = v;
         return absl::OkStatus();
       }},
      {"--refresh",
       "=true|false",
       "--refresh=false plans from the state as recorded",
       kPlans,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         // Only the exact word true turns the flag on; this setter reports no error of its own.
         o->refresh = v == "true";
         return absl::OkStatus();
       }},
      {"--refresh-only",
       "",
       "show (apply: record) what changed on the appliance; change nothing there",
       {"plan", "apply"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         // An option without a value has an empty value form, and its setter ignores the string it
         // is given.
         o->refreshOnly = true;
         return absl::OkStatus();
       }},
      {"--target",
       "ADDR",
       "only ADDR and what it depends on (repeatable)",
       kPlans,
       {},
       Repeat::Many,
       [](const std::string& v, RunOptions* o) {
         // Appends, as Repeat::Many needs: the addresses keep the order of the command line, and a
         // repeated one is stored twice.
         o->targets.push_back(v);
         return absl::OkStatus();
       }},
      {"--replace",
       "ADDR",
       "replace ADDR, as taint does, without marking the state (repeatable)",
       {"plan", "apply"},
       {},
       Repeat::Many,
       [](const std::string& v, RunOptions* o) {
         o->replace.push_back(v);
         return absl::OkStatus();
       }},
      {"--destroy",
       "",
       "plan the removal of everything in the state",
       {"plan"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         o->destroy = true;
         return absl::OkStatus();
       }},
      {"--json",
       "",
       "print it as JSON (apply, destroy: one object per event of the run, a line each)",
       {"validate", "plan", "apply", "destroy", "show"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         // For apply and destroy this also makes RunOptions::events() true, which turns standard
         // output into a stream of events.
         o->json = true;
         return absl::OkStatus();
       }},
      {"--detailed-exitcode",
       "",
       "exit 0 without changes, 1 on an error, 2 with changes",
       {"plan"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         o->detailedExitcode = true;
         return absl::OkStatus();
       }},
      {"--out",
       "PLANFILE",
       "save the plan for apply PLANFILE",
       {"plan"},
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         o->planOut = v;
         return absl::OkStatus();
       }},
      {"--auto-approve",
       "",
       "go ahead without asking",
       {"apply", "destroy"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         o->autoApprove = true;
         return absl::OkStatus();
       }},
      {"--lock-timeout",
       "DURATION",
       "wait this long (30s, 2m, 500ms) for the state's lock held by another run",
       kLocking,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         // The second argument is the longest wait accepted, 24 hours or 86400000 ms. A value of
         // 2m is stored as 120000.
         const std::optional<int64_t> ms = common::ParseDurationMs(v, 24LL * 3600 * 1000);
         if (!ms) {
           return invalid(
               "--lock-timeout must be a duration such as 30s, 2m or 500ms (at most 24h), not \"" +
               v + "\"");
         }
         // The 24 hour limit keeps the value well below the largest 32-bit int, 2147483647;
         // raising it past about 24 days would overflow this cast.
         o->lockTimeoutMs = static_cast<int>(*ms);
         return absl::OkStatus();
       }},
      {"--backend-config",
       "KEY=VALUE",
       "the PostgreSQL state backend: conninfo=CONNECTION-STRING, schema=NAME (repeatable; over "
       "the configuration's \"backend\" block)",
       with(kStateReaders, kWorkspaceCommands),
       {},
       Repeat::Many,
       [](const std::string& v, RunOptions* o) {
         // The pair is stored whole: neither its key nor the "=" is checked at this point.
         o->backendConfig.push_back(v);
         return absl::OkStatus();
       }},
      {"--workspace",
       "NAME",
       "the workspace's state instead of the selected one",
       kStateReaders,
       {},
       Repeat::Once,
       [](const std::string& v, RunOptions* o) {
         o->workspace = v;
         return absl::OkStatus();
       }},
      {"--force",
       "",
       "push a state of another lineage, or older than the one it replaces",
       {"state push"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         o->force = true;
         return absl::OkStatus();
       }},
      {"--plan",
       "",
       "mark each resource with its planned action (plans as plan does)",
       {"graph"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         // Sends RunGraph down its planning route, the one that needs a plugin.
         o->graphPlan = true;
         return absl::OkStatus();
       }},
      {"--check",
       "",
       "write nothing; exit 1 when the layout would change",
       {"fmt"},
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         // Read by both routes of RunFmt, for a file and for standard input.
         o->fmtCheck = true;
         return absl::OkStatus();
       }},
      {"--no-color",
       "",
       "no colour, even on a terminal",
       kEvery,
       {},
       Repeat::Once,
       [](const std::string&, RunOptions* o) {
         o->noColor = true;
         return absl::OkStatus();
       }},
  };
  return kTable;
}

}  // namespace host
