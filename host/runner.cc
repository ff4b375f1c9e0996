#include "host/runner.h"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "host/approval.h"
#include "host/config.h"
#include "host/graph.h"
#include "host/natural_order.h"
#include "host/plan_file.h"
#include "host/plan_json.h"
#include "host/plan_print.h"
#include "host/plugin_client.h"
#include "host/progress.h"
#include "host/provider_client.h"
#include "host/schema_check.h"
#include "host/state.h"
#include "host/state_commands.h"
#include "host/state_store.h"
#include "host/targets.h"
#include "host/values.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopRequested{false};

// The client of the run under way, for RequestStop.
std::mutex activeMu;
ProviderClient* activeClient = nullptr;  // guarded by activeMu

std::string seconds(Clock::time_point start) {
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", s);
  return buf;
}

// Whole lines to the two streams, from any thread.
class Printer {
 public:
  Printer(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << text << '\n' << std::flush;
  }
  void Err(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ << text << '\n' << std::flush;
  }
  // A question: the answer is typed on the same line.
  void Ask(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << text << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

constexpr const char* kUnauthorized = "ULEX request error: 401(";
constexpr const char* kCredentialsHint =
    "The appliance refused the user name or password: check the provider settings \"username\" "
    "and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the environment).";

// One run of plan, apply or destroy.
class Run {
 public:
  // saved: apply FILE's plan, whose options opt already holds.
  Run(RunOptions opt, SavedPlan saved, Printer& p)
      : opt_(std::move(opt)), p_(p), saved_(std::move(saved)) {}
  ~Run() { setActive(nullptr); }
  int Execute();

 private:
  void launch();
  bool start();
  static void setActive(ProviderClient* client) {
    std::lock_guard<std::mutex> lock(activeMu);
    activeClient = client;
    if (client && stopRequested.load()) client->CancelQueries();
  }
  bool loadSchema();
  bool configure();
  bool refresh();
  bool planAll();
  int planParallelism() const;
  bool planConfig(size_t i);
  bool planDelete(const std::string& addr);
  struct PlanEntry;
  bool planPending(const ResourceConfig& rc, const StateResource* prior, const Json& values,
                   const std::vector<std::string>& unknown, PlanEntry* entry);
  std::pair<veldmark::plugin::PlanResourceChangeResponse, bool> validateAndPlan(
      const ResourceConfig& rc, const StateResource* prior, const Json& values);
  bool applyAll();
  bool applyConfig(size_t i);
  // awaited: something waits for this delete, so it is on disk before
  // the next operation starts.
  bool applyDelete(const std::string& addr, bool awaited);
  bool destroyInOrder(const std::vector<std::string>& addrs);
  std::vector<PlannedChange> plannedChanges() const;
  bool printPlan();
  bool loadInputs();
  bool approved();
  bool importOne();

  const SchemaInfo& schemaOf(const std::string& type) const { return schemas_.at(type); }
  std::vector<std::string> sensitiveOf(const std::string& type) const;
  void encodeState(const StateResource& r, pb::ResourceState* out) const;
  StateResource decodeState(const ResourceConfig* rc, const std::string& type,
                            const std::string& name, const pb::ResourceState& s) const;
  // The configuration of resource i with references resolved by lookup;
  // unresolved ones are listed in unknown.
  Json resolveConfig(size_t i, const Lookup& lookup, std::vector<std::string>* unknown) const;
  // Why work was left undone. Counted, and reported in one line per phase
  // at the end of the run: after an interrupt or a dead plugin a line per
  // resource would bury the one line that matters.
  using Skip = Undone;
  using Tally = UndoneCounts;
  // Why nothing more may start; kDependencyFailed when work may go on.
  Skip stopReason() const {
    if (pluginEnded_) return kPluginEnded;
    // Work the state cannot record would be lost, or done twice next time.
    if (store_ && store_->WriteFailed()) return kStateUnwritable;
    if (stopRequested.load()) return kInterrupted;
    return kDependencyFailed;
  }
  // False, and counted, when the run must not start more work.
  bool mayStart(const std::string& addr) {
    const Skip why = stopReason();
    // Planning changes nothing; the state's trouble stops the changes only.
    if (why == kDependencyFailed || (why == kStateUnwritable && !applying_)) return true;
    notDone(addr, why, true);
    return false;
  }
  // addr was not done (counted when `count`); its dependents are skipped
  // for the same reason.
  void notDone(const std::string& addr, Skip why, bool count) {
    failed_ = true;
    std::lock_guard<std::mutex> lock(endMu_);
    skipReason_[addr] = why;
    if (count) ++(applying_ ? notAttempted_ : notPlanned_)[why];
  }
  void skipped(const std::string& node, const std::string& failedNode) {
    Skip why = kDependencyFailed;
    {
      std::lock_guard<std::mutex> lock(endMu_);
      auto it = skipReason_.find(failedNode);
      if (it != skipReason_.end()) why = it->second;
    }
    notDone(node, why, true);
  }
  // Once the plugin has ended, every call fails alike: its end is reported
  // once, and what was in flight is named at the end of the run instead of
  // a line per call. A call cancelled by an interrupt is counted as not
  // done.
  void callFailed(const std::string& addr, const grpc::Status& st, bool changing = false);
  void reportNotDone();
  // A progress line: on standard error under plan --json, whose standard
  // output is the JSON document alone.
  void note(const std::string& line) { opt_.json ? p_.Err(line) : p_.Out(line); }
  void printSummary();
  void fail(const std::string& addr, const std::string& message) {
    failed_ = true;
    printError(addr, message);
  }
  // The message may quote the appliance: shown escaped. A refused login
  // (the plugin's text for a 401 answer) is followed, once per run, by the
  // settings that hold the credentials.
  void printError(const std::string& where, const std::string& message) {
    p_.Err("Error: " + where + ": " + ShowMessage(message));
    if (message.find(kUnauthorized) != std::string::npos && !credentialsHinted_.exchange(true)) {
      p_.Err(kCredentialsHint);
    }
  }

  struct PlanEntry {
    pb::Action action = pb::ACTION_UNSPECIFIED;
    pb::AttributeValues plannedRaw;
    Json planned = Json::object();
    std::set<std::string> unknown;
    std::vector<std::string> changed;
    bool configUnknown = false;  // the configuration held values known only after apply
    std::vector<std::string> planErrors;
    bool replace = false;  // tainted: destroyed, then created anew
  };

  RunOptions opt_;
  Printer& p_;
  const SavedPlan saved_;  // apply FILE: the plan to apply
  std::atomic<bool> failed_{false};
  std::atomic<bool> credentialsHinted_{false};
  std::atomic<bool> pluginEnded_{false};
  std::mutex endMu_;
  std::vector<std::string> unrecorded_;     // changes under way when the plugin ended
  std::map<std::string, Skip> skipReason_;  // guarded by endMu_
  Tally notPlanned_{};                      // guarded by endMu_
  Tally notAttempted_{};                    // guarded by endMu_
  std::atomic<bool> applying_{false};       // the plan is done, changes are made
  std::atomic<int> added_{0}, changed_{0}, destroyed_{0};  // recorded on disk
  std::vector<char> configAwaited_;  // by configuration position: something waits for it
  std::unique_ptr<Progress> progress_;
  Config cfg_;
  std::unique_ptr<StateLock> lock_;
  std::unique_ptr<PluginClient> plugin_;
  std::unique_ptr<ProviderClient> calls_;  // over plugin_, once connected
  int version_ = 0;
  SchemaInfo providerSchema_;
  std::unordered_map<std::string, SchemaInfo> schemas_;
  std::map<std::string, StateResource> current_;  // the refreshed state
  std::unique_ptr<StateStore> store_;             // apply and destroy only
  std::vector<PlanEntry> plans_;                  // by configuration position
  std::vector<std::string> deletes_;              // addresses, natural order
  TargetSelection targets_;                       // what --target leaves in the run
  std::string stateDigest_;                       // of the state as loaded; saved plans only
  std::string configText_;                        // plan --out only
  State loaded_;                                  // the state as read, until the store takes it
  bool hasChanges_ = false;
};

std::vector<std::string> Run::sensitiveOf(const std::string& type) const {
  std::vector<std::string> out;
  auto it = schemas_.find(type);
  if (it == schemas_.end()) return out;
  for (const auto& [name, info] : it->second) {
    if (info.sensitive) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Run::encodeState(const StateResource& r, pb::ResourceState* out) const {
  out->set_id(r.id);
  EncodeValues(version_, schemaOf(r.type), r.attributes, {}, out->mutable_attributes());
}

StateResource Run::decodeState(const ResourceConfig* rc, const std::string& type,
                               const std::string& name, const pb::ResourceState& s) const {
  StateResource r;
  r.type = type;
  r.name = name;
  r.id = s.id();
  r.attributes = DecodeValues(version_, schemaOf(type), s.attributes());
  if (rc) r.dependencies = rc->dependencies;
  r.sensitive = sensitiveOf(type);
  return r;
}

Json Run::resolveConfig(size_t i, const Lookup& lookup, std::vector<std::string>* unknown) const {
  Json values = Json::object();
  for (const auto& [name, value] : cfg_.resources[i].attributes) {
    std::optional<Json> v = Resolve(value, lookup);
    if (!v) {
      unknown->push_back(name);
    } else if (!v->is_null()) {
      values[name] = std::move(*v);
    }
  }
  return values;
}

void Run::launch() {
  PluginOptions po;
  po.path = opt_.pluginPath;
  po.offered = opt_.protocols;
  po.logPath = opt_.logPath;
  po.logLevel = opt_.logLevel;
  plugin_ = PluginClient::Launch(po);
}

bool Run::start() {
  if (absl::Status err = plugin_->Connect(); !err.ok()) {
    p_.Err("Error: " + std::string(err.message()));
    plugin_.reset();
    return false;
  }
  version_ = plugin_->version();
  calls_ = std::make_unique<ProviderClient>(plugin_->stub(),
                                            std::chrono::seconds(opt_.callTimeoutSeconds));
  setActive(calls_.get());
  return true;
}

bool Run::loadSchema() {
  pb::GetSchemaResponse resp;
  grpc::Status st = calls_->GetSchema(&resp);
  if (!st.ok()) {
    p_.Err("Error: cannot read the plugin's schema: " + calls_->Describe(st));
    return false;
  }
  providerSchema_ = MakeSchemaInfo(resp.provider());
  for (const auto& [type, schema] : resp.resources()) schemas_[type] = MakeSchemaInfo(schema);
  bool ok = true;
  auto known = [&](const std::string& type) { return schemas_.count(type) != 0; };
  for (const ResourceConfig& rc : cfg_.resources) {
    if (!known(rc.type)) {
      fail(rc.address, "unknown resource type \"" + rc.type + "\"");
      ok = false;
      continue;
    }
    for (const auto& [name, value] : rc.attributes) {
      for (const auto& part : value.parts) {
        if (!part.ref || part.ref->attr == "id") continue;
        const auto& target = cfg_.resources[cfg_.index.at(part.ref->address())];
        if (known(target.type) && !schemas_[target.type].count(part.ref->attr)) {
          fail(rc.address, "attribute \"" + name + "\" refers to unknown attribute " +
                               part.ref->address() + "." + part.ref->attr);
          ok = false;
        }
      }
    }
  }
  for (const auto& [addr, r] : current_) {
    if (!known(r.type)) {
      fail(addr, "the state holds a resource of type \"" + r.type +
                     "\", which the plugin does not offer");
      ok = false;
    }
  }
  return ok;
}

bool Run::configure() {
  pb::ConfigureProviderRequest req;
  pb::ConfigureProviderResponse resp;
  EncodeValues(version_, providerSchema_, cfg_.provider, {}, req.mutable_config());
  grpc::Status st = calls_->Configure(req, &resp);
  const std::string who = "provider \"" + cfg_.providerName + "\"";
  if (!st.ok()) {
    // Interrupted: the host's notice says so; there is no resource to count.
    if (st.error_code() == grpc::StatusCode::CANCELLED && stopRequested.load()) {
      failed_ = true;
    } else {
      callFailed(who, st);
    }
    return false;
  }
  for (const auto& e : resp.errors()) printError(who, e);
  return resp.errors().empty();
}

bool Run::refresh() {
  if (!opt_.refresh) return true;  // the state as recorded
  std::vector<StateResource> list;
  for (const auto& [addr, r] : current_) list.push_back(r);
  std::vector<std::optional<StateResource>> fresh(list.size());
  std::vector<char> ok(list.size(), 0);
  RunGraph(
      Deps(list.size()), opt_.parallelism,
      [&](size_t i) {
        const StateResource& r = list[i];
        if (!mayStart(r.address())) return false;
        note(r.address() + ": Refreshing state... [id=" + ShowText(r.id) + "]");
        auto op = progress_->Track(r.address(), "reading");
        pb::ReadResourceRequest req;
        pb::ReadResourceResponse resp;
        req.set_type_name(r.type);
        encodeState(r, req.mutable_current());
        grpc::Status st = calls_->Read(req, &resp);
        if (!st.ok()) {
          callFailed(r.address(), st);
          return false;
        }
        if (!resp.error().empty()) {
          fail(r.address(), resp.error());
          return false;
        }
        ok[i] = 1;
        if (!resp.new_state().id().empty()) {
          StateResource n = decodeState(nullptr, r.type, r.name, resp.new_state());
          n.dependencies = r.dependencies;
          n.tainted = r.tainted;
          fresh[i] = std::move(n);
        }
        return true;
      },
      [](size_t, size_t) {});
  bool all = true;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!ok[i]) {
      all = false;
      continue;
    }
    const std::string addr = list[i].address();
    if (fresh[i]) {
      // Unchanged resources cost no state write.
      const bool same = fresh[i]->id == list[i].id && fresh[i]->attributes == list[i].attributes &&
                        fresh[i]->sensitive == list[i].sensitive;
      current_[addr] = *fresh[i];
      if (store_ && !same) store_->Put(*fresh[i]);
    } else {
      // Gone outside of this host: forget it, the plan creates it again.
      current_.erase(addr);
      if (store_) store_->Remove(addr);
    }
  }
  return all;
}

bool Run::planConfig(size_t i) {
  const ResourceConfig& rc = cfg_.resources[i];
  PlanEntry& entry = plans_[i];
  auto priorIt = current_.find(rc.address);
  const StateResource* prior = priorIt == current_.end() ? nullptr : &priorIt->second;
  if (prior && prior->tainted) {
    // Planned as a new object; the tainted one goes first at apply.
    entry.replace = true;
    prior = nullptr;
  }

  Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
    size_t j = cfg_.index.at(ref.address());
    const PlanEntry& dep = plans_[j];
    if (ref.attr == "id") {
      if (dep.action == pb::CREATE) return std::nullopt;
      auto it = current_.find(ref.address());
      return it == current_.end() ? std::nullopt : std::optional<Json>(Json(it->second.id));
    }
    if (dep.unknown.count(ref.attr)) return std::nullopt;
    auto it = dep.planned.find(ref.attr);
    return it == dep.planned.end() ? Json() : *it;
  };
  std::vector<std::string> unknown;
  Json values = resolveConfig(i, lookup, &unknown);
  if (!unknown.empty()) return planPending(rc, prior, values, unknown, &entry);
  auto [resp, ok] = validateAndPlan(rc, prior, values);
  if (!ok) return false;
  entry.action = resp.action();
  entry.plannedRaw = resp.planned();
  entry.planned = DecodeValues(version_, schemaOf(rc.type), resp.planned());
  entry.unknown.insert(resp.planned().unknown().begin(), resp.planned().unknown().end());
  entry.changed.assign(resp.changed().begin(), resp.changed().end());
  if (entry.action != pb::NOOP && entry.action != pb::CREATE && entry.action != pb::UPDATE) {
    fail(rc.address, "the plugin planned an unexpected action for a configured resource");
    return false;
  }
  return true;
}

bool Run::planPending(const ResourceConfig& rc, const StateResource* prior, const Json& values,
                      const std::vector<std::string>& unknown, PlanEntry* entry) {
  // Some values depend on resources that do not exist yet. The plugin sees
  // this resource once they are known, at apply time; until then the plan
  // is the host's own: everything not yet known counts as changed. The
  // schema is checked now, so that a mistake stops the run before anything
  // is created.
  const SchemaInfo& schema = schemaOf(rc.type);
  const std::vector<std::string> errors = CheckConfig(schema, values, unknown);
  for (const auto& e : errors) fail(rc.address, e);
  if (!errors.empty()) return false;
  entry->configUnknown = true;
  entry->action = prior ? pb::UPDATE : pb::CREATE;
  entry->planned = prior ? prior->attributes : Json::object();
  for (const auto& [name, v] : values.items()) {
    Json typed = Normalize(schema, name, v);
    auto old = entry->planned.find(name);
    if (prior && (old == entry->planned.end() || *old != typed)) entry->changed.push_back(name);
    entry->planned[name] = typed;
  }
  for (const auto& name : unknown) {
    entry->unknown.insert(name);
    entry->changed.push_back(name);
  }
  // Whatever a new resource's configuration leaves out (computed values,
  // defaults, environment defaults) is known only after apply too:
  // dependents must wait for it.
  if (!prior) {
    for (const auto& [name, info] : schema) {
      if (!values.contains(name)) entry->unknown.insert(name);
    }
  }
  return true;
}

std::pair<pb::PlanResourceChangeResponse, bool> Run::validateAndPlan(const ResourceConfig& rc,
                                                                     const StateResource* prior,
                                                                     const Json& values) {
  const SchemaInfo& schema = schemaOf(rc.type);
  pb::PlanResourceChangeResponse resp;
  {
    pb::ValidateResourceConfigRequest req;
    pb::ValidateResourceConfigResponse vresp;
    req.set_type_name(rc.type);
    EncodeValues(version_, schema, values, {}, req.mutable_config());
    grpc::Status st = calls_->Validate(req, &vresp);
    if (!st.ok()) {
      callFailed(rc.address, st);
      return {resp, false};
    }
    for (const auto& e : vresp.errors()) fail(rc.address, e);
    if (!vresp.errors().empty()) return {resp, false};
  }
  pb::PlanResourceChangeRequest req;
  req.set_type_name(rc.type);
  if (prior) encodeState(*prior, req.mutable_prior());
  EncodeValues(version_, schema, values, {}, req.mutable_config());
  grpc::Status st = calls_->Plan(req, &resp);
  if (!st.ok()) {
    callFailed(rc.address, st);
    return {resp, false};
  }
  for (const auto& e : resp.errors()) fail(rc.address, e);
  return {resp, resp.errors().empty()};
}

bool Run::planDelete(const std::string& addr) {
  const StateResource& r = current_.at(addr);
  pb::PlanResourceChangeRequest req;
  pb::PlanResourceChangeResponse resp;
  req.set_type_name(r.type);
  encodeState(r, req.mutable_prior());
  grpc::Status st = calls_->Plan(req, &resp);
  if (!st.ok()) {
    callFailed(addr, st);
    return false;
  }
  for (const auto& e : resp.errors()) fail(addr, e);
  return resp.errors().empty();
}

// The plan's calls only compute in the plugin and never reach the
// appliance: they may use every core even when --parallelism is lower.
int Run::planParallelism() const {
  return std::max(opt_.parallelism, static_cast<int>(std::thread::hardware_concurrency()));
}

bool Run::planAll() {
  const bool destroying = opt_.command == Command::Destroy;
  plans_.assign(cfg_.resources.size(), PlanEntry());
  absl::StatusOr<TargetSelection> sel = SelectTargets(opt_.targets, cfg_, current_, destroying);
  if (!sel.ok()) {
    p_.Err("Error: " + std::string(sel.status().message()));
    return false;
  }
  targets_ = *std::move(sel);
  if (!destroying) {
    Deps deps(cfg_.resources.size());
    for (size_t i = 0; i < cfg_.resources.size(); ++i) {
      for (const auto& d : cfg_.resources[i].dependencies) deps[i].push_back(cfg_.index.at(d));
    }
    RunGraph(
        deps, planParallelism(),
        [&](size_t i) {
          return !targets_.config[i] || (mayStart(cfg_.resources[i].address) && planConfig(i));
        },
        [&](size_t node, size_t failedNode) {
          skipped(cfg_.resources[node].address, cfg_.resources[failedNode].address);
        });
  }
  for (const auto& [addr, r] : current_) {
    if ((destroying || !cfg_.index.count(addr)) && targets_.destroyed.count(addr)) {
      deletes_.push_back(addr);
    }
  }
  deletes_ = NaturalSorted(std::move(deletes_));
  RunGraph(
      Deps(deletes_.size()), planParallelism(),
      [&](size_t i) { return mayStart(deletes_[i]) && planDelete(deletes_[i]); },
      [](size_t, size_t) {});
  return !failed_;
}

std::vector<PlannedChange> Run::plannedChanges() const {
  std::vector<PlannedChange> changes;
  if (opt_.command != Command::Destroy) {
    for (size_t i = 0; i < cfg_.resources.size(); ++i) {
      const PlanEntry& e = plans_[i];
      if (e.action != pb::CREATE && e.action != pb::UPDATE) continue;
      const ResourceConfig& rc = cfg_.resources[i];
      PlannedChange c;
      c.address = rc.address;
      c.action = e.action == pb::CREATE ? PlannedChange::Create : PlannedChange::Update;
      if (e.replace) c.action = PlannedChange::Replace;
      auto prior = current_.find(rc.address);
      if (prior != current_.end() && !e.replace) c.before = prior->second.attributes;
      c.after = e.planned;
      c.unknown = e.unknown;
      c.changed = e.changed;
      for (const auto& [name, info] : schemaOf(rc.type)) {
        if (info.sensitive) c.sensitive.insert(name);
      }
      changes.push_back(std::move(c));
    }
  }
  for (const auto& addr : deletes_) {
    PlannedChange c;
    c.address = addr;
    c.action = PlannedChange::Delete;
    changes.push_back(std::move(c));
  }
  return changes;
}

// Prints the plan; false when a saved plan cannot be applied or saved.
bool Run::printPlan() {
  const std::vector<PlannedChange> changes = plannedChanges();
  hasChanges_ = !changes.empty();
  // The JSON form and the digest each copy every planned value: built only
  // for the options that use them.
  const bool saving = !opt_.planOut.empty();
  std::string digest;
  if (saving || !opt_.planFile.empty()) digest = PlanDigest(changes);
  if (!opt_.planFile.empty() && digest != saved_.planDigest) {
    p_.Err("Error: the objects changed since the plan " + opt_.planFile +
           " was made, so it would not apply as shown; plan again");
    return false;
  }
  Json planJson;
  if (opt_.json || saving) planJson = PlanJson(changes);
  if (opt_.json) {
    p_.Out(planJson.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    p_.Out(FormatPlan(changes));
  }
  if (!saving) return true;
  SavedPlan sp{opt_.configPath,     std::move(configText_), opt_.statePath,
               stateDigest_,        opt_.refresh,           opt_.targets,
               std::move(planJson), std::move(digest),      opt_.pluginPath};
  if (absl::Status e = WriteSavedPlan(opt_.planOut, sp); !e.ok()) {
    p_.Err("Error: cannot save the plan: " + std::string(e.message()));
    return false;
  }
  if (!opt_.json)
    p_.Out("\nSaved the plan to " + opt_.planOut + "; apply it with: plugin-host apply " +
           AbsolutePath(opt_.planOut));
  return true;
}

// On a terminal, apply and destroy change nothing until the user typed
// "yes"; without one (scripts, pipelines) they go ahead as they always did.
bool Run::approved() {
  if (opt_.autoApprove || !::isatty(STDIN_FILENO)) return true;
  const bool destroying = opt_.command == Command::Destroy;
  p_.Ask(destroying ? "\nDestroy these resources? Only \"yes\" goes ahead: "
                    : "\nMake these changes? Only \"yes\" goes ahead: ");
  Answer a = ReadAnswer(STDIN_FILENO, [] { return stopRequested.load(); });
  if (a == Answer::Yes) return true;
  if (a == Answer::Interrupted) p_.Out("");
  p_.Err(std::string("Error: ") + (destroying ? "destroy" : "apply") +
         " cancelled; nothing was changed.");
  return false;
}

bool Run::applyConfig(size_t i) {
  const ResourceConfig& rc = cfg_.resources[i];
  PlanEntry& entry = plans_[i];
  std::optional<StateResource> prior = store_->Get(rc.address);
  if (entry.action == pb::NOOP) {
    if (prior && prior->dependencies != rc.dependencies) {
      prior->dependencies = rc.dependencies;
      store_->Put(*prior);
    }
    return true;
  }
  // A tainted object still there could not be destroyed; that was reported.
  if (entry.replace && prior) return false;
  if (entry.configUnknown) {
    // The references are known now: validate and plan with the real values.
    Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
      std::optional<StateResource> dep = store_->Get(ref.address());
      if (!dep) return Json();
      if (ref.attr == "id") return Json(dep->id);
      auto it = dep->attributes.find(ref.attr);
      return it == dep->attributes.end() ? Json() : *it;
    };
    std::vector<std::string> unknown;
    Json values = resolveConfig(i, lookup, &unknown);
    auto [resp, ok] = validateAndPlan(rc, prior ? &*prior : nullptr, values);
    if (!ok) return false;
    entry.action = resp.action();
    entry.plannedRaw = resp.planned();
    if (entry.action == pb::NOOP) return true;
  }
  const bool creating = entry.action == pb::CREATE;
  p_.Out(rc.address + (creating ? ": Creating..." : ": Modifying..."));
  const auto started = Clock::now();
  auto op = progress_->Track(rc.address, creating ? "creating" : "modifying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(rc.type);
  req.set_action(entry.action);
  if (prior) encodeState(*prior, req.mutable_prior());
  *req.mutable_planned() = entry.plannedRaw;
  grpc::Status st = calls_->Apply(req, &resp);
  if (!st.ok()) {
    callFailed(rc.address, st, true);
    return false;
  }
  const std::string& id = resp.new_state().id();
  if (!resp.error().empty()) {
    // Whatever exists is kept, also when the call failed halfway, and is on
    // disk before the failure is reported. Rare: the worker waits here, so
    // the error precedes the dependents' "not attempted" lines.
    if (!id.empty()) {
      StateResource left = decodeState(&rc, rc.type, rc.name, resp.new_state());
      // A half-made object is replaced by the next apply; a failed update
      // leaves an object that was whole before.
      left.tainted = creating;
      store_->Put(std::move(left));
      store_->Sync();
    }
    fail(rc.address, resp.error());
    return false;
  }
  if (id.empty()) {
    fail(rc.address, "the plugin reported success but returned no id");
    return false;
  }
  // Reported once the state that records it is on disk. A resource nothing
  // waits for moves on at once; one that others wait for waits for the disk,
  // so that a dependent's "Creating..." never precedes this "complete".
  std::string done =
      rc.address + (creating ? ": Creation complete after " : ": Modifications complete after ");
  std::string tail = " [id=" + ShowText(id) + "]";
  store_->Put(decodeState(&rc, rc.type, rc.name, resp.new_state()),
              [this, started, creating, done = std::move(done), tail = std::move(tail)] {
                ++(creating ? added_ : changed_);
                p_.Out(done + seconds(started) + tail);
              });
  if (configAwaited_[i]) store_->Sync();
  return true;
}

bool Run::applyDelete(const std::string& addr, bool awaited) {
  std::optional<StateResource> prior = store_->Get(addr);
  if (!prior) return true;
  p_.Out(addr + ": Destroying...");
  const auto started = Clock::now();
  auto op = progress_->Track(addr, "destroying");
  pb::ApplyResourceChangeRequest req;
  pb::ApplyResourceChangeResponse resp;
  req.set_type_name(prior->type);
  req.set_action(pb::DELETE);
  encodeState(*prior, req.mutable_prior());
  grpc::Status st = calls_->Apply(req, &resp);
  if (!st.ok()) {
    callFailed(addr, st, true);
    return false;
  }
  if (!resp.error().empty()) {
    fail(addr, resp.error());  // the prior state stays
    return false;
  }
  store_->Remove(addr, [this, addr, started] {
    ++destroyed_;
    p_.Out(addr + ": Destruction complete after " + seconds(started));
  });
  if (awaited) store_->Sync();  // as in applyConfig
  return true;
}

// Destroys the resources at addrs, dependents first, following the
// dependencies the state recorded.
bool Run::destroyInOrder(const std::vector<std::string>& addrs) {
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < addrs.size(); ++i) pos[addrs[i]] = i;
  Deps deps(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    for (const auto& d : current_.at(addrs[i]).dependencies) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != i) deps[i].push_back(it->second);
    }
  }
  // Dependents go first: one that depends on another delete is awaited.
  std::vector<char> awaited(addrs.size(), 0);
  for (size_t i = 0; i < addrs.size(); ++i) awaited[i] = !deps[i].empty();
  if (absl::Status cycle = TopoOrder(deps, addrs).status(); !cycle.ok()) {
    p_.Err("Error: cannot destroy: the state records a " + std::string(cycle.message()));
    failed_ = true;
    return false;
  }
  RunGraph(
      Reverse(deps), opt_.parallelism,
      [&](size_t i) { return mayStart(addrs[i]) && applyDelete(addrs[i], awaited[i]); },
      [&](size_t node, size_t failedNode) { skipped(addrs[node], addrs[failedNode]); });
  return !failed_;
}

