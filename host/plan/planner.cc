#include "host/plan/planner.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "common/mutex.h"
#include "host/base/address_hint.h"
#include "host/base/cores.h"
#include "host/base/natural_order.h"
#include "host/base/suggest.h"
#include "host/base/terminal_text.h"
#include "host/plan/resolve.h"
#include "host/plan/schema_check.h"
#include "host/run/call_failure.h"
#include "host/run/graph.h"
#include "host/session/answered_error.h"
#include "plan_graph.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

// What a replacement changes: what is known only after apply, and each
// value the new object is planned with that the old one does not hold. A
// replacement forced by attributes also keeps what the update found
// changed (so a value left out of the configuration shows too).
std::vector<std::string> replacementChanges(const PlannedChange& c,
                                            const std::set<std::string>& forcing,
                                            bool keepUpdates) {
  std::set<std::string> names(c.unknown.begin(), c.unknown.end());
  names.insert(forcing.begin(), forcing.end());
  if (keepUpdates) names.insert(c.changed.begin(), c.changed.end());
  for (const auto& [name, is] : c.after.items()) {
    if (is.is_null()) continue;
    auto was = c.before.find(name);
    if (was == c.before.end() || *was != is) names.insert(name);
  }
  return {names.begin(), names.end()};
}

}  // namespace

bool Planner::CheckSchemas(const std::map<std::string, StateResource>& state) {
  bool ok = true;
  for (const ResourceConfig& rc : cfg_.resources) {
    if (!s_.Knows(rc.type)) {
      report_.Fail(rc.address,
                   "unknown resource type \"" + rc.type + "\"" + DidYouMean(rc.type, s_.Types()));
      ok = false;
      continue;
    }
    for (const auto& [name, value] : rc.attributes) {
      for (const auto& part : value.parts) {
        if (!part.ref || part.ref->attr == "id") continue;
        const auto& target = cfg_.resources[cfg_.index.at(part.ref->address())];
        if (s_.Knows(target.type) && !s_.SchemaOf(target.type).count(part.ref->attr)) {
          std::vector<std::string> known{"id"};
          for (const auto& [k, info] : s_.SchemaOf(target.type)) known.push_back(k);
          std::sort(known.begin() + 1, known.end());
          report_.Fail(ConfigSpot{rc.address, "", name},
                       "attribute \"" + name + "\" refers to unknown attribute " +
                           part.ref->address() + "." + part.ref->attr +
                           DidYouMean(part.ref->attr, known));
          ok = false;
        }
      }
    }
  }
  for (const auto& [addr, r] : state) {
    if (!s_.Knows(r.type)) {
      report_.Fail(addr, "the state holds a resource of type \"" + r.type +
                             "\", which the plugin does not offer");
      ok = false;
    }
  }
  return ok;
}

// One resource's read, into its slot.
struct Planner::Read {
  // r is the caller's state entry, which stays put while the plan is made.
  explicit Read(const StateResource& r) : recorded(&r) {}
  const StateResource* recorded;
  // After a successful read that found the resource changed: none when it
  // is gone or unchanged (same). Shared with the plan, which carries it.
  std::shared_ptr<const StateResource> fresh;  // a pointer: most reads find none
  bool ok = false;
  bool same = false;  // found as recorded: no copy is kept
  bool gone = false;  // answered NotFound
  std::string goneText;
  // What the plan sees: the refreshed resource, or none.
  const StateResource* current() const {
    if (!ok || same) return recorded;
    return fresh ? &*fresh : nullptr;
  }
};

