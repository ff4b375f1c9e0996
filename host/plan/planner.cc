#include "host/plan/planner.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "host/base/natural_order.h"
#include "host/base/suggest.h"
#include "host/base/terminal_text.h"
#include "host/plan/schema_check.h"
#include "host/run/graph.h"

namespace host {

namespace pb = veldmark::plugin;

Json ResolveConfig(const ResourceConfig& rc, const Lookup& lookup,
                   std::vector<std::string>* unknown, std::map<std::string, std::string>* because) {
  Json values = Json::object();
  for (const auto& [name, value] : rc.attributes) {
    std::optional<Json> v = Resolve(value, lookup);
    if (!v) {
      unknown->push_back(name);
      if (!because) continue;
      for (const auto& part : value.parts) {
        if (part.ref) {
          (*because)[name] = part.ref->address() + "." + part.ref->attr;
          break;
        }
      }
    } else if (!v->is_null()) {
      values[name] = std::move(*v);
    }
  }
  return values;
}

std::set<std::string> SensitiveByReference(const Config& cfg, const Session& session, size_t i) {
  std::set<std::string> out;
  for (const auto& [name, value] : cfg.resources[i].attributes) {
    for (const auto& part : value.parts) {
      if (!part.ref || part.ref->attr == "id") continue;
      auto target = cfg.index.find(part.ref->address());
      if (target == cfg.index.end()) continue;
      const std::string& type = cfg.resources[target->second].type;
      if (!session.Knows(type)) continue;
      const SchemaInfo& schema = session.SchemaOf(type);
      auto attr = schema.find(part.ref->attr);
      if ((attr != schema.end() && attr->second.sensitive) ||
          SensitiveByReference(cfg, session, target->second).count(part.ref->attr)) {
        out.insert(name);
        break;
      }
    }
  }
  return out;
}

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
          report_.Fail(rc.address, "attribute \"" + name + "\" refers to unknown attribute " +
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
  // r is the caller's state entry, which stays put until record().
  explicit Read(const StateResource& r) : recorded(&r) {}
  const StateResource* recorded;
  // After a successful read that found the resource changed: none when it
  // is gone or unchanged (same).
  std::unique_ptr<StateResource> fresh;  // a pointer: most reads find none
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
    s_.CallFailed(rec.address(), st);
    return false;
  }
  if (!resp.error().empty()) {
    if (resp.error_detail().code() != static_cast<int>(absl::StatusCode::kNotFound)) {
      report_.Fail(rec.address(), resp.error(), resp.error_detail().hint());
      return false;
    }
    r->gone = true;  // fresh stays empty: it leaves the state
    r->goneText = resp.error();
  } else if (!resp.new_state().id().empty()) {
    StateResource n = s_.DecodeState(rec.type, rec.name, rec.dependencies, resp.new_state());
    n.tainted = rec.tainted;
    // Hidden because of a reference: the schema does not say so.
    std::set<std::string> hidden(n.sensitive.begin(), n.sensitive.end());
    hidden.insert(rec.sensitive.begin(), rec.sensitive.end());
    n.sensitive.assign(hidden.begin(), hidden.end());
    // Unchanged resources cost no state write and no second copy.
    r->same = n.id == rec.id && n.attributes == rec.attributes && n.sensitive == rec.sensitive;
    if (!r->same) r->fresh = std::make_unique<StateResource>(std::move(n));
  }
  r->ok = true;
  return true;
}

