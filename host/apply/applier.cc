#include "host/apply/applier.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>

#include "host/base/terminal_text.h"
#include "host/plan/resolve.h"
#include "host/run/call_failure.h"
#include "host/run/graph.h"
#include "host/session/answered_error.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

using Clock = std::chrono::steady_clock;

// An event's {"address", "action"}, set member by member: a nested
// initializer list would build and copy a tree for each pair.
Json changeFields(const std::string& address, const char* action) {
  Json fields = Json::object();
  fields["address"] = address;
  fields["action"] = action;
  return fields;
}

// Since start, for an event.
double elapsedSeconds(Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return std::round(s * 1000) / 1000;  // to the millisecond
}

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

StateResource Applier::decoded(const ResourceConfig& rc, const PlannedChange& c,
                               const std::string& id, const pb::AttributeValues& values) const {
  StateResource r = s_.DecodeState(rc.type, rc.name, rc.dependencies, id, values);
  std::set<std::string> hidden(r.sensitive.begin(), r.sensitive.end());
  hidden.insert(c.sensitive.begin(), c.sensitive.end());
  r.sensitive.assign(hidden.begin(), hidden.end());
  return r;
}

void Applier::recordRefresh(const RefreshFindings& found) {
  for (const auto& r : found.record) store_.Put(*r);
  for (const RefreshFindings::Gone& g : found.forget) {
    if (!g.countsAsDestroyed) {
      store_.Remove(g.address);
      continue;
    }
    // Runs on the store's writer thread, maybe after the applier is gone.
    store_.Remove(g.address, [&report = report_, &p = p_, addr = g.address] {
      report.Destroyed();
      p.Out(addr + ": already gone; counted as destroyed");
    });
  }
}

void Applier::restate(const PlannedChange& c) {
  if (!c.prior) return;
  std::set<std::string> sensitive(c.prior->sensitive.begin(), c.prior->sensitive.end());
  sensitive.insert(c.sensitive.begin(), c.sensitive.end());
  const std::vector<std::string> merged(sensitive.begin(), sensitive.end());
  if (c.prior->dependencies == c.dependencies && c.prior->sensitive == merged) return;
  StateResource r = *c.prior;
  r.dependencies = c.dependencies;
  r.sensitive = merged;
  store_.Put(std::move(r));
}

Lookup Applier::lookupIn(const Plan& plan) const {
  return [this, &plan](const Reference& ref) -> std::optional<Json> {
    std::optional<StateResource> dep;
    {
      common::MutexLock lock(&mu_);
      auto it = applied_.find(ref.address());
      if (it != applied_.end()) dep = it->second;
    }
    const StateResource* r = dep ? &*dep : nullptr;
    if (!r) r = plan.configured[cfg_.index.at(ref.address())].prior.get();
    if (!r) return Json();
    if (ref.attr == "id") return Json(r->id);
    auto it = r->attributes.find(ref.attr);
    return it == r->attributes.end() ? Json() : *it;
  };
}

void Applier::keepApplied(const ResourceConfig& rc, const StateResource& r) {
  if (!rc.referenced) return;
  common::MutexLock lock(&mu_);
  applied_[rc.address] = r;
}

std::optional<Applier::Request> Applier::requestFor(const Plan& plan, const PlannedChange& c,
                                                    const ResourceConfig& rc) {
  Request r;
  // A replacement is created anew.
  r.prior = c.action == PlannedChange::Update ? c.prior.get() : nullptr;
  r.action = c.action == PlannedChange::Update ? pb::UPDATE : pb::CREATE;
  if (!r.planned.ParseFromString(c.plannedRaw)) {
    report_.Fail(rc.address, "the plan of it cannot be read back");
    return std::nullopt;
  }
  if (!c.configUnknown) return r;
  // The references are known now: validate and plan with the real values.
  std::vector<std::string> unknown;
  Json values = ResolveConfig(rc, lookupIn(plan), &unknown);
  pb::PlanResourceChangeResponse resp;
  if (absl::Status err = s_.ValidateAndPlan(rc.type, r.prior, values, &resp); !err.ok()) {
    ReportFailure(report_, rc.address, err);
    return std::nullopt;
  }
  r.action = resp.action();
  r.planned = std::move(*resp.mutable_planned());
  return r;
}

