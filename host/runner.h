// The commands of plugin-host: plan, apply, destroy, show, state and schema.
//
// A plan or apply run: lock the state, load it, start the plugin, configure
// the provider, refresh every resource of the state, plan every resource of
// the configuration, print the plan; apply then creates and updates in
// dependency order (independent resources in parallel) and finally destroys,
// dependents first, what left the configuration. destroy plans and removes
// everything in the state. Progress goes to `out`, errors to `err`; both may
// be written from worker threads, always one whole line at a time.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/log_filter.h"

namespace host {

enum class Command { Plan, Apply, Destroy, Show, State, Taint, Untaint, Schema, Import };

// The command a word on the command line names; none for an unknown word.
std::optional<Command> ParseCommand(std::string_view word);
// Whether the command plans (plan, apply, destroy).
bool Plans(Command c);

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
  // The longest wait for the answer to a schema, configure, validate or plan call.
  int callTimeoutSeconds = 120;
  // "state": its subcommand ("list", "show", "rm" or "mv") and addresses;
  // also the address of taint, untaint and import.
  std::string stateCommand;
  std::vector<std::string> addresses;
  std::string importId;                 // import: the object's id
  std::vector<std::string> targets;     // plan, apply, destroy: --target
  bool json = false;                    // plan, show: print the JSON form
  bool detailedExitcode = false;        // plan: exit 2 when there are changes
  std::string planOut;                  // plan: save the plan here
  std::string planFile;                 // apply: the saved plan to apply
  LogLevel logLevel = LogLevel::Trace;  // of the plugin's lines filed in the log
  // apply and destroy: go ahead without asking, also on a terminal.
  bool autoApprove = false;
};

// Asks the runs under way to stop: no further resource operation starts
// (they are counted as not attempted), reads and quick plugin calls under
// way are cancelled; changes under way finish and are recorded. Called from
// a thread of its own (not from a signal handler): it takes a lock.
void RequestStop();

// Runs one command; returns the exit status (0: everything succeeded).
int RunCommand(RunOptions options, std::ostream& out, std::ostream& err);

}  // namespace host