bool Planner::readOne(Read* r) {
  const StateResource& rec = *r->recorded;
  if (!opt_.refresh) {  // the state as recorded
    r->same = true;
    r->ok = true;
    return true;
  }
  if (!report_.MayStart(rec.address())) return false;
  note_(rec.address() + ": Refreshing state... [id=" + ShowText(rec.id) + "]");
  auto op = progress_.Track(rec.address(), "reading");
  pb::ReadResourceRequest req;
  pb::ReadResourceResponse resp;
  req.set_type_name(rec.type);
  s_.EncodeState(rec, req.mutable_current());
  grpc::Status st = s_.calls().Read(req, &resp);
  if (!st.ok()) {
    ReportFailure(report_, rec.address(), s_.Failure(st));
    return false;
  }
  if (!resp.error().empty()) {
    if (resp.error_detail().code() != static_cast<int>(absl::StatusCode::kNotFound)) {
      report_.Fail(AnsweredError(rec.address(), "read", resp.error(), resp.error_detail()));
      return false;
    }
    r->gone = true;  // fresh stays empty: it leaves the state
    r->goneText = resp.error();
  } else if (!resp.new_state().id().empty()) {
    StateResource n = s_.DecodeState(rec.type, rec.name, rec.dependencies, resp.new_state().id(),
                                     resp.new_state().attributes());
    n.tainted = rec.tainted;
    // Hidden because of a reference: the schema does not say so.
    std::set<std::string> hidden(n.sensitive.begin(), n.sensitive.end());
    hidden.insert(rec.sensitive.begin(), rec.sensitive.end());
    n.sensitive.assign(hidden.begin(), hidden.end());
    // Unchanged resources cost no state write and no second copy.
    r->same = n.id == rec.id && n.attributes == rec.attributes && n.sensitive == rec.sensitive;
    if (!r->same) r->fresh = std::make_shared<const StateResource>(std::move(n));
  }
  r->ok = true;
  return true;
}

RefreshFindings Planner::findings(const std::vector<Read>& reads) {
  RefreshFindings out;
  for (const Read& r : reads) {
    if (!r.ok || !opt_.refresh || r.same) continue;
    if (r.fresh) {
      out.record.push_back(r.fresh);
      continue;
    }
    // Gone outside of this host: it leaves the state, and the plan creates
    // it again (a destroy has nothing left to do for it).
    const std::string addr = r.recorded->address();
    out.forget.push_back({addr, r.gone && opt_.destroying});
    if (r.gone && !opt_.destroying) {
      report_.Warning(addr + ": " + ShowMessage(r.goneText) +
                      "; the object is gone, so it leaves the state and is planned anew");
    }
  }
  return out;
}

// The state's resources to read, what others depend on first (their plans
// can then start while the rest is read); by address where the recorded
// dependencies do not order them.
std::vector<Planner::Read> Planner::readsOf(const std::map<std::string, StateResource>& state) {
  std::vector<const StateResource*> byAddress;
  std::vector<std::string> names;  // for TopoOrder's cycle report, unused here
  std::unordered_map<std::string, size_t> pos;
  for (const auto& [addr, r] : state) {
    pos[addr] = byAddress.size();
    byAddress.push_back(&r);
    names.push_back(addr);
  }
  Deps deps(byAddress.size());
  for (size_t i = 0; i < byAddress.size(); ++i) {
    for (const auto& d : byAddress[i]->dependencies) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != i) deps[i].push_back(it->second);
    }
  }
  absl::StatusOr<std::vector<size_t>> order = TopoOrder(deps, names);
  std::vector<Read> reads;
  reads.reserve(byAddress.size());
  for (size_t i = 0; i < byAddress.size(); ++i) {
    reads.emplace_back(*byAddress[order.ok() ? (*order)[i] : i]);
  }
  return reads;
}

std::optional<RefreshFindings> Planner::Refresh(const std::map<std::string, StateResource>& state) {
  std::vector<Read> reads = readsOf(state);
  RunGraph(
      Deps(reads.size()), opt_.parallelism, [&](size_t i) { return readOne(&reads[i]); },
      [](size_t, size_t) {});
  RefreshFindings found = findings(reads);
  for (const Read& r : reads) {
    if (!r.ok) return std::nullopt;
  }
  return found;
}

