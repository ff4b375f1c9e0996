/*
 * Carries out the commands that show or edit the entries of a state, and holds the checks and the
 * import step that work on a state or store handed to them. Showing loads the state without its
 * lock. Changing takes the lock first, loads, hands the loaded state to a StateStore and queues
 * puts and removals there; the result is known only once Flush returns. Success lines are printed
 * by the callbacks given with those writes.
 */
#include "host/cli/state_commands.h"

#include <set>
#include <sstream>
#include <utility>

#include "command_failure.h"
#include "host/base/address_hint.h"
#include "host/base/natural_order.h"
#include "host/plan/plan_json.h"
#include "host/session/values.h"
#include "host/state/file_backend.h"
#include "host/state/file_util.h"
#include "host/state/lock_wait.h"
#include "state_access.h"

namespace host {

namespace {

// NotFound for an address the state does not hold, with the nearest it does.
absl::Status notInState(const std::string& address, const State& st) {
  std::vector<std::string> held;
  for (const auto& [addr, r] : st.resources) held.push_back(addr);
  return absl::NotFoundError("the state holds no resource " + address +
                             AddressHint(address, NaturalSorted(std::move(held))));
}

// The state opt chooses, with its lock when `locked`.
absl::StatusOr<StateAccess> openState(const RunOptions& opt, bool locked, FileEnv* env = nullptr) {
  // The empty text makes OpenState read opt.configPath itself to look for a backend block.
  absl::StatusOr<StateAccess> a = OpenState(opt, "", env);
  if (!a.ok() || !locked) return a;
  if (absl::Status e = LockState(&*a, opt, nullptr, nullptr); !e.ok()) return e;
  return a;
}

// The access ends with this call and only the loaded State is returned, which is enough for
// commands that write nothing.
absl::StatusOr<State> shownState(const RunOptions& opt) {
  absl::StatusOr<StateAccess> a = openState(opt, false);
  if (!a.ok()) return a.status();
  return LoadShownState(*a);
}

int listState(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  absl::StatusOr<State> st = shownState(opt);
  if (!st.ok()) return CommandFailed(err, st.status());
  std::vector<std::string> addresses;
  for (const auto& [addr, r] : st->resources) addresses.push_back(addr);
  // vm2 before vm10, as plan and show list them.
  for (const auto& addr : NaturalSorted(std::move(addresses))) out << addr << "\n";
  return 0;
}

// Flushes the store; the error, if any, as the commands print it.
int flushed(StateStore& store, std::ostream& out, std::ostream& err) {
  // Flush comes before any other output: until it returns, the writer thread may still be printing
  // to out from the callbacks.
  absl::Status e = store.Flush();
  out.flush();
  if (absl::Status b = store.BackupError(); !b.ok()) err << "Warning: " << b.message() << "\n";
  // Unavailable is only a warning and leaves the status at 0; any other failure of the flush gives
  // 1.
  if (absl::IsUnavailable(e)) {
    err << "Warning: " << e.message() << "\n";
  } else if (!e.ok()) {
    err << "Error: cannot write the state: " << e.message() << "\n";
    return 1;
  }
  return 0;
}

// The address list must not be empty, which changeState checks: SelectResources keeps every entry
// for an empty list, and all of them would then be removed here.
int removeFromState(const RunOptions& opt, State st, std::ostream& out, std::ostream& err,
                    StateBackend* backend) {
  // SelectResources erases what was not named, so it works on a copy while st stays whole for the
  // store. With a, b and c held and b named, selected is {b} and the store starts from all three.
  // An unknown address returns before anything is removed.
  State selected = st;
  if (absl::Status e = SelectResources(opt.addresses, &selected); !e.ok())
    return CommandFailed(err, e);
  StateStore store(backend, ToStored(st));
  for (const auto& [addr, r] : selected.resources) {
    // Printed by the writer once the removal is on disk; the main thread
    // only waits in Flush meanwhile.
    store.Remove(addr, [&out, addr = addr] { out << "Removed " << addr << "\n"; });
  }
  return flushed(store, out, err);
}

// The part before the first dot: vm for vm.web, and an empty text when there is no dot.
std::string typeOf(const std::string& address) {
  const size_t dot = address.find('.');
  return dot == std::string::npos ? "" : address.substr(0, dot);
}

// Renames an entry by putting a copy under the new name, rewriting the entries that depend on it
// and removing the old one. For a move of vm.a to vm.b with db.main depending on vm.a, the store
// gets vm.b, then db.main depending on vm.b, then the removal of vm.a. All checks come before the
// store is made, so a refused move writes nothing.
int moveInState(const RunOptions& opt, State st, std::ostream& out, std::ostream& err,
                StateBackend* backend) {
  const std::string& from = opt.addresses[0];
  const std::string& to = opt.addresses[1];
  auto it = st.resources.find(from);
  if (it == st.resources.end()) {
    return CommandFailed(err, notInState(from, st));
  }
  const std::string type = typeOf(to);
  // The order matters: once the types are equal, the name starts one past the type and its dot, at
  // index 3 for vm.web. An address without a dot has an empty type and stops at the first test
  // when the entry has a type.
  if (type != it->second.type || !ValidResourceName(to.substr(type.size() + 1))) {
    return CommandFailed(
        err, absl::InvalidArgumentError("state mv moves to an address of the same type (" +
                                        it->second.type + ".NAME), not " + to));
  }
  // This also refuses a move of an address to itself.
  if (st.resources.count(to)) {
    return CommandFailed(err, absl::AlreadyExistsError("the state already holds a resource " + to));
  }
  StateResource moved = it->second;
  moved.name = to.substr(type.size() + 1);
  std::vector<StateResource> dependents;
  for (const auto& [addr, r] : st.resources) {
    // The moved entry is skipped, since putting it again under its old address would be undone by
    // the removal.
    if (addr == from) continue;
    StateResource d = r;
    bool changed = false;
    for (auto& dep : d.dependencies) {
      if (dep == from) dep = to, changed = true;
    }
    if (changed) dependents.push_back(std::move(d));
  }
  // The store starts from the state as loaded; the puts and the removal below are the whole
  // difference.
  StateStore store(backend, ToStored(st));
  // The new entry goes first: a crash between the lines leaves the object
  // under both addresses, never under none.
  store.Put(std::move(moved));
  // Dependents are rewritten before the old address goes, so that a stop in between leaves none of
  // them naming an address that is no longer held.
  for (auto& d : dependents) store.Put(std::move(d));
  // The callback owns its text, as it runs later on the writer's thread.
  store.Remove(from, [&out, line = "Moved " + from + " to " + to] { out << line << "\n"; });
  return flushed(store, out, err);
}

// Under the lock: state rm and state mv.
int changeState(const RunOptions& opt, std::ostream& out, std::ostream& err, FileEnv* env) {
  const bool mv = opt.stateCommand == "mv";
  if (mv ? opt.addresses.size() != 2 : opt.addresses.empty()) {
    return CommandFailed(
        err, absl::InvalidArgumentError(mv ? "state mv needs the old and the new address"
                                           : "state rm needs the addresses to remove"));
  }
  // The lock is taken on the real files; the state is read and written
  // through env.
  absl::StatusOr<StateAccess> a = openState(opt, true);
  if (!a.ok()) return CommandFailed(err, a.status());
  // Declared after a, so it is destroyed before the lock that a holds is released.
  std::unique_ptr<StateBackend> through;
  if (env && !a->file.empty()) through = std::make_unique<FileBackend>(a->file, env);
  StateBackend* backend = through ? through.get() : a->backend.get();
  absl::StatusOr<State> st = backend->Load();
  if (!st.ok()) return CommandFailed(err, st.status());
  return mv ? moveInState(opt, *std::move(st), out, err, backend)
            : removeFromState(opt, *std::move(st), out, err, backend);
}

}  // namespace

// Narrows st to the named entries; an empty list means all of them. Every address is looked up
// before the first erase, so on NotFound st is unchanged.
absl::Status SelectResources(const std::vector<std::string>& addresses, State* st) {
  if (addresses.empty()) return absl::OkStatus();
  // The set makes a repeated address harmless.
  std::set<std::string> wanted(addresses.begin(), addresses.end());
  for (const auto& addr : wanted) {
    if (!st->resources.count(addr)) {
      return notInState(addr, *st);
    }
  }
  // erase returns the next iterator, which is why the loop header does not advance it.
  for (auto it = st->resources.begin(); it != st->resources.end();) {
    it = wanted.count(it->first) ? std::next(it) : st->resources.erase(it);
  }
  return absl::OkStatus();
}

// With --json an empty state is still printed as a document; the sentence about no resources
// belongs to the text form.
int RunShowCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  absl::StatusOr<State> loaded = shownState(opt);
  if (!loaded.ok()) return CommandFailed(err, loaded.status());
  State& state = *loaded;
  // state show ADDR: that resource only.
  if (absl::Status e = SelectResources(opt.addresses, &state); !e.ok())
    return CommandFailed(err, e);
  if (opt.json) {
    out << StateJson(state).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
  }
  if (state.resources.empty()) {
    out << "The state holds no resources.\n";
    return 0;
  }
  std::vector<std::string> addresses;
  for (const auto& [addr, r] : state.resources) addresses.push_back(addr);
  std::ostringstream text;
  for (const auto& addr : NaturalSorted(std::move(addresses))) {
    const StateResource& r = state.resources.at(addr);
    text << addr << " [id=" << ShowText(r.id) << "]" << (r.tainted ? " (tainted)" : "") << "\n";
    // Names of the attributes to be hidden; ShowValue is told for each value whether its name is
    // among them.
    std::set<std::string> hidden(r.sensitive.begin(), r.sensitive.end());
    for (const auto& [name, v] : r.attributes.items()) {
      text << "    " << name << ": " << ShowValue(v, hidden.count(name) != 0) << "\n";
    }
  }
  out << text.str() << std::flush;
  return 0;
}