bool Run::applyAll() {
  applying_ = true;
  if (opt_.command != Command::Destroy) {
    // Tainted objects go first, those that depend on others before them;
    // their "Destruction complete" lines come before any "Creating...".
    std::vector<std::string> replaced;
    for (size_t i = 0; i < cfg_.resources.size(); ++i) {
      if (plans_[i].replace && current_.count(cfg_.resources[i].address)) {
        replaced.push_back(cfg_.resources[i].address);
      }
    }
    if (!replaced.empty()) {
      destroyInOrder(replaced);
      store_->Sync();
    }
    Deps deps(cfg_.resources.size());
    configAwaited_.assign(cfg_.resources.size(), 0);
    for (size_t i = 0; i < cfg_.resources.size(); ++i) {
      for (const auto& d : cfg_.resources[i].dependencies) {
        deps[i].push_back(cfg_.index.at(d));
        configAwaited_[deps[i].back()] = 1;
      }
    }
    RunGraph(
        deps, opt_.parallelism,
        [&](size_t i) {
          return !targets_.config[i] || (mayStart(cfg_.resources[i].address) && applyConfig(i));
        },
        [&](size_t node, size_t failedNode) {
          skipped(cfg_.resources[node].address, cfg_.resources[failedNode].address);
        });
  }
  destroyInOrder(deletes_);
  return !failed_;
}