bool Planner::planConfig(size_t i, const View& state, Plan* plan) {
  const ResourceConfig& rc = cfg_.resources[i];
  PlannedChange& entry = plan->configured[i];
  const StateResource* prior = state(rc.address);
  // A replaced object takes what it holds with it on the appliance (a
  // network its addresses): what refers to it is replaced too, so that the
  // state never names an object that went with it.
  std::string reason, dependency;
  std::set<std::string> forcing;
  if (prior && prior->tainted) {
    reason = kReplaceTainted;
  } else if (prior && opt_.replace.count(rc.address)) {
    reason = kReplaceRequested;
  } else if (prior) {
    for (const auto& d : rc.dependencies) {
      if (rc.orderOnly.count(d)) continue;  // depends_on orders, it does not take along
      if (plan->configured[cfg_.index.at(d)].action == PlannedChange::Replace) {
        reason = kReplaceDependency;
        dependency = d;
        break;
      }
    }
  }
  const PlannedChange blank = entry;
  // A replacement is planned as a new object; the old one goes first at
  // apply.
  if (!planOnce(rc, reason.empty() ? prior : nullptr, state, *plan, &entry)) return false;
  if (reason.empty() && entry.action == PlannedChange::Update) {
    const SchemaInfo& schema = s_.SchemaOf(rc.type);
    for (const auto& name : entry.changed) {
      auto it = schema.find(name);
      if (it != schema.end() && it->second.requiresReplace) forcing.insert(name);
    }
    if (!forcing.empty()) {
      // The update cannot make this change: a delete and a create can.
      reason = kReplaceAttribute;
      const std::vector<std::string> changed = entry.changed;
      entry = blank;
      if (!planOnce(rc, nullptr, state, *plan, &entry)) return false;
      entry.changed = changed;
    }
  }
  if (!reason.empty()) {
    if (std::string why = s_.CannotReplaceReason(rc.type); !why.empty()) {
      report_.Fail(rc.address, "the plan needs to replace it, which cannot be done: " + why);
      return false;
    }
    entry.action = PlannedChange::Replace;
    entry.before = prior->attributes;
    entry.changed = replacementChanges(entry, forcing, reason == kReplaceAttribute);
    entry.replacement = std::make_shared<const Replacement>(
        Replacement{std::move(reason), std::move(forcing), std::move(dependency)});
  }
  entry.sensitive.insert(sensitiveByReference_[i].begin(), sensitiveByReference_[i].end());
  return true;
}

bool Planner::planOnce(const ResourceConfig& rc, const StateResource* prior, const View& state,
                       const Plan& plan, PlannedChange* entry) {
  // Planning runs dependencies first: what a reference names is planned.
  Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
    const PlannedChange& dep = plan.configured[cfg_.index.at(ref.address())];
    if (ref.attr == "id") {
      if (dep.action == PlannedChange::Create || dep.action == PlannedChange::Replace) {
        return std::nullopt;
      }
      const StateResource* r = state(ref.address());
      return r ? std::optional<Json>(Json(r->id)) : std::nullopt;
    }
    if (dep.unknown.count(ref.attr)) return std::nullopt;
    auto it = dep.after.find(ref.attr);
    return it == dep.after.end() ? Json() : *it;
  };
  std::vector<std::string> unknown;
  Json values = ResolveConfig(rc, lookup, &unknown, &entry->unknownBecause);
  KeepIgnoredChanges(rc, prior, &values, &unknown);
  for (const auto& name : rc.ignoreChanges) {
    if (prior) entry->unknownBecause.erase(name);
  }
  if (!unknown.empty()) {
    if (!planPending(rc, prior, values, unknown, entry)) return false;
    if (prior) entry->before = prior->attributes;
    return true;
  }
  pb::PlanResourceChangeResponse resp;
  if (absl::Status err = s_.ValidateAndPlan(rc.type, prior, values, &resp); !err.ok()) {
    ReportFailure(report_, rc.address, err);
    return false;
  }
  if (resp.action() != pb::NOOP && resp.action() != pb::CREATE && resp.action() != pb::UPDATE) {
    report_.Fail(rc.address, "the plugin planned an unexpected action for a configured resource");
    return false;
  }
  entry->action = resp.action() == pb::CREATE   ? PlannedChange::Create
                  : resp.action() == pb::UPDATE ? PlannedChange::Update
                                                : PlannedChange::NoOp;
  entry->unknown.insert(resp.planned().unknown().begin(), resp.planned().unknown().end());
  entry->changed.assign(resp.changed().begin(), resp.changed().end());
  // Nothing to apply or show: the values are kept only for what refers to them.
  if (entry->action == PlannedChange::NoOp && !rc.referenced) return true;
  entry->after = DecodeValues(s_.version(), s_.SchemaOf(rc.type), resp.planned());
  if (entry->action == PlannedChange::NoOp) return true;
  resp.planned().SerializeToString(&entry->plannedRaw);
  if (prior) entry->before = prior->attributes;
  return true;
}

