#include "host/apply/applier.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>

#include "host/base/terminal_text.h"
#include "host/plan/planner.h"
#include "host/run/graph.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(Clock::time_point start) {
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", s);
  return buf;
}

// Whether a create that failed with this code, leaving no id, made nothing.
// No code, or one that says the outcome is not known (a lost answer, a time
// limit), leaves its intent open: the object may exist.
bool madeNothing(int code) {
  switch (static_cast<absl::StatusCode>(code)) {
    case absl::StatusCode::kOk:
    case absl::StatusCode::kUnknown:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kInternal:
      return false;
    default:
      return true;
  }
}

}  // namespace

StateResource Applier::decoded(const ResourceConfig& rc, size_t i,
                               const pb::ResourceState& state) const {
  StateResource r = s_.DecodeState(rc.type, rc.name, rc.dependencies, state);
  std::set<std::string> hidden(r.sensitive.begin(), r.sensitive.end());
  for (const auto& name : SensitiveByReference(cfg_, s_, i)) hidden.insert(name);
  r.sensitive.assign(hidden.begin(), hidden.end());
  return r;
}

bool Applier::applyConfig(const PlannedChange& c) {
  if (c.action == PlannedChange::ReadOnly) return true;  // not in this run
  const ResourceConfig& rc = cfg_.resources[static_cast<size_t>(c.configIndex)];
  std::optional<StateResource> prior = store_.Get(rc.address);
  const size_t index = static_cast<size_t>(c.configIndex);
  if (c.action == PlannedChange::NoOp) {
    if (!prior) return true;
    const std::vector<std::string> hidden = decoded(rc, index, pb::ResourceState()).sensitive;
    std::set<std::string> sensitive(prior->sensitive.begin(), prior->sensitive.end());
    sensitive.insert(hidden.begin(), hidden.end());
    const std::vector<std::string> merged(sensitive.begin(), sensitive.end());
    if (prior->dependencies != rc.dependencies || prior->sensitive != merged) {
      prior->dependencies = rc.dependencies;
      prior->sensitive = merged;
      store_.Put(*prior);
    }
    return true;
  }
  // An object a replacement destroys that is still there could not be
  // destroyed; that was reported.
  if (c.action == PlannedChange::Replace && prior) return false;
  pb::Action action = c.action == PlannedChange::Update ? pb::UPDATE : pb::CREATE;
  pb::AttributeValues planned;
  if (!planned.ParseFromString(c.plannedRaw)) {
    report_.Fail(rc.address, "the plan of it cannot be read back");
    return false;
  }
  if (c.configUnknown) {
    // The references are known now: validate and plan with the real values.
    Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
      std::optional<StateResource> dep = store_.Get(ref.address());
      if (!dep) return Json();
      if (ref.attr == "id") return Json(dep->id);
      auto it = dep->attributes.find(ref.attr);
      return it == dep->attributes.end() ? Json() : *it;
    };
    std::vector<std::string> unknown;
    Json values = ResolveConfig(rc, lookup, &unknown);
    pb::PlanResourceChangeResponse resp;
    if (!s_.ValidateAndPlan(rc.address, rc.type, prior ? &*prior : nullptr, values, &resp)) {
      return false;
    }
    action = resp.action();
    planned = resp.planned();
    if (action == pb::NOOP) return true;
  }
  const bool creating = action == pb::CREATE;
  if (creating) {
    // On disk before the create goes out, so that a run that dies before
    // its outcome is recorded leaves the create named.
    pb::ResourceState intent;
    *intent.mutable_attributes() = planned;
    if (!store_.Intend(decoded(rc, index, intent)).ok()) {
      report_.NotDone(rc.address, kStateUnwritable, true);
      return false;
    }
  }
  p_.Out(rc.address + (creating ? ": Creating..." : ": Modifying..."));
  const auto started = Clock::now();
  auto op = progress_.Track(rc.address, creating ? "creating" : "modifying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(rc.type);
  req.set_action(action);
  if (prior) s_.EncodeState(*prior, req.mutable_prior());
  *req.mutable_planned() = std::move(planned);
  grpc::Status st = s_.calls().Apply(req, &resp);
  if (!st.ok()) {
    s_.CallFailed(rc.address, st, true);
    return false;
  }
  const std::string& id = resp.new_state().id();
  if (!resp.error().empty()) {
    // Whatever exists is kept, also when the call failed halfway, and is on
    // disk before the failure is reported. Rare: the worker waits here, so
    // the error precedes the dependents' "not attempted" lines.
    if (!id.empty()) {
      StateResource left = decoded(rc, index, resp.new_state());
      // A half-made object is replaced by the next apply; a failed update
      // leaves an object that was whole before.
      left.tainted = creating;
      store_.Put(std::move(left));
      store_.Sync();
    } else if (creating && madeNothing(resp.error_detail().code())) {
      store_.Settle(rc.address);
    }
    report_.Fail(rc.address, resp.error(), resp.error_detail().hint());
    return false;
  }
  if (id.empty()) {
    report_.Fail(rc.address, "the plugin reported success but returned no id");
    return false;
  }
  // Reported once the state that records it is on disk.
  std::string done =
      rc.address + (creating ? ": Creation complete after " : ": Modifications complete after ");
  std::string tail = " [id=" + ShowText(id) + "]";
  // The callback runs on the store's writer thread, maybe after this
  // applier is gone: it holds what outlives the store.
  store_.Put(decoded(rc, index, resp.new_state()),
             [&report = report_, &p = p_, started, creating, done = std::move(done),
              tail = std::move(tail)] {
               creating ? report.Added() : report.Changed();
               p.Out(done + seconds(started) + tail);
             });
  return true;
}