void Run::callFailed(const std::string& addr, const grpc::Status& st, bool changing) {
  if (st.error_code() == grpc::StatusCode::CANCELLED && stopRequested.load()) {
    notDone(addr, kInterrupted, true);
    return;
  }
  // A plugin that died breaks the connection first; its exit status
  // follows within moments.
  const int waitMs = st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1000 : 0;
  std::optional<std::string> end = plugin_->Ended(waitMs);
  if (!end) {
    fail(addr, calls_->Describe(st));
    return;
  }
  if (!pluginEnded_.exchange(true)) p_.Err("Error: " + *end + "; no further operation starts");
  notDone(addr, kPluginEnded, false);  // named below when it was a change
  if (changing) {
    std::lock_guard<std::mutex> lock(endMu_);
    unrecorded_.push_back(addr);
  }
}

// Counts what is on disk: also changes whose record a later write completed.
void Run::printSummary() {
  if (opt_.command == Command::Destroy) {
    p_.Out("\nDestroy complete! Resources: " + std::to_string(destroyed_) + " destroyed.");
    return;
  }
  p_.Out("\nApply complete! Resources: " + std::to_string(added_) + " added, " +
         std::to_string(changed_) + " changed, " + std::to_string(destroyed_) + " destroyed.");
}

void Run::reportNotDone() {
  auto names = [](std::vector<std::string> list) {
    std::string out;
    for (const auto& a : NaturalSorted(std::move(list))) out += (out.empty() ? "" : ", ") + a;
    return out;
  };
  std::lock_guard<std::mutex> lock(endMu_);
  if (!unrecorded_.empty()) {
    p_.Err("Error: the plugin ended during the changes of " + names(unrecorded_) +
           "; whether they took effect is unknown, and the state does not record it");
  }
  for (const std::string& line : {FormatUndone(notPlanned_, "resource", "not planned"),
                                  FormatUndone(notAttempted_, "operation", "not attempted")}) {
    if (!line.empty()) p_.Err(line);
  }
}