bool Planner::planPending(const ResourceConfig& rc, const StateResource* prior, const Json& values,
                          const std::vector<std::string>& unknown, PlannedChange* entry) {
  // Some values depend on resources that do not exist yet. The plugin sees
  // this resource once they are known, at apply time; until then the plan
  // is the host's own: everything not yet known counts as changed. The
  // schema is checked now, so that a mistake stops the run before anything
  // is created.
  const SchemaInfo& schema = s_.SchemaOf(rc.type);
  const std::vector<ConfigError> errors = CheckConfig(schema, values, unknown);
  for (const auto& e : errors) report_.Fail(ConfigSpot{rc.address, "", e.attribute}, e.message);
  if (!errors.empty()) return false;
  entry->configUnknown = true;
  entry->action = prior ? PlannedChange::Update : PlannedChange::Create;
  entry->after = prior ? prior->attributes : Json::object();
  for (const auto& [name, v] : values.items()) {
    Json typed = Normalize(schema, name, v);
    auto old = entry->after.find(name);
    if (prior && (old == entry->after.end() || *old != typed)) entry->changed.push_back(name);
    entry->after[name] = typed;
  }
  for (const auto& name : unknown) {
    entry->unknown.insert(name);
    entry->changed.push_back(name);
  }
  // What a new resource's configuration leaves out: a fixed default is
  // known now; computed values and what the plugin takes from its
  // environment are known only after apply, and dependents wait for them;
  // anything else stays unset.
  if (!prior) {
    for (const auto& [name, info] : schema) {
      if (values.contains(name)) continue;
      if (info.computed || (!info.hasDefault && !info.envVar.empty())) {
        entry->unknown.insert(name);
      } else if (info.hasDefault) {
        entry->after[name] = Normalize(schema, name, Json(info.defaultText));
      }
    }
  }
  return true;
}

bool Planner::planDelete(const StateResource& r) {
  pb::PlanResourceChangeRequest req;
  pb::PlanResourceChangeResponse resp;
  req.set_type_name(r.type);
  s_.EncodeState(r, req.mutable_prior());
  grpc::Status st = s_.calls().Plan(req, &resp);
  if (!st.ok()) {
    ReportFailure(report_, r.address(), s_.Failure(st));
    return false;
  }
  for (const auto& e : resp.errors()) report_.Fail(r.address(), e);
  return resp.errors().empty();
}

// The plan's calls only compute in the plugin and never reach the
// appliance. Besides the --parallelism reads, enough of them are in flight
// that each wake-up of the host or the plugin finds several to carry (gRPC
// then writes and reads them together), and at least one per usable core.
constexpr int kQuickCallsInFlight = 16;
int Planner::planThreads() const {
  return opt_.parallelism + std::max(kQuickCallsInFlight, UsableCores());
}

// What one walk of the plan graph works on: the reads and where each
// address's read is.
struct Planner::Walk {
  explicit Walk(std::vector<Read> r) : reads(std::move(r)) {
    for (size_t i = 0; i < reads.size(); ++i) slot[reads[i].recorded->address()] = i;
  }
  const StateResource* current(const std::string& addr) const {
    auto it = slot.find(addr);
    return it == slot.end() ? nullptr : reads[it->second].current();
  }
  std::vector<Read> reads;
  std::unordered_map<std::string, size_t> slot;
  std::vector<char> deleting;  // by read: the run destroys it
};

std::optional<TargetSelection> Planner::selection(
    const std::map<std::string, StateResource>& state) {
  absl::StatusOr<TargetSelection> sel = SelectTargets(opt_.targets, cfg_, state, opt_.destroying);
  if (!sel.ok()) {
    report_.Error(std::string(sel.status().message()));
    return std::nullopt;
  }
  for (const auto& addr : opt_.replace) {
    if (!cfg_.index.count(addr) || !state.count(addr)) {
      report_.Error("--replace " + addr + ": " +
                    (cfg_.index.count(addr) ? "the state holds no such resource yet, so there is "
                                              "nothing to replace"
                                            : "the configuration holds no such resource" +
                                                  AddressHint(addr, KnownAddresses(cfg_, state))));
    }
  }
  if (report_.Failed()) return std::nullopt;
  return *std::move(sel);
}

