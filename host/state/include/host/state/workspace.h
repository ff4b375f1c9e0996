// Workspaces: several states under one backend, each with a name. "default"
// is the state as it always was (the file --state names, or the default
// workspace's row); the one a folder works in is kept in its
// veldmark.workspace file, and --workspace overrides it for one command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/state/pg_backend.h"
#include "host/state/state_backend.h"

namespace host {

inline constexpr const char* kDefaultWorkspace = "default";

// InvalidArgument unless name is 1 to 64 letters, digits, '-', '_' or '.',
// not starting with '.'.
absl::Status CheckWorkspaceName(const std::string& name);

// The selection file of a folder: DIR/veldmark.workspace.
std::string SelectionPath(const std::string& dir);
// The workspace selected in dir: the file's name, "default" when there is
// none. An unreadable or invalid file is an error naming it.
absl::StatusOr<std::string> SelectedWorkspace(const std::string& dir);
// Writes the selection (0600, replaced atomically); "default" removes it.
absl::Status SelectWorkspace(const std::string& dir, const std::string& name);

// The file of a workspace's state: the default's is defaultState itself;
// another's DIR/veldmark.workspaces/NAME/BASENAME beside it.
std::string WorkspaceStatePath(const std::string& defaultState, const std::string& name);

// The workspaces of one backend, whichever it is.
class Workspaces {
 public:
  virtual ~Workspaces() = default;
  // Every workspace that exists, ordered; "default" always among them.
  virtual absl::StatusOr<std::vector<std::string>> List() = 0;
  // The state of one workspace (which need not exist yet).
  virtual absl::StatusOr<std::unique_ptr<StateBackend>> Open(const std::string& name) = 0;
  // Makes an empty workspace; AlreadyExists when it exists.
  virtual absl::Status Create(const std::string& name) = 0;
  // Drops a workspace whose lock the caller holds, through its backend.
  virtual absl::Status Drop(const std::string& name, StateBackend& backend) = 0;
};

// Beside the default state file.
std::unique_ptr<Workspaces> FileWorkspaces(std::string defaultState);
// In the schema of a database.
std::unique_ptr<Workspaces> PgWorkspaces(PgSettings settings);

}  // namespace host