// The configuration (from the saved plan for apply FILE), the lock and the
// state; a saved plan must have been made from this very state.
bool Run::loadInputs() {
  auto fail = [&](const auto& message) {
    p_.Err("Error: " + std::string(message));
    return false;
  };
  // The configuration's text is kept for plan --out only.
  absl::StatusOr<Config> cfg =
      opt_.planFile.empty()
          ? LoadConfig(opt_.configPath, opt_.planOut.empty() ? nullptr : &configText_)
          : ParseConfig(saved_.configText);
  if (!cfg.ok() && !opt_.planFile.empty()) {
    cfg = absl::InvalidArgumentError("the plan " + opt_.planFile + ": " +
                                     std::string(cfg.status().message()));
  }
  if (!cfg.ok()) return fail(cfg.status().message());
  cfg_ = *std::move(cfg);
  absl::StatusOr<std::unique_ptr<StateLock>> lock = StateLock::Acquire(opt_.statePath);
  if (!lock.ok()) return fail(lock.status().message());
  lock_ = *std::move(lock);
  absl::StatusOr<State> state = LoadState(opt_.statePath);
  if (!state.ok()) return fail(state.status().message());
  if (absl::Status e = CheckStateConfig(*state, opt_.statePath, opt_.configPath, opt_.stateNamed);
      !e.ok()) {
    return fail(e.message());
  }
  // The digest serializes the whole state: only a saved plan needs it.
  if (!opt_.planOut.empty() || !opt_.planFile.empty()) stateDigest_ = StateDigest(*state);
  if (!opt_.planFile.empty() && stateDigest_ != saved_.stateDigest) {
    return fail("the state changed since the plan " + opt_.planFile + " was made; plan again");
  }
  current_ = state->resources;
  loaded_ = *std::move(state);
  return true;
}