Plan Planner::startPlan() const {
  Plan plan;
  plan.destroying = opt_.destroying;
  // A destroy plans no configured resource.
  if (opt_.destroying) return plan;
  plan.configured.resize(cfg_.resources.size());
  for (size_t i = 0; i < plan.configured.size(); ++i) {
    PlannedChange& c = plan.configured[i];
    const ResourceConfig& rc = cfg_.resources[i];
    c.address = rc.address;
    c.configIndex = static_cast<int>(i);
    c.dependencies = rc.dependencies;
    c.action = PlannedChange::ReadOnly;  // until planned
    if (s_.Knows(rc.type)) {
      for (const auto& name : s_.SensitiveOf(rc.type)) c.sensitive.insert(name);
    }
  }
  return plan;
}

PlanGraph Planner::graphOf(const Walk& walk) const {
  const size_t configured = opt_.destroying ? 0 : cfg_.resources.size();
  PlanGraph graph(walk.reads.size(), configured);
  for (size_t i = 0; i < configured; ++i) {
    auto own = walk.slot.find(cfg_.resources[i].address);
    if (own != walk.slot.end()) graph.Wait(graph.ConfiguredNode(i), graph.ReadNode(own->second));
    for (const auto& d : cfg_.resources[i].dependencies) {
      graph.Wait(graph.ConfiguredNode(i), graph.ConfiguredNode(cfg_.index.at(d)));
    }
  }
  for (size_t r = 0; r < walk.reads.size(); ++r) {
    graph.Wait(graph.DeleteNode(r), graph.ReadNode(r));
  }
  return graph;
}

bool Planner::planNode(size_t node, const PlanGraph& graph, const TargetSelection& targets,
                       Walk* walk, Plan* plan) {
  const PlanGraph::Node n = graph.At(node);
  switch (n.kind) {
    case PlanGraph::Kind::kRead:
      return readOne(&walk->reads[n.index]);
    case PlanGraph::Kind::kConfigured: {
      if (!targets.config[n.index]) return true;
      const View view = [walk](const std::string& addr) { return walk->current(addr); };
      return report_.MayStart(cfg_.resources[n.index].address) && planConfig(n.index, view, plan);
    }
    case PlanGraph::Kind::kDelete: {
      const StateResource* r = walk->reads[n.index].current();
      if (!walk->deleting[n.index] || !r) return true;
      return report_.MayStart(r->address()) && planDelete(*r);
    }
  }
  return false;
}

void Planner::checkLeftOut(const TargetSelection& targets, const Walk& walk, const Plan& plan) {
  // The state would keep naming an object the appliance deleted with the
  // replaced one.
  for (size_t i = 0; i < plan.configured.size() && !report_.Failed(); ++i) {
    if (targets.config[i] || !walk.current(cfg_.resources[i].address)) continue;
    for (const auto& d : cfg_.resources[i].dependencies) {
      if (cfg_.resources[i].orderOnly.count(d)) continue;
      if (plan.configured[cfg_.index.at(d)].action != PlannedChange::Replace) continue;
      report_.Fail(cfg_.resources[i].address,
                   "it would go with " + d + ", which is replaced; target it too");
      break;
    }
  }
}

void Planner::checkPreventDestroy(const Plan& plan) {
  auto refuse = [&](const PlannedChange& c, const char* what) {
    auto it = cfg_.index.find(c.address);
    if (it == cfg_.index.end() || !cfg_.resources[it->second].preventDestroy) return;
    report_.Fail(c.address, std::string("lifecycle.prevent_destroy is set, so no plan may ") +
                                what +
                                " it; remove prevent_destroy from its lifecycle first if that is "
                                "meant");
  };
  for (const PlannedChange& c : plan.configured) {
    if (c.action == PlannedChange::Replace) refuse(c, "replace");
  }
  for (const PlannedChange& c : plan.deletes) refuse(c, "destroy");
}