// One body for taint and untaint: the command decides the flag and the wording. The entry is
// written even when the flag already has that value. The lock is taken before the load, so the
// copy that is put back cannot overwrite a change another lock holder made in between.
int RunTaintCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  const bool taint = opt.command == Command::Taint;
  if (opt.addresses.size() != 1) {
    return CommandFailed(err, absl::InvalidArgumentError(std::string(taint ? "taint" : "untaint") +
                                                         " needs one address"));
  }
  const std::string& addr = opt.addresses[0];
  absl::StatusOr<StateAccess> a = openState(opt, true);
  if (!a.ok()) return CommandFailed(err, a.status());
  absl::StatusOr<State> st = a->backend->Load();
  if (!st.ok()) return CommandFailed(err, st.status());
  auto it = st->resources.find(addr);
  if (it == st->resources.end()) {
    return CommandFailed(err, notInState(addr, *st));
  }
  StateResource r = it->second;
  r.tainted = taint;
  const std::string line = taint ? "Resource " + addr + " is tainted: the next apply replaces it"
                                 : "Resource " + addr + " is no longer tainted";
  StateStore store(a->backend.get(), ToStored(*st));
  store.Put(std::move(r), [&out, line] { out << line << "\n"; });
  // Waits for the put, whose callback prints the line; out is not touched by this thread until
  // then.
  absl::Status e = store.Flush();
  if (absl::Status b = store.BackupError(); !b.ok()) err << "Warning: " << b.message() << "\n";
  if (!e.ok() && !absl::IsUnavailable(e)) {
    return CommandFailed(
        err, absl::DataLossError("cannot write the state: " + std::string(e.message())));
  }
  out.flush();
  return 0;
}