void Planner::record(const std::vector<Read>& reads, std::map<std::string, StateResource>* state,
                     StateStore* store) {
  for (const Read& r : reads) {
    if (!r.ok || !opt_.refresh || r.same) continue;
    const std::string addr = r.recorded->address();
    if (r.fresh) {
      (*state)[addr] = *r.fresh;
      if (store) store->Put(*r.fresh);
      continue;
    }
    // Gone outside of this host: forget it, the plan creates it again (a
    // destroy has nothing left to do for it).
    state->erase(addr);
    if (r.gone && opt_.destroying) {
      if (store) {
        // Runs on the store's writer thread, maybe after the planner is gone.
        store->Remove(addr, [&report = report_, note = note_, addr] {
          report.Destroyed();
          note(addr + ": already gone; counted as destroyed");
        });
      }
      continue;
    }
    if (r.gone) {
      report_.Warning(addr + ": " + ShowMessage(r.goneText) +
                      "; the object is gone, so it leaves the state and is planned anew");
    }
    if (store) store->Remove(addr);
  }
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

bool Planner::Refresh(std::map<std::string, StateResource>* state, StateStore* store) {
  std::vector<Read> reads = readsOf(*state);
  RunGraph(
      Deps(reads.size()), opt_.parallelism, [&](size_t i) { return readOne(&reads[i]); },
      [](size_t, size_t) {});
  record(reads, state, store);
  for (const Read& r : reads) {
    if (!r.ok) return false;
  }
  return true;
}

bool Planner::planConfig(size_t i, const View& state, Plan* plan) {
  const ResourceConfig& rc = cfg_.resources[i];
  PlannedChange& entry = plan->configured[i];
  const StateResource* prior = state(rc.address);
  // A replaced object takes what it holds with it on the appliance (a
  // network its addresses): what refers to it is replaced too, so that the
  // state never names an object that went with it.
  std::string reason;
  if (prior && prior->tainted) {
    reason = kReplaceTainted;
  } else if (prior && opt_.replace.count(rc.address)) {
    reason = kReplaceRequested;
  } else if (prior) {
    for (const auto& d : rc.dependencies) {
      if (plan->configured[cfg_.index.at(d)].action == PlannedChange::Replace) {
        reason = kReplaceDependency;
        entry.replacedDependency = d;
        break;
      }
    }
  }
  const PlannedChange blank = entry;
  // A replacement is planned as a new object; the old one goes first at
  // apply.
  if (!planOnce(rc, reason.empty() ? prior : nullptr, state, *plan, &entry)) return false;
  if (reason.empty() && entry.action == PlannedChange::Update) {
    std::set<std::string> forcing;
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
      entry.forcesReplacement = std::move(forcing);
    }
  }
  if (!reason.empty()) {
    if (std::string why = s_.CannotReplaceReason(rc.type); !why.empty()) {
      report_.Fail(rc.address, "the plan needs to replace it, which cannot be done: " + why);
      return false;
    }
    entry.action = PlannedChange::Replace;
    entry.replaceReason = reason;
    entry.before = prior->attributes;
  }
  for (const auto& name : SensitiveByReference(cfg_, s_, i)) entry.sensitive.insert(name);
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
  if (!unknown.empty()) {
    if (!planPending(rc, prior, values, unknown, entry)) return false;
    if (prior) entry->before = prior->attributes;
    return true;
  }
  pb::PlanResourceChangeResponse resp;
  if (!s_.ValidateAndPlan(rc.address, rc.type, prior, values, &resp)) return false;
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
  const std::vector<std::string> errors = CheckConfig(schema, values, unknown);
  for (const auto& e : errors) report_.Fail(rc.address, e);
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
    s_.CallFailed(r.address(), st);
    return false;
  }
  for (const auto& e : resp.errors()) report_.Fail(r.address(), e);
  return resp.errors().empty();
}

