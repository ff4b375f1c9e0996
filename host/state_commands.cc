#include "host/state_commands.h"

#include "host/lock_wait.h"

#include <set>

#include "host/state_store.h"

namespace host {

namespace {

int listState(const std::string& path, std::ostream& out, std::ostream& err) {
  absl::StatusOr<State> st = LoadState(path);
  if (!st.ok()) {
    err << "Error: " << st.status().message() << "\n";
    return 1;
  }
  for (const auto& [addr, r] : st->resources) out << addr << "\n";
  return 0;
}

int removeFromState(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  auto fail = [&](const absl::Status& e) {
    err << "Error: " << e.message() << "\n";
    return 1;
  };
  if (opt.addresses.empty()) {
    return fail(absl::InvalidArgumentError("state rm needs the addresses to remove"));
  }
  absl::StatusOr<std::unique_ptr<StateLock>> lock =
      AcquireWaiting(opt.statePath, std::chrono::milliseconds(opt.lockTimeoutMs), nullptr, nullptr);
  if (!lock.ok()) return fail(lock.status());
  absl::StatusOr<State> st = LoadState(opt.statePath);
  if (!st.ok()) return fail(st.status());
  State selected = *st;
  if (absl::Status e = SelectResources(opt.addresses, &selected); !e.ok()) return fail(e);
  // The state as it was, journal included, for undoing a mistaken removal.
  if (absl::Status e = WriteFileAtomic(opt.statePath + ".backup", SerializeState(*st)); !e.ok()) {
    return fail(e);
  }
  int status = 0;
  {
    StateStore store(opt.statePath, *std::move(st));
    for (const auto& [addr, r] : selected.resources) {
      // Printed by the writer once the removal is on disk; the main thread
      // only waits in Flush meanwhile.
      store.Remove(addr, [&out, addr = addr] { out << "Removed " << addr << "\n"; });
    }
    if (absl::Status e = store.Flush(); !e.ok()) {
      err << "Error: cannot write the state: " << e.message() << "\n";
      status = 1;
    }
  }
  out.flush();
  return status;
}

}  // namespace

// Without addresses st stays whole. All of them are looked up before the first erase, so an error
// leaves st unchanged.
absl::Status SelectResources(const std::vector<std::string>& addresses, State* st) {
  if (addresses.empty()) return absl::OkStatus();
  std::set<std::string> wanted(addresses.begin(), addresses.end());
  for (const auto& addr : wanted) {
    if (!st->resources.count(addr)) {
      return absl::NotFoundError("the state holds no resource " + addr);
    }
  }
  for (auto it = st->resources.begin(); it != st->resources.end();) {
    it = wanted.count(it->first) ? std::next(it) : st->resources.erase(it);
  }
  return absl::OkStatus();
}

int RunTaintCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  auto fail = [&](const absl::Status& e) {
    err << "Error: " << e.message() << "\n";
    return 1;
  };
  const bool taint = opt.command == Command::Taint;
  if (opt.addresses.size() != 1) {
    return fail(absl::InvalidArgumentError(std::string(taint ? "taint" : "untaint") +
                                           " needs one address"));
  }
  const std::string& addr = opt.addresses[0];
  absl::StatusOr<std::unique_ptr<StateLock>> lock =
      AcquireWaiting(opt.statePath, std::chrono::milliseconds(opt.lockTimeoutMs), nullptr, nullptr);
  if (!lock.ok()) return fail(lock.status());
  absl::StatusOr<State> st = LoadState(opt.statePath);
  if (!st.ok()) return fail(st.status());
  auto it = st->resources.find(addr);
  if (it == st->resources.end()) {
    return fail(absl::NotFoundError("the state holds no resource " + addr));
  }
  StateResource r = it->second;
  r.tainted = taint;
  const std::string line = taint ? "Resource " + addr + " is tainted: the next apply replaces it"
                                 : "Resource " + addr + " is no longer tainted";
  StateStore store(opt.statePath, *std::move(st));
  store.Put(std::move(r), [&out, line] { out << line << "\n"; });
  if (absl::Status e = store.Flush(); !e.ok()) {
    return fail(absl::DataLossError("cannot write the state: " + std::string(e.message())));
  }
  out.flush();
  return 0;
}

int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  if (opt.stateCommand == "list") return listState(opt.statePath, out, err);
  return removeFromState(opt, out, err);
}

}  // namespace host