void Planner::addDeletes(const Walk& walk, Plan* plan) const {
  std::vector<std::string> deletes;
  for (size_t r = 0; r < walk.reads.size(); ++r) {
    if (walk.deleting[r] && walk.reads[r].current())
      deletes.push_back(walk.reads[r].recorded->address());
  }
  plan->deletes.reserve(deletes.size());
  for (const auto& addr : NaturalSorted(std::move(deletes))) {
    PlannedChange c;
    c.address = addr;
    c.action = PlannedChange::Delete;
    c.dependencies = walk.current(addr)->dependencies;
    plan->deletes.push_back(std::move(c));
  }
}

namespace {

// Whether the state must learn a NoOp's dependencies or sensitive
// attributes.
bool restates(const StateResource& prior, const PlannedChange& c) {
  if (prior.dependencies != c.dependencies) return true;
  for (const auto& name : c.sensitive) {
    if (std::find(prior.sensitive.begin(), prior.sensitive.end(), name) == prior.sensitive.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

void Planner::attachPriors(const Walk& walk, std::map<std::string, StateResource>* state,
                           Plan* plan) const {
  // A read found changed is shared with the refresh's findings; an
  // unchanged entry is moved from the state, which is done with. No address
  // is both configured and deleted, so each is taken once.
  auto share = [&](const std::string& addr) -> std::shared_ptr<const StateResource> {
    const Read& r = walk.reads[walk.slot.at(addr)];
    if (r.fresh) return r.fresh;
    return std::make_shared<const StateResource>(std::move(state->at(addr)));
  };
  for (PlannedChange& c : plan->configured) {
    const StateResource* prior = walk.current(c.address);
    if (!prior) continue;
    const bool needed =
        c.action == PlannedChange::Update || c.action == PlannedChange::Replace ||
        (c.action == PlannedChange::NoOp &&
         (cfg_.resources[static_cast<size_t>(c.configIndex)].referenced || restates(*prior, c)));
    if (needed) c.prior = share(c.address);
  }
  for (PlannedChange& c : plan->deletes) c.prior = share(c.address);
}

std::optional<Plan> Planner::RefreshAndPlan(std::map<std::string, StateResource> state) {
  std::optional<TargetSelection> targets = selection(state);
  if (!targets) return std::nullopt;
  sensitiveByReference_ =
      SensitiveByReference(cfg_, [this](const std::string& type, const std::string& attr) {
        return s_.IsSensitive(type, attr);
      });
  Plan plan = startPlan();
  Walk walk(readsOf(state));
  walk.deleting.resize(walk.reads.size());
  for (size_t r = 0; r < walk.reads.size(); ++r) {
    const std::string addr = walk.reads[r].recorded->address();
    walk.deleting[r] = (opt_.destroying || !cfg_.index.count(addr)) && targets->MayDestroy(addr);
  }
  {
    const PlanGraph graph = graphOf(walk);
    // The reads reach the appliance, at most --parallelism at once; the
    // plan calls only compute in the plugin, on threads of their own.
    const GraphPace pace{
        planThreads(),
        [&](size_t node) { return opt_.refresh && graph.At(node).kind == PlanGraph::Kind::kRead; },
        opt_.parallelism};
    auto name = [&](size_t node) {
      const PlanGraph::Node n = graph.At(node);
      return n.kind == PlanGraph::Kind::kConfigured ? cfg_.resources[n.index].address
                                                    : walk.reads[n.index].recorded->address();
    };
    RunGraph(
        graph.deps(), pace,
        [&](size_t node, const NodeDone& done) {
          done(planNode(node, graph, *targets, &walk, &plan));
        },
        [&](size_t node, size_t failedNode) {
          // A failed read was reported; what waits for it is not counted.
          report_.Skipped(name(node), name(failedNode),
                          graph.At(failedNode).kind != PlanGraph::Kind::kRead &&
                              graph.At(node).kind == PlanGraph::Kind::kConfigured);
        });
  }
  checkLeftOut(*targets, walk, plan);
  addDeletes(walk, &plan);
  checkPreventDestroy(plan);
  plan.refresh = findings(walk.reads);
  if (report_.Failed()) return std::nullopt;
  attachPriors(walk, &state, &plan);
  return plan;
}

}  // namespace host
