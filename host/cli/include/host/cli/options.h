// What one plugin-host command line asks for, parsed in one place
// (host/command_table.h) and read by every command.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/session/log_filter.h"
#include "host/session/plugin_client.h"

namespace host {

enum class Command {
  Validate,
  Plan,
  Apply,
  Destroy,
  Show,
  State,
  Taint,
  Untaint,
  Schema,
  Import,
  Workspace,
  Graph,
  Fmt
};

struct RunOptions {
  Command command = Command::Plan;
  std::string pluginPath;
  std::string configPath;
  std::string statePath;    // default: veldmark.state.json beside the configuration
  bool stateNamed = false;  // the state was named (--state, or by a saved plan)
  std::string logPath;      // default: veldmark.log beside the state
  int parallelism = 10;
  std::string protocols = "4,5";
  bool refresh = true;  // plan, apply, destroy: read every resource of the state first
  // The longest wait for the answer to a schema, validate or plan call.
  int callTimeoutSeconds = 120;
  // "state": its subcommand ("list", "show", "rm", "mv", "pull" or "push")
  // and addresses (push: the file); also the address of taint, untaint and
  // import; "workspace": its subcommand and the workspace's name.
  std::string stateCommand;
  std::vector<std::string> addresses;
  std::string importId;                 // import: the object's id
  std::vector<std::string> targets;     // plan, apply, destroy: --target
  bool json = false;                    // validate, plan, show, apply, destroy: JSON
  bool detailedExitcode = false;        // plan: exit 2 when there are changes
  std::string planOut;                  // plan: save the plan here
  std::string planFile;                 // apply: the saved plan to apply
  LogLevel logLevel = LogLevel::Trace;  // of the plugin's lines filed in the log
  // apply and destroy: go ahead without asking. Without it they ask on a
  // terminal and change nothing without one.
  bool autoApprove = false;
  // plan: plan the removal of everything in the state, as destroy does.
  bool destroy = false;
  // plan, apply: replace these resources, as if they were tainted, without
  // marking the state.
  std::vector<std::string> replace;
  // plan, apply: show (apply: then record) what the refresh found changed
  // outside the host; nothing on the appliance changes.
  bool refreshOnly = false;
  // How long to wait for the state's lock held by another run; 0: fail at
  // once.
  int lockTimeoutMs = 0;
  // Colour on the terminal: off with --no-color or NO_COLOR, and on a
  // stream that is not a terminal.
  bool noColor = false;
  // --backend-config KEY=VALUE (conninfo, schema): the PostgreSQL backend,
  // over the configuration's "backend" block.
  std::vector<std::string> backendConfig;
  // --workspace NAME: this command's workspace instead of the selected one.
  std::string workspace;
  // state push --force: over another lineage or a newer serial.
  bool force = false;

  // graph: mark each resource with its planned action (a plan run).
  bool graphPlan = false;
  // fmt: only tell whether the file would change (exit 1), writing nothing.
  bool fmtCheck = false;

  // apply --json, destroy --json: standard output holds one JSON object
  // per event of the run (host/base/run_event.h).
  bool events() const { return json && (command == Command::Apply || command == Command::Destroy); }
};

// Whether the command plans (plan, apply, destroy).
inline bool Plans(Command c) {
  return c == Command::Plan || c == Command::Apply || c == Command::Destroy;
}

// Fills in the default state and log paths and resolves the state's
// (following a symbolic link); an error when the state path cannot be
// resolved.
absl::Status CompletePaths(RunOptions* opt);

// The installed plugin used when --plugin is left out.
inline constexpr const char* kDefaultPlugin = "veldmark-provider-ambrix";

// The plugin to start for --plugin `given`: a path (it holds a slash) as
// it is; a NAME without a slash looked up on PATH; left out (empty),
// kDefaultPlugin beside this program, else on PATH. An error when there is
// none to run.
absl::StatusOr<std::string> FindPlugin(const std::string& given);

// apply PLANFILE without --plugin: the plugin the plan recorded, run only
// when it is the one FindPlugin("") gives (the same file); the installed
// one when the plan recorded none. FailedPrecondition naming the recorded
// plugin otherwise (a plan file is as trusted as the code it names, so
// running another program takes --plugin).
absl::StatusOr<std::string> PluginOfPlan(const std::string& recorded, const std::string& planFile);

// The plugin to start, as the command line asks.
PluginOptions PluginOptionsFor(const RunOptions& opt);

}  // namespace host