// import ADDR ID: the resource must be configured, so that the next apply
// keeps it; the object is read through the provider before it is kept.
bool Run::importOne() {
  const std::string& addr = opt_.addresses[0];
  auto at = cfg_.index.find(addr);
  if (at == cfg_.index.end()) {
    p_.Err("Error: " + addr + " is not in the configuration: add it there, then import it");
    return false;
  }
  const ResourceConfig& rc = cfg_.resources[at->second];
  StateResource entry;
  entry.type = rc.type;
  entry.name = rc.name;
  entry.id = opt_.importId;
  entry.dependencies = rc.dependencies;
  entry.sensitive = sensitiveOf(rc.type);
  // The entry starts as a create would have recorded it (what the read
  // returns replaces it): a read that reports only some attributes leaves
  // the others as configured.
  Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
    auto it = current_.find(ref.address());
    if (it == current_.end()) return std::nullopt;
    if (ref.attr == "id") return Json(it->second.id);
    auto a = it->second.attributes.find(ref.attr);
    return a == it->second.attributes.end() ? Json() : *a;
  };
  std::vector<std::string> unknown;
  entry.attributes = resolveConfig(at->second, lookup, &unknown);
  auto read = [&](const std::string& type, const std::string& id) -> absl::StatusOr<StateResource> {
    pb::ReadResourceRequest req;
    pb::ReadResourceResponse resp;
    req.set_type_name(type);
    StateResource prior = entry;
    prior.id = id;
    encodeState(prior, req.mutable_current());
    grpc::Status st = calls_->Read(req, &resp);
    if (!st.ok()) return absl::UnavailableError(calls_->Describe(st));
    if (!resp.error().empty()) {
      const int code = resp.error_detail().code();
      return absl::Status(code ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown,
                          resp.error());
    }
    return decodeState(&rc, type, rc.name, resp.new_state());
  };
  note(addr + ": Importing... [id=" + ShowText(entry.id) + "]");
  absl::Status err =
      ImportResource(store_.get(), entry, read, [this, addr] { note(addr + ": Import complete"); });
  if (!err.ok()) {
    fail(addr, std::string(err.message()));
    return false;
  }
  return true;
}

