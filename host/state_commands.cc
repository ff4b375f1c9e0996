#include "host/state_commands.h"

#include <set>

#include "host/state_store.h"

namespace host {

namespace {

int listState(const std::string& path, std::ostream& out, std::ostream& err) {
  auto [st, lerr] = LoadState(path);
  if (lerr) {
    err << "Error: " << lerr.message() << "\n";
    return 1;
  }
  for (const auto& [addr, r] : st.resources) out << addr << "\n";
  return 0;
}

int removeFromState(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  auto fail = [&](const Error& e) {
    err << "Error: " << e.message() << "\n";
    return 1;
  };
  if (opt.addresses.empty()) return fail(Error("state rm needs the addresses to remove"));
  auto [lock, lerr] = StateLock::Acquire(opt.statePath);
  if (lerr) return fail(lerr);
  auto [st, serr] = LoadState(opt.statePath);
  if (serr) return fail(serr);
  State selected = st;
  if (Error e = SelectResources(opt.addresses, &selected)) return fail(e);
  // The state as it was, journal included, for undoing a mistaken removal.
  if (Error e = WriteFileAtomic(opt.statePath + ".backup", SerializeState(st))) return fail(e);
  int status = 0;
  {
    StateStore store(opt.statePath, std::move(st));
    for (const auto& [addr, r] : selected.resources) {
      // Printed by the writer once the removal is on disk; the main thread
      // only waits in Flush meanwhile.
      store.Remove(addr, [&out, addr = addr] { out << "Removed " << addr << "\n"; });
    }
    if (Error e = store.Flush()) {
      err << "Error: cannot write the state: " << e.message() << "\n";
      status = 1;
    }
  }
  out.flush();
  return status;
}

}  // namespace

Error SelectResources(const std::vector<std::string>& addresses, State* st) {
  if (addresses.empty()) return Error();
  std::set<std::string> wanted(addresses.begin(), addresses.end());
  for (const auto& addr : wanted) {
    if (!st->resources.count(addr)) return Error("the state holds no resource " + addr);
  }
  for (auto it = st->resources.begin(); it != st->resources.end();) {
    it = wanted.count(it->first) ? std::next(it) : st->resources.erase(it);
  }
  return Error();
}

int RunTaintCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  auto fail = [&](const Error& e) {
    err << "Error: " << e.message() << "\n";
    return 1;
  };
  const bool taint = opt.command == Command::Taint;
  if (opt.addresses.size() != 1) {
    return fail(Error(std::string(taint ? "taint" : "untaint") + " needs one address"));
  }
  const std::string& addr = opt.addresses[0];
  auto [lock, lerr] = StateLock::Acquire(opt.statePath);
  if (lerr) return fail(lerr);
  auto [st, serr] = LoadState(opt.statePath);
  if (serr) return fail(serr);
  auto it = st.resources.find(addr);
  if (it == st.resources.end()) return fail(Error("the state holds no resource " + addr));
  StateResource r = it->second;
  r.tainted = taint;
  const std::string line = taint ? "Resource " + addr + " is tainted: the next apply replaces it"
                                 : "Resource " + addr + " is no longer tainted";
  StateStore store(opt.statePath, std::move(st));
  store.Put(std::move(r), [&out, line] { out << line << "\n"; });
  if (Error e = store.Flush()) return fail(Error("cannot write the state: " + e.message()));
  out.flush();
  return 0;
}

int RunStateCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  if (opt.stateCommand == "list") return listState(opt.statePath, out, err);
  return removeFromState(opt, out, err);
}

}  // namespace host
