/*
 * Works out which resources a run covers when the user names targets. Targets are first expanded
 * to instance addresses and checked to exist. A destroy then follows the state's dependencies
 * backwards to everything that relies on a target, while other runs follow the configuration's
 * dependencies forwards to everything a target needs. Without targets, every resource is selected.
 */
#include "host/plan/targets.h"

#include "host/base/address_hint.h"

namespace host {

namespace {

// Every node reachable from the start nodes along next(node).
template <typename Next>
std::set<std::string> closure(const std::vector<std::string>& start, Next next) {
  // Start nodes are part of the result. A node is expanded only on its first insertion, so shared
  // dependencies are walked once and a cycle still ends.
  std::set<std::string> seen;
  std::vector<std::string> todo(start.begin(), start.end());
  while (!todo.empty()) {
    std::string addr = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(addr).second) continue;
    for (const std::string& n : next(addr)) todo.push_back(n);
  }
  return seen;
}

// TYPE.NAME of a for_each stands for each of its instances TYPE.NAME["KEY"]
// (in the configuration or, for what left it, the state).
std::vector<std::string> expandInstances(const std::vector<std::string>& targets, const Config& cfg,
                                         const std::map<std::string, StateResource>& state) {
  std::vector<std::string> out;
  for (const std::string& t : targets) {
    // An exact address wins and is not expanded.
    if (cfg.index.count(t) || state.count(t)) {
      out.push_back(t);
      continue;
    }
    // The bracket keeps a target "db.main" from also matching "db.main2".
    const std::string prefix = t + "[";
    std::set<std::string> found;
    for (const ResourceConfig& rc : cfg.resources) {
      if (rc.address.rfind(prefix, 0) == 0) found.insert(rc.address);
    }
    // The map is sorted, so all keys with this prefix sit next to each other and the scan can stop
    // at the first that lacks it. The set merges instances found in both configuration and state.
    for (auto it = state.lower_bound(prefix); it != state.end() && it->first.rfind(prefix, 0) == 0;
         ++it)
      found.insert(it->first);
    // Passed on unchanged so that SelectTargets can name it in its error.
    if (found.empty()) {
      out.push_back(t);
    } else {
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<TargetSelection> SelectTargets(const std::vector<std::string>& given,
                                              const Config& cfg,
                                              const std::map<std::string, StateResource>& state,
                                              bool destroying) {
  const std::vector<std::string> targets = expandInstances(given, cfg, state);
  TargetSelection sel;
  // One flag per entry of cfg.resources, in the same order: all 1 without targets, otherwise all 0
  // until the closure sets them.
  sel.config.assign(cfg.resources.size(), targets.empty() ? 1 : 0);
  if (targets.empty()) {
    sel.everyAddress = true;
    return sel;
  }
  for (const std::string& t : targets) {
    // A destroy can act only on what the state holds, so an address found just in the
    // configuration is refused there.
    const bool known = state.count(t) || (!destroying && cfg.index.count(t));
    if (!known) {
      std::vector<std::string> known;
      if (destroying) {
        for (const auto& [addr, r] : state) known.push_back(addr);
      } else {
        known = KnownAddresses(cfg, state);
      }
      return absl::InvalidArgumentError(
          "--target " + t + ": " +
          (destroying ? "the state holds" : "the configuration and the state hold") +
          " no such resource" + AddressHint(t, known));
    }
  }
  if (destroying) {
    // Dependents, as the state recorded them.
    std::map<std::string, std::vector<std::string>> dependents;
    // Reverses the recorded edges: if app depends on db, dependents[db] holds app, so targeting db
    // also destroys app.
    for (const auto& [addr, r] : state) {
      for (const auto& d : r.dependencies) dependents[d].push_back(addr);
    }
    sel.destroyed = closure(targets, [&](const std::string& a) { return dependents[a]; });
    return sel;
  }
  // An address missing from the configuration ends the walk, so its dependencies recorded in the
  // state are not followed.
  std::set<std::string> wanted = closure(targets, [&](const std::string& a) {
    auto it = cfg.index.find(a);
    return it == cfg.index.end() ? std::vector<std::string>()
                                 : cfg.resources[it->second].dependencies;
  });
  for (const std::string& addr : wanted) {
    auto it = cfg.index.find(addr);
    if (it != cfg.index.end()) {
      sel.config[it->second] = 1;
    } else if (state.count(addr)) {
      sel.destroyed.insert(addr);  // left the configuration: destroyed when targeted
    }
  }
  return sel;
}

// Configured addresses come first in configuration order, then those found only in the state,
// sorted by address; one present in both is listed once.
std::vector<std::string> KnownAddresses(const Config& cfg,
                                        const std::map<std::string, StateResource>& state) {
  std::vector<std::string> known;
  for (const ResourceConfig& r : cfg.resources) known.push_back(r.address);
  for (const auto& [addr, r] : state) {
    if (!cfg.index.count(addr)) known.push_back(addr);
  }
  return known;
}

}  // namespace host