int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err, FileEnv* env) {
  if (opt.stateCommand == "list") return listState(opt, out, err);
  if (opt.stateCommand == "show") return RunShowCommand(opt, out, err);
  if (opt.stateCommand == "pull") return RunStatePull(opt, out, err);
  if (opt.stateCommand == "push") return RunStatePush(opt, out, err);
  // Whatever reaches this line is treated as rm unless it is mv, so a new subcommand has to be
  // dispatched above it.
  return changeState(opt, out, err, env);
}

namespace {

// kOther also covers files that could not be read, where nothing can be said about a move or a
// copy.
enum class Likeness { kOther, kGone, kSameText };

// How the configuration the state records compares to `config` when they
// are not one file: a folder that moved leaves the same name with the
// recorded file gone; a copied one, the same name and text.
Likeness likeness(const std::string& recorded, const std::string& config) {
  // With no slash rfind gives npos, and npos + 1 is 0, so a bare file name is returned whole.
  auto nameOf = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  if (nameOf(recorded) != nameOf(config)) return Likeness::kOther;
  std::string was, is;
  bool gone = false, missing = false;
  // With the last argument given, a missing file is reported through gone and not as an error, so
  // gone has to be looked at after ok.
  if (!ReadWholeFile(recorded, "configuration", kMaxConfigBytes, &was, &gone).ok())
    return Likeness::kOther;
  if (gone) return Likeness::kGone;
  // A missing config leaves is empty; without the missing test it would equal a recorded file that
  // is empty.
  const bool same =
      ReadWholeFile(config, "configuration", kMaxConfigBytes, &is, &missing).ok() && !missing;
  return same && was == is ? Likeness::kSameText : Likeness::kOther;
}

}  // namespace