// The plan's calls only compute in the plugin and never reach the
// appliance: they get a thread per core besides the --parallelism reads.
int Planner::planThreads() const {
  return opt_.parallelism + std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::optional<Plan> Planner::MakePlan(const std::map<std::string, StateResource>& state) {
  std::vector<Read> reads;
  reads.reserve(state.size());
  for (const auto& [addr, r] : state) {
    reads.emplace_back(r);
    reads.back().same = true;
    reads.back().ok = true;
  }
  return planAll(state, &reads, false);
}

std::optional<Plan> Planner::RefreshAndPlan(std::map<std::string, StateResource>* state,
                                            StateStore* store) {
  std::vector<Read> reads = readsOf(*state);
  std::optional<Plan> plan = planAll(*state, &reads, true);
  record(reads, state, store);
  return plan;
}

std::optional<Plan> Planner::planAll(const std::map<std::string, StateResource>& recorded,
                                     std::vector<Read>* readsIn, bool reading) {
  std::vector<Read>& reads = *readsIn;
  Plan plan;
  plan.destroying = opt_.destroying;
  // A destroy plans no configured resource.
  if (!opt_.destroying) plan.configured.resize(cfg_.resources.size());
  absl::StatusOr<TargetSelection> sel =
      SelectTargets(opt_.targets, cfg_, recorded, opt_.destroying);
  if (!sel.ok()) {
    report_.Error(std::string(sel.status().message()));
    return std::nullopt;
  }
  const TargetSelection targets = *std::move(sel);
  for (const auto& addr : opt_.replace) {
    if (!cfg_.index.count(addr) || !recorded.count(addr)) {
      report_.Error("--replace " + addr + ": " +
                    (cfg_.index.count(addr) ? "the state holds no such resource yet, so there is "
                                              "nothing to replace"
                                            : "the configuration holds no such resource"));
    }
  }
  if (report_.Failed()) return std::nullopt;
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
  // One graph: the reads (nR), each configured resource's plan after its
  // own read and the plans of what it depends on (nC), each delete's plan
  // after its read (nR). Reads reach the appliance: at most --parallelism
  // at once; the plan calls only compute in the plugin.
  const size_t nR = reads.size(), nC = cfg_.resources.size();
  std::unordered_map<std::string, size_t> slot;
  for (size_t r = 0; r < nR; ++r) slot[reads[r].recorded->address()] = r;
  const View view = [&](const std::string& addr) -> const StateResource* {
    auto it = slot.find(addr);
    return it == slot.end() ? nullptr : reads[it->second].current();
  };
  std::vector<char> deleting(nR, 0);
  for (size_t r = 0; r < nR; ++r) {
    const std::string addr = reads[r].recorded->address();
    deleting[r] = (opt_.destroying || !cfg_.index.count(addr)) && targets.destroyed.count(addr);
  }
  Deps deps(nR + nC + nR);
  for (size_t i = 0; i < nC && !opt_.destroying; ++i) {
    auto own = slot.find(cfg_.resources[i].address);
    if (own != slot.end()) deps[nR + i].push_back(own->second);
    for (const auto& d : cfg_.resources[i].dependencies) {
      deps[nR + i].push_back(nR + cfg_.index.at(d));
    }
  }
  for (size_t r = 0; r < nR; ++r) deps[nR + nC + r].push_back(r);
  auto name = [&](size_t node) -> std::string {
    if (node < nR) return reads[node].recorded->address();
    if (node < nR + nC) return cfg_.resources[node - nR].address;
    return reads[node - nR - nC].recorded->address();
  };
  auto planNode = [&](size_t node) {
    if (node < nR) return !reading || readOne(&reads[node]);
    if (node < nR + nC) {
      const size_t i = node - nR;
      if (opt_.destroying || !targets.config[i]) return true;
      return report_.MayStart(cfg_.resources[i].address) && planConfig(i, view, &plan);
    }
    const size_t r = node - nR - nC;
    if (!deleting[r] || !reads[r].current()) return true;
    return report_.MayStart(name(node)) && planDelete(*reads[r].current());
  };
  // The reads reach the appliance, at most --parallelism at once; the plan
  // calls only compute in the plugin, on threads of their own beside them.
  const GraphPace pace{planThreads(), [&](size_t node) { return reading && node < nR; },
                       opt_.parallelism};
  RunGraph(
      deps, pace, [&](size_t node, const NodeDone& done) { done(planNode(node)); },
      [&](size_t node, size_t failedNode) {
        // A failed read was reported; what waits for it is not counted.
        report_.Skipped(name(node), name(failedNode), failedNode >= nR && node < nR + nC);
      });
  deps = Deps();  // done with: its memory serves the deletes below
  // What --target leaves out cannot be replaced with what it refers to: the
  // state would keep naming an object the appliance deleted.
  for (size_t i = 0; i < nC && !opt_.destroying && !report_.Failed(); ++i) {
    if (targets.config[i] || !view(cfg_.resources[i].address)) continue;
    for (const auto& d : cfg_.resources[i].dependencies) {
      if (plan.configured[cfg_.index.at(d)].action != PlannedChange::Replace) continue;
      report_.Fail(cfg_.resources[i].address,
                   "it would go with " + d + ", which is replaced; target it too");
      break;
    }
  }
  std::vector<std::string> deletes;
  for (size_t r = 0; r < nR; ++r) {
    if (deleting[r] && reads[r].current()) deletes.push_back(name(r));
  }
  plan.deletes.reserve(deletes.size());
  for (const auto& addr : NaturalSorted(std::move(deletes))) {
    PlannedChange c;
    c.address = addr;
    c.action = PlannedChange::Delete;
    c.dependencies = reads[slot.at(addr)].current()->dependencies;
    plan.deletes.push_back(std::move(c));
  }
  if (report_.Failed()) return std::nullopt;
  return plan;
}

}  // namespace host
