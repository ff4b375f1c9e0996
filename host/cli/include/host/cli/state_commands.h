// plugin-host show, state list|show|rm|mv, taint, untaint and the state side
// of import: looking at the state, dropping, renaming, marking and adopting
// entries, without editing its files by hand.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/cli/options.h"
#include "host/state/state.h"
#include "host/state/state_store.h"

namespace host {

// Keeps only the resources at `addresses` (everything when it is empty). An
// address the state does not hold is an error naming it, and st is then
// left as it was.
absl::Status SelectResources(const std::vector<std::string>& addresses, State* st);

// show / state show ADDR: every resource, or the one at opt.addresses, with
// its id and attributes (sensitive ones hidden), or the JSON form (--json).
int RunShowCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

// state list: every address, one a line. state rm ADDR...: under the lock,
// removes the entries through the journal and folds it into STATE; all or
// nothing when an address is not in the state. state mv OLD NEW: under the
// lock, gives the entry at OLD the address NEW (same type; NEW must be free),
// and renames it in the dependencies of the others, through the journal.
// Objects are not touched. The store keeps the state as it was in
// STATE.backup before it writes. The state path must be resolved already.
// rm and mv read and write the state's files through env (null: the real
// ones); the lock is always taken on the real files.
int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err,
                    FileEnv* env = nullptr);

// state pull: the state, in the file's form, on standard output. state push
// FILE: under the lock, FILE's state replaces the current one (kept as the
// backup), refused when its lineage differs or its serial is older, unless
// opt.force. Both work on any backend and workspace, so a state moves
// between them.
int RunStatePull(const RunOptions& opt, std::ostream& out, std::ostream& err);
int RunStatePush(const RunOptions& opt, std::ostream& out, std::ostream& err);

// workspace list|show|new NAME|select NAME|delete NAME (opt.stateCommand,
// the name in opt.addresses).
int RunWorkspaceCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

// taint ADDR / untaint ADDR: under the lock, marks the resource to be
// replaced by the next apply, or no longer, through the journal folded into
// STATE. The object is not touched. An address the state does not hold is
// an error.
int RunTaintCommand(const RunOptions& opt, std::ostream& out, std::ostream& err);

// Whether a run of the configuration at configPath may use st (loaded from
// statePath): a state that records another configuration is refused
// (FailedPrecondition) unless the run named it (--state). States that record
// none, as older hosts wrote them, belong to any.
absl::Status CheckStateConfig(const State& st, const std::string& statePath,
                              const std::string& configPath, bool stateNamed);

// Reads the object `id` of resource type `type` through the provider: its
// state as the read returned it (type, id and attributes), NotFound when the
// object does not exist, or the read's error.
using ReadObject =
    std::function<absl::StatusOr<StateResource>(const std::string& type, const std::string& id)>;

// import: adopts an existing object as `entry` (type, name, id, the
// attributes to start from, and the dependencies and sensitive attributes
// the configuration and schema give).
// The caller holds the state's lock. The entry is recorded with its id
// first (a crash during the read leaves it for the next refresh), then read
// with `read`; it is kept with what the read returned only if the read
// succeeds, else removed again (an open intent of the address reopened) and
// the read's error returned. An address the
// state holds already is refused (FailedPrecondition), and so is an empty id
// (InvalidArgument); so is an id, given or read back, that another entry of
// the same type holds (AlreadyExists, naming that entry). `done` runs once
// the kept entry is on disk.
absl::Status ImportResource(StateStore* store, StateResource entry, const ReadObject& read,
                            StateStore::Done done);

}  // namespace host