int Run::Execute() {
  // The plugin starts up (20 ms and more) while the configuration and the
  // state are read; an error there ends it unused.
  launch();
  if (!loadInputs()) return 1;
  State state = std::move(loaded_);
  if (!start()) return 1;
  progress_ = std::make_unique<Progress>([this](const std::string& line) { note(line); });
  const bool changing = opt_.command != Command::Plan;
  if (changing) {
    store_ = std::make_unique<StateStore>(opt_.statePath, std::move(state));
  }
  bool ok = loadSchema() && configure();
  if (ok && store_) {
    store_->SetProtocol(version_);
    store_->SetConfig(AbsolutePath(opt_.configPath));
  }
  const bool importing = opt_.command == Command::Import;
  if (importing) {
    ok = ok && importOne();
  } else {
    ok = ok && refresh() && planAll();
    ok = ok && printPlan();
  }
  // A saved plan was looked at when it was made.
  const bool ask = hasChanges_ && opt_.planFile.empty();
  if (ok && changing && !importing) ok = (!ask || approved()) && applyAll();
  reportNotDone();
  if (store_) {
    if (absl::Status err = store_->Flush(); absl::IsUnavailable(err)) {
      p_.Err("Warning: " + std::string(err.message()));  // every change is in the journal
    } else if (!err.ok()) {
      p_.Err("Error: cannot write the state: " + std::string(err.message()));
      for (const auto& addr : store_->Unrecorded()) {
        p_.Err("Error: " + addr + ": the change was made, but the state may not record it");
      }
      ok = false;
    }
  }
  if (ok && !failed_ && changing && !importing) printSummary();
  setActive(nullptr);
  // A plugin stuck in a call does not stop when asked either.
  const auto grace = calls_ && calls_->Abandoned() ? std::chrono::milliseconds(500)
                                                   : std::chrono::milliseconds(5000);
  if (absl::Status err = plugin_->Shutdown(grace); !err.ok()) {
    p_.Err("Warning: " + std::string(err.message()));
  }
  if (!ok || failed_) return 1;
  return opt_.detailedExitcode && hasChanges_ ? 2 : 0;
}