absl::Status CheckStateConfig(const State& st, const std::string& statePath,
                              const std::string& configPath, bool stateNamed) {
  // There is nothing to compare when the user named the state, the state records no configuration
  // or the run has none.
  if (stateNamed || st.config.empty() || configPath.empty()) return absl::OkStatus();
  if (SameFile(st.config, configPath)) return absl::OkStatus();
  const std::string state = AbsolutePath(statePath);
  const std::string config = AbsolutePath(configPath);
  // The likeness picks only the wording; both ways end in FailedPrecondition.
  if (const Likeness l = likeness(st.config, configPath); l != Likeness::kOther) {
    return absl::FailedPreconditionError(
        "the state " + state + " records the configuration " + st.config +
        (l == Likeness::kGone ? ", which is gone, and " : ", and ") + config + " has its name" +
        (l == Likeness::kGone ? "" : " and text") +
        ": if the project's folder moved, run once with --state " + state +
        " to record this configuration in it; if the folder was copied, give the copy a state "
        "of its own, as both states would manage the same objects");
  }
  return absl::FailedPreconditionError(
      "the state " + state + " belongs to the configuration " + st.config + ", not " + config +
      ": give each configuration a folder of its own, or name the state with --state to use it "
      "for this one");
}

namespace {

// Another entry of `type` that holds `id`: one object belongs to one
// resource, or destroying either deletes the other's object.
absl::Status checkUnheld(const StateStore& store, const std::string& type, const std::string& id,
                         const std::string& addr) {
  // The store may list addr itself as a holder, which is no conflict.
  for (const std::string& holder : store.Holding(type, id)) {
    if (holder == addr) continue;
    return absl::AlreadyExistsError("the object " + id + " is already in the state as " + holder +
                                    ": one object belongs to one resource");
  }
  return absl::OkStatus();
}

}  // namespace

// Puts the entry under the id it was given, reads the object, then puts it again with what the
// read returned, or takes it out if that failed. The refusals before the first put leave the store
// untouched. The writes are only queued here, so the caller still has to flush.
absl::Status ImportResource(StateStore* store, StateResource entry, const ReadObject& read,
                            StateStore::Done done) {
  const std::string addr = entry.address();
  if (entry.id.empty()) return absl::InvalidArgumentError("import needs the object's id");
  if (!absl::IsNotFound(store->Get(addr).status())) {
    return absl::FailedPreconditionError("the state already holds " + addr +
                                         ": remove it first (state rm) to import another object");
  }
  if (absl::Status held = checkUnheld(*store, entry.type, entry.id, addr); !held.ok()) return held;
  // The put closes an open intent of the address; a failed import reopens it.
  absl::StatusOr<std::vector<StateResource>> intents = store->Intents();
  if (!intents.ok()) return intents.status();
  std::optional<StateResource> intent;
  for (StateResource& i : *intents) {
    if (i.address() == addr) intent = std::move(i);
  }
  // No callback goes with this put, so done is not tied to an entry that may be removed again.
  store->Put(entry);
  absl::StatusOr<StateResource> object = read(entry.type, entry.id);
  if (object.ok() && object->id.empty()) {
    object = absl::NotFoundError("the object " + entry.id + " does not exist");
  }
  // The read may answer with the object's current reference.
  if (object.ok()) {
    // Checked a second time because the id may have changed: an import of "web" that reads back as
    // "id-7" must be refused if another entry holds "id-7", which the first check could not see.
    if (absl::Status held = checkUnheld(*store, entry.type, object->id, addr); !held.ok()) {
      object = held;
    }
  }
  if (!object.ok()) {
    store->Remove(addr);
    // A failed write is the error of the Flush that ends the import.
    if (intent) store->Intend(*intent).IgnoreError();
    return object.status();
  }
  // Only the id and the attributes come from the read; the other fields stay as the caller gave
  // them.
  entry.id = object->id;
  entry.attributes = object->attributes;
  store->Put(std::move(entry), std::move(done));
  return absl::OkStatus();
}

}  // namespace host