bool Applier::applyConfig(const Plan& plan, const PlannedChange& c, bool priorGone) {
  if (c.action == PlannedChange::ReadOnly) return true;  // not in this run
  if (c.action == PlannedChange::NoOp) {
    restate(c);
    return true;
  }
  // An object a replacement destroys that is still there could not be
  // destroyed; that was reported.
  if (c.action == PlannedChange::Replace && !priorGone) return false;
  const ResourceConfig& rc = cfg_.resources[static_cast<size_t>(c.configIndex)];
  std::optional<Request> request = requestFor(plan, c, rc);
  if (!request) return false;
  if (request->action == pb::NOOP) return true;
  return send(c, rc, *std::move(request));
}

bool Applier::send(const PlannedChange& c, const ResourceConfig& rc, Request r) {
  const bool creating = r.action == pb::CREATE;
  if (creating) {
    // On disk before the create goes out, so that a run that dies before
    // its outcome is recorded leaves the create named; it has no id yet.
    if (!store_.Intend(decoded(rc, c, "", r.planned)).ok()) {
      report_.NotDone(rc.address, kStateUnwritable, true);
      return false;
    }
  }
  const char* action = creating ? "create" : "update";
  p_.Event(RunEvent{kEventStart, changeFields(rc.address, action),
                    rc.address + (creating ? ": Creating..." : ": Modifying...")});
  const auto started = Clock::now();
  auto op = progress_.Track(rc.address, creating ? "creating" : "modifying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(rc.type);
  req.set_action(r.action);
  if (r.prior) s_.EncodeState(*r.prior, req.mutable_prior());
  *req.mutable_planned() = std::move(r.planned);
  grpc::Status st = s_.calls().Apply(req, &resp);
  if (!st.ok()) {
    ReportFailure(report_, rc.address, s_.Failure(st), true, creating ? "create" : "update");
    return false;
  }
  const std::string& id = resp.new_state().id();
  if (!resp.error().empty()) {
    keepLeftOver(c, rc, creating, resp.new_state());
    if (creating && id.empty() && madeNothing(resp.error_detail().code())) {
      store_.Settle(rc.address);
    }
    report_.Fail(AnsweredError(rc.address, creating ? "create" : "update", resp.error(),
                               resp.error_detail()));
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
  RunEvent complete{kEventComplete, changeFields(rc.address, action), ""};
  complete.fields["id"] = id;
  // The callback runs on the store's writer thread, maybe after this
  // applier is gone: it holds what outlives the store.
  StateResource made = decoded(rc, c, id, resp.new_state().attributes());
  keepApplied(rc, made);
  store_.Put(std::move(made),
             [&report = report_, &p = p_, started, creating, done = std::move(done),
              tail = std::move(tail), complete = std::move(complete)]() mutable {
               creating ? report.Added() : report.Changed();
               complete.fields["elapsed_seconds"] = elapsedSeconds(started);
               complete.text = done + seconds(started) + tail;
               p.Event(complete);
             });
  return true;
}

void Applier::keepLeftOver(const PlannedChange& c, const ResourceConfig& rc, bool creating,
                           const pb::ResourceState& state) {
  // Whatever exists is kept, also when the call failed halfway, and is on
  // disk before the failure is reported. Rare: the worker waits here, so
  // the error precedes the dependents' "not attempted" lines.
  if (state.id().empty()) return;
  StateResource left = decoded(rc, c, state.id(), state.attributes());
  // A half-made object is replaced by the next apply; a failed update
  // leaves an object that was whole before.
  left.tainted = creating;
  store_.Put(std::move(left));
  store_.Sync();
}

bool Applier::applyDelete(const PlannedChange& c) {
  const StateResource* prior = c.prior.get();
  if (!prior) return true;
  const std::string& addr = c.address;
  p_.Event(RunEvent{kEventStart, changeFields(addr, "delete"), addr + ": Destroying..."});
  const auto started = Clock::now();
  auto op = progress_.Track(addr, "destroying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(prior->type);
  req.set_action(pb::DELETE);
  s_.EncodeState(*prior, req.mutable_prior());
  grpc::Status st = s_.calls().Apply(req, &resp);
  if (!st.ok()) {
    ReportFailure(report_, addr, s_.Failure(st), true, "destroy");
    return false;
  }
  // An object that is gone already counts as destroyed: an interrupted
  // destroy can run again.
  const bool gone = !resp.error().empty() &&
                    resp.error_detail().code() == static_cast<int>(absl::StatusCode::kNotFound);
  if (!resp.error().empty() && !gone) {
    // The prior state stays.
    report_.Fail(AnsweredError(addr, "destroy", resp.error(), resp.error_detail()));
    return false;
  }
  // Said at once, so that nobody takes the object for gone.
  const std::string kept =
      s_.DeleteKeepsObject(prior->type) ? "; forgotten; it stays on the appliance" : "";
  store_.Remove(addr, [&report = report_, &p = p_, addr, started, gone, kept] {
    report.Destroyed();
    Json fields = changeFields(addr, "delete");
    if (gone) fields["already_gone"] = true;
    if (!kept.empty()) fields["forgotten"] = true;
    fields["elapsed_seconds"] = elapsedSeconds(started);
    p.Event(RunEvent{kEventComplete, std::move(fields),
                     addr + (gone ? ": already gone; counted as destroyed"
                                  : ": Destruction complete after " + seconds(started) + kept)});
  });
  return true;
}

void Applier::finish(bool ok, bool awaited, const NodeDone& done) {
  // What waits for this change starts after its "complete" line, so a
  // dependent's "Creating..." never precedes it.
  if (ok && awaited) return store_.WhenWritten([done] { done(true); });
  done(ok);
}

std::vector<char> Applier::destroyInOrder(const std::vector<const PlannedChange*>& changes) {
  const size_t n = changes.size();
  std::vector<std::string> addrs;
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < n; ++i) {
    addrs.push_back(changes[i]->address);
    pos[addrs[i]] = i;
  }
  Deps deps(n);
  for (size_t i = 0; i < n; ++i) {
    if (!changes[i]->prior) continue;
    for (const auto& d : changes[i]->prior->dependencies) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != i) deps[i].push_back(it->second);
    }
  }
  std::vector<char> gone(n, 0);
  // Dependents go first: one that depends on another delete is awaited.
  std::vector<char> awaited(n, 0);
  for (size_t i = 0; i < n; ++i) awaited[i] = !deps[i].empty();
  if (absl::Status cycle = TopoOrder(deps, addrs).status(); !cycle.ok()) {
    report_.Error("cannot destroy: the state records a " + std::string(cycle.message()));
    return gone;
  }
  RunGraph(
      Reverse(deps), pace(),
      [&](size_t i, const NodeDone& done) {
        gone[i] = report_.MayStart(addrs[i]) && applyDelete(*changes[i]);
        finish(gone[i], awaited[i], done);
      },
      [&](size_t node, size_t failedNode) { report_.Skipped(addrs[node], addrs[failedNode]); });
  return gone;
}