int printSchema(const RunOptions& opt, Printer& p) {
  PluginOptions po;
  po.path = opt.pluginPath;
  po.offered = opt.protocols;
  po.logPath = opt.logPath;
  po.logLevel = opt.logLevel;
  absl::StatusOr<std::unique_ptr<PluginClient>> started = PluginClient::Start(po);
  if (!started.ok()) {
    p.Err("Error: " + std::string(started.status().message()));
    return 1;
  }
  std::unique_ptr<PluginClient> plugin = *std::move(started);
  ProviderClient calls(plugin->stub(), std::chrono::seconds(opt.callTimeoutSeconds));
  pb::GetSchemaResponse resp;
  grpc::Status st = calls.GetSchema(&resp);
  int status = 0;
  if (!st.ok()) {
    p.Err("Error: cannot read the plugin's schema: " + calls.Describe(st));
    status = 1;
  } else {
    std::string json;
    google::protobuf::util::JsonPrintOptions jo;
    jo.add_whitespace = true;
    jo.preserve_proto_field_names = true;
    google::protobuf::util::MessageToJsonString(resp, &json, jo);
    while (!json.empty() && json.back() == '\n') json.pop_back();
    p.Out(json);
  }
  if (absl::Status e = plugin->Shutdown(); !e.ok()) p.Err("Warning: " + std::string(e.message()));
  return status;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view word) {
  static constexpr std::pair<std::string_view, Command> kWords[] = {
      {"plan", Command::Plan},   {"apply", Command::Apply},     {"destroy", Command::Destroy},
      {"show", Command::Show},   {"state", Command::State},     {"schema", Command::Schema},
      {"taint", Command::Taint}, {"untaint", Command::Untaint}, {"import", Command::Import},
  };
  for (const auto& [w, c] : kWords) {
    if (w == word) return c;
  }
  return std::nullopt;
}

