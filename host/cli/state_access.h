// Which state a command works on: the backend (the local file, or
// PostgreSQL from --backend-config or the configuration's "backend" block)
// and the workspace (--workspace, else the one selected beside the state).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "host/base/stop_request.h"
#include "host/cli/options.h"
#include "host/state/file_env.h"
#include "host/state/held_lock.h"
#include "host/state/state_backend.h"
#include "host/state/workspace.h"

namespace host {

struct StateAccess {
  std::unique_ptr<Workspaces> workspaces;
  std::string workspace;                  // the one in use
  std::unique_ptr<StateBackend> backend;  // its state
  std::string file;                       // the file backend's STATE; empty for PostgreSQL
  std::string selectionDir;               // where the selection is kept
  // The backend as a saved plan records it: {"pg": {"conninfo" (no
  // password), "schema"}}, null for the file.
  Json recorded;
  std::unique_ptr<HeldLock> lock;  // once taken; the last member, so it goes before the backend
};

// The backend opt chooses. configText is the configuration's (empty: read
// opt.configPath, when given); its "backend" block may not hold a password,
// as configurations are shared and saved in plan files. A workspace that
// does not exist is refused unless mayBeNew. The file backend writes
// through env (the POSIX one when null). Errors name the backend and the fix.
absl::StatusOr<StateAccess> OpenState(const RunOptions& opt, const std::string& configText,
                                      FileEnv* env = nullptr, bool mayBeNew = false);

// The state a command that only shows it reads. A state file that no run
// wrote is NotFound, naming where it was looked for, since a wrong folder
// looks empty.
absl::StatusOr<State> LoadShownState(const StateAccess& access);

// Takes the lock of access's state, waiting up to opt's --lock-timeout.
absl::Status LockState(StateAccess* access, const RunOptions& opt, const StopRequest* stop,
                       const std::function<void()>& waiting);

// apply PLANFILE: the plan applies only to the workspace it was made in
// (`planned`), which becomes opt's. FailedPrecondition when --workspace or
// the folder's selection names another.
absl::Status UsePlanWorkspace(const std::string& planned, const std::string& planFile,
                              RunOptions* opt);

}  // namespace host