bool Applier::applyDelete(const std::string& addr) {
  std::optional<StateResource> prior = store_.Get(addr);
  if (!prior) return true;
  p_.Out(addr + ": Destroying...");
  const auto started = Clock::now();
  auto op = progress_.Track(addr, "destroying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(prior->type);
  req.set_action(pb::DELETE);
  s_.EncodeState(*prior, req.mutable_prior());
  grpc::Status st = s_.calls().Apply(req, &resp);
  if (!st.ok()) {
    s_.CallFailed(addr, st, true);
    return false;
  }
  // An object that is gone already counts as destroyed: an interrupted
  // destroy can run again.
  const bool gone = !resp.error().empty() &&
                    resp.error_detail().code() == static_cast<int>(absl::StatusCode::kNotFound);
  if (!resp.error().empty() && !gone) {
    report_.Fail(addr, resp.error(), resp.error_detail().hint());  // the prior state stays
    return false;
  }
  store_.Remove(addr, [&report = report_, &p = p_, addr, started, gone] {
    report.Destroyed();
    p.Out(addr + (gone ? ": already gone; counted as destroyed"
                       : ": Destruction complete after " + seconds(started)));
  });
  return true;
}

void Applier::finish(bool ok, bool awaited, const NodeDone& done) {
  // What waits for this change starts after its "complete" line, so a
  // dependent's "Creating..." never precedes it.
  if (ok && awaited) return store_.WhenWritten([done] { done(true); });
  done(ok);
}

bool Applier::destroyInOrder(const std::vector<std::string>& addrs) {
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < addrs.size(); ++i) pos[addrs[i]] = i;
  Deps deps(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::optional<StateResource> r = store_.Get(addrs[i]);
    if (!r) continue;
    for (const auto& d : r->dependencies) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != i) deps[i].push_back(it->second);
    }
  }
  // Dependents go first: one that depends on another delete is awaited.
  std::vector<char> awaited(addrs.size(), 0);
  for (size_t i = 0; i < addrs.size(); ++i) awaited[i] = !deps[i].empty();
  if (absl::Status cycle = TopoOrder(deps, addrs).status(); !cycle.ok()) {
    report_.Error("cannot destroy: the state records a " + std::string(cycle.message()));
    return false;
  }
  std::atomic<bool> allGone{true};
  RunGraph(
      Reverse(deps), pace(),
      [&](size_t i, const NodeDone& done) {
        const bool gone = report_.MayStart(addrs[i]) && applyDelete(addrs[i]);
        if (!gone) allGone = false;
        finish(gone, awaited[i], done);
      },
      [&](size_t node, size_t failedNode) {
        allGone = false;
        report_.Skipped(addrs[node], addrs[failedNode]);
      });
  return allGone;
}

bool Applier::Apply(const Plan& plan) {
  report_.StartApplying();
  bool ok = true;
  if (!plan.destroying) {
    // Objects a replacement destroys go first, those that depend on others
    // before them; their "Destruction complete" lines come before any
    // "Creating...".
    std::vector<std::string> replaced;
    for (const PlannedChange& c : plan.configured) {
      if (c.action == PlannedChange::Replace && store_.Get(c.address))
        replaced.push_back(c.address);
    }
    // A replacement whose object is still there fails in applyConfig; the
    // run fails with it.
    if (!replaced.empty()) {
      ok = destroyInOrder(replaced);
      store_.Sync();
    }
    const size_t n = plan.configured.size();
    Deps deps(n);
    std::vector<char> awaited(n, 0);
    for (size_t i = 0; i < n; ++i) {
      for (const auto& d : plan.configured[i].dependencies) {
        deps[i].push_back(cfg_.index.at(d));
        awaited[deps[i].back()] = 1;
      }
    }
    RunGraph(
        deps, pace(),
        [&](size_t i, const NodeDone& done) {
          const PlannedChange& c = plan.configured[i];
          // Only planned operations can be left unattempted.
          const bool ok = (!c.Changes() || report_.MayStart(c.address)) && applyConfig(c);
          finish(ok, awaited[i], done);
        },
        [&](size_t node, size_t failedNode) {
          report_.Skipped(plan.configured[node].address, plan.configured[failedNode].address,
                          plan.configured[node].Changes());
        });
  }
  std::vector<std::string> deletes;
  for (const PlannedChange& c : plan.deletes) deletes.push_back(c.address);
  ok = destroyInOrder(deletes) && ok;
  return ok && !report_.Failed();
}

}  // namespace host
