// workspace list|show|new|select|delete.
#include <algorithm>

#include "command_failure.h"
#include "host/cli/state_commands.h"
#include "state_access.h"

namespace host {

namespace {

// The workspace's name as the command line gave it; empty with an error
// printed when it is missing or invalid.
std::string nameOf(const RunOptions& opt, std::ostream& err) {
  // Exactly one name is accepted, so both "workspace new" and "workspace new a b" stop here. The
  // message is built from the subcommand, which lets new, select and delete share this check.
  if (opt.addresses.size() != 1) {
    CommandFailed(err, absl::InvalidArgumentError("workspace " + opt.stateCommand +
                                                  " needs the workspace's name"));
    return "";
  }
  // The name is checked before RunWorkspaceCommand opens the state, so an invalid one never
  // reaches the workspace store or the selection.
  if (absl::Status e = CheckWorkspaceName(opt.addresses[0]); !e.ok()) {
    CommandFailed(err, e);
    return "";
  }
  return opt.addresses[0];
}

// The star marks the workspace in use. If that one is not in the store yet, which
// RunWorkspaceCommand allows for, no line carries a star.
int list(StateAccess& a, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::vector<std::string>> all = a.workspaces->List();
  if (!all.ok()) return CommandFailed(err, all.status());
  for (const std::string& w : *all) out << (w == a.workspace ? "* " : "  ") << w << "\n";
  return 0;
}

int create(StateAccess& a, const std::string& name, std::ostream& out, std::ostream& err) {
  if (absl::Status e = a.workspaces->Create(name); !e.ok()) return CommandFailed(err, e);
  // Creating and selecting are two steps, and a failed selection does not undo the creation. The
  // output then still says that the workspace was created, so the user knows to select it rather
  // than run new again, while the command itself ends as failed.
  if (absl::Status e = SelectWorkspace(a.selectionDir, name); !e.ok()) {
    out << "Created the workspace " << name << ".\n";
    return CommandFailed(err, e);
  }
  out << "Created and selected the workspace " << name << ".\n";
  return 0;
}

int select(StateAccess& a, const std::string& name, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::vector<std::string>> all = a.workspaces->List();
  if (!all.ok()) return CommandFailed(err, all.status());
  // SelectWorkspace gets only the selection directory and the name, not the store, so whether the
  // workspace exists has to be settled here first.
  if (!std::count(all->begin(), all->end(), name)) {
    return CommandFailed(err,
                         absl::NotFoundError("the workspace " + name +
                                             " does not exist: make it with plugin-host workspace "
                                             "new " +
                                             name));
  }
  if (absl::Status e = SelectWorkspace(a.selectionDir, name); !e.ok()) return CommandFailed(err, e);
  out << "Selected the workspace " << name << ".\n";
  return 0;
}

// Deletes a workspace only when it is neither the default nor the one in use and its state is
// empty. `current` serves for that comparison alone; the workspace to delete is opened separately
// below.
int remove(const RunOptions& opt, StateAccess& current, const std::string& name, std::ostream& out,
           std::ostream& err) {
  if (name == kDefaultWorkspace) {
    return CommandFailed(err,
                         absl::InvalidArgumentError("the workspace default cannot be deleted"));
  }
  if (name == current.workspace) {
    return CommandFailed(err, absl::FailedPreconditionError(
                                  "the workspace " + name +
                                  " is the one in use: select another first (plugin-host workspace "
                                  "select default)"));
  }
  // A copy of the options with the workspace replaced makes OpenState and LockState work on the
  // one to delete, with the other options unchanged.
  RunOptions of = opt;
  of.workspace = name;
  absl::StatusOr<StateAccess> a = OpenState(of, "");
  if (!a.ok()) return CommandFailed(err, a.status());
  // The lock comes before Load, so the emptiness found below still holds when Drop runs. Loading
  // first would let another run add a resource in between, and its record would be lost.
  if (absl::Status e = LockState(&*a, of, nullptr, nullptr); !e.ok()) return CommandFailed(err, e);
  absl::StatusOr<State> st = a->backend->Load();
  if (!st.ok()) return CommandFailed(err, st.status());
  // Open intents block the deletion just as resources do: a state with 0 resources and 1 intent is
  // refused.
  if (!st->resources.empty() || !st->intents.empty()) {
    return CommandFailed(err, absl::FailedPreconditionError(
                                  "the workspace " + name + " is not empty: its state holds " +
                                  std::to_string(st->resources.size()) + " resources and " +
                                  std::to_string(st->intents.size()) +
                                  " open intents. Destroy them (plugin-host destroy --workspace " +
                                  name + ") or forget them (state rm) first"));
  }
  if (absl::Status e = a->workspaces->Drop(name, *a->backend); !e.ok())
    return CommandFailed(err, e);
  out << "Deleted the workspace " << name << ".\n";
  return 0;
}

}  // namespace

int RunWorkspaceCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  const std::string& sub = opt.stateCommand;
  const bool named = sub == "new" || sub == "select" || sub == "delete";
  if (!named && !opt.addresses.empty()) {
    return CommandFailed(err, absl::InvalidArgumentError("workspace " + sub + " takes no name"));
  }
  const std::string name = named ? nameOf(opt, err) : "";
  // An empty name means nameOf has already printed the error, so nothing more is printed here.
  if (named && name.empty()) return 1;
  // The current workspace need not exist for list, new and select to mend it.
  absl::StatusOr<StateAccess> a = OpenState(opt, "", nullptr, /*mayBeNew=*/true);
  if (!a.ok()) return CommandFailed(err, a.status());
  if (sub == "list") return list(*a, out, err);
  if (sub == "show") {
    out << a->workspace << "\n";
    return 0;
  }
  if (sub == "new") return create(*a, name, out, err);
  if (sub == "select") return select(*a, name, out, err);
  if (sub == "delete") return remove(opt, *a, name, out, err);
  return CommandFailed(err,
                       absl::InvalidArgumentError("unknown workspace command \"" + sub + "\""));
}

}  // namespace host