bool Applier::Apply(const Plan& plan) {
  report_.StartApplying();
  bool ok = true;
  recordRefresh(plan.refresh);
  std::set<std::string> replacedGone;
  if (!plan.destroying) {
    // Objects a replacement destroys go first, those that depend on others
    // before them; their "Destruction complete" lines come before any
    // "Creating...".
    std::vector<const PlannedChange*> replaced;
    for (const PlannedChange& c : plan.configured) {
      if (c.action == PlannedChange::Replace && c.prior) replaced.push_back(&c);
    }
    // A replacement whose object is still there fails in applyConfig; the
    // run fails with it.
    if (!replaced.empty()) {
      const std::vector<char> gone = destroyInOrder(replaced);
      for (size_t i = 0; i < replaced.size(); ++i) {
        if (gone[i]) {
          replacedGone.insert(replaced[i]->address);
        } else {
          ok = false;
        }
      }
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
          const bool applied = (!c.Changes() || report_.MayStart(c.address)) &&
                               applyConfig(plan, c, replacedGone.count(c.address) != 0);
          finish(applied, awaited[i], done);
        },
        [&](size_t node, size_t failedNode) {
          report_.Skipped(plan.configured[node].address, plan.configured[failedNode].address,
                          plan.configured[node].Changes());
        });
  }
  std::vector<const PlannedChange*> deletes;
  for (const PlannedChange& c : plan.deletes) deletes.push_back(&c);
  for (const char gone : destroyInOrder(deletes)) ok = ok && gone;
  return ok && !report_.Failed();
}

}  // namespace host