bool Plans(Command c) { return c == Command::Plan || c == Command::Apply || c == Command::Destroy; }

void RequestStop() {
  stopRequested.store(true);
  std::lock_guard<std::mutex> lock(activeMu);
  if (activeClient) activeClient->CancelQueries();
}

int RunCommand(RunOptions opt, std::ostream& out, std::ostream& err) {
  Printer p(out, err);
  SavedPlan saved;
  if (!opt.planFile.empty()) {
    absl::StatusOr<SavedPlan> read = ReadSavedPlan(opt.planFile);
    if (!read.ok()) {
      p.Err("Error: " + std::string(read.status().message()));
      return 1;
    }
    SavedPlan& sp = *read;
    // The plan decides what is applied, and to which state by default.
    if (opt.statePath.empty()) opt.statePath = sp.statePath;
    if (opt.pluginPath.empty()) opt.pluginPath = sp.pluginPath;
    opt.configPath = sp.configPath;
    opt.refresh = sp.refresh;
    opt.targets = sp.targets;
    saved = std::move(sp);
    if (opt.pluginPath.empty()) {
      p.Err("Error: --plugin is required: the plan " + opt.planFile + " does not name one");
      return 1;
    }
  }
  opt.stateNamed = !opt.statePath.empty();
  if (opt.statePath.empty()) {
    opt.statePath = (opt.configPath.empty() ? "." : DirOf(opt.configPath)) + "/veldmark.state.json";
  }
  if (opt.logPath.empty() && opt.command != Command::Show && opt.command != Command::Schema) {
    opt.logPath = DirOf(opt.statePath) + "/veldmark.log";
  }
  if (opt.command == Command::Schema) return printSchema(opt, p);
  absl::StatusOr<std::string> resolved = ResolveStatePath(opt.statePath);
  if (!resolved.ok()) {
    p.Err("Error: " + std::string(resolved.status().message()));
    return 1;
  }
  opt.statePath = *std::move(resolved);
  if (absl::Status e = opt.planOut.empty()
                           ? absl::OkStatus()
                           : CheckPlanOut(opt.planOut, opt.statePath, opt.configPath);
      !e.ok()) {
    p.Err("Error: " + std::string(e.message()));
    return 1;
  }
  if (opt.command == Command::Show) return RunShowCommand(opt, out, err);
  if (opt.command == Command::State) return RunStateCommand(opt, out, err);
  if (opt.command == Command::Taint || opt.command == Command::Untaint) {
    return RunTaintCommand(opt, out, err);
  }
  Run run(std::move(opt), std::move(saved), p);
  return run.Execute();
}

}  // namespace host
