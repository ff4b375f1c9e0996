#include "host/options.h"

#include "host/file_util.h"
#include "host/state.h"

namespace host {

absl::Status CompletePaths(RunOptions* opt) {
  opt->stateNamed = !opt->statePath.empty();
  if (opt->statePath.empty()) {
    opt->statePath =
        (opt->configPath.empty() ? "." : DirOf(opt->configPath)) + "/veldmark.state.json";
  }
  // The log goes beside the state as named (a link's, not its target's).
  if (opt->logPath.empty() && opt->command != Command::Show && opt->command != Command::Schema) {
    opt->logPath = DirOf(opt->statePath) + "/veldmark.log";
  }
  if (opt->command == Command::Schema) return absl::OkStatus();
  absl::StatusOr<std::string> resolved = ResolveStatePath(opt->statePath);
  if (!resolved.ok()) return resolved.status();
  opt->statePath = *std::move(resolved);
  return absl::OkStatus();
}

}  // namespace host
