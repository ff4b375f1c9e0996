// Refresh and plan: reads what the state holds through the provider, then
// makes the Plan value of a configuration against the refreshed state.
// Nothing here changes an object or writes the state: what the refresh
// found travels in the Plan (Plan::refresh), and the applier records it
// once the run is approved.
//
// Threading: one caller; the calls to the provider run on worker threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/plan/config.h"
#include "host/plan/plan.h"
#include "host/plan/targets.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"
#include "host/state/state.h"

namespace host {

struct PlannerOptions {
  int parallelism = 10;
  bool refresh = true;
  bool destroying = false;  // plan the removal of everything in the state
  std::vector<std::string> targets;
  // Replaced as if tainted (--replace); the state is not marked.
  std::set<std::string> replace;
};

// A progress line ("TYPE.NAME: Refreshing state... [id=ID]").
using Note = std::function<void(const std::string&)>;

class PlanGraph;

class Planner {
 public:
  // Everything passed in outlives the planner.
  Planner(Session& session, const Config& cfg, RunReport& report, Progress& progress, Note note,
          PlannerOptions options)
      : s_(session),
        cfg_(cfg),
        report_(report),
        progress_(progress),
        note_(std::move(note)),
        opt_(std::move(options)) {}

  // The configuration's and the state's types and references against the
  // schemas; errors are reported.
  bool CheckSchemas(const std::map<std::string, StateResource>& state);
  // Reads every resource of `state` (unless refresh is off): what differs
  // from it, or none when a read failed (reported). A resource that is gone
  // is warned about.
  std::optional<RefreshFindings> Refresh(const std::map<std::string, StateResource>& state);
  // Refresh and plan in one walk of the graph: each resource is planned as
  // soon as its own read and the plans of what it depends on are done, so
  // plan calls run while other reads are under way. The plan carries what
  // the refresh found and each change's prior, which are taken from
  // `state`; none after an error, which is reported.
  std::optional<Plan> RefreshAndPlan(std::map<std::string, StateResource> state);

 private:
  struct Read;
  struct Walk;
  // A resource of the state as the plan sees it (none: not there).
  using View = std::function<const StateResource*(const std::string&)>;
  static std::vector<Read> readsOf(const std::map<std::string, StateResource>& state);
  bool readOne(Read* r);
  // What the reads found that differs from the state; warns of what is gone.
  RefreshFindings findings(const std::vector<Read>& reads);
  // --target and --replace against the state; errors are reported.
  std::optional<TargetSelection> selection(const std::map<std::string, StateResource>& state);
  // The plan's entries of the configured resources, before planning.
  Plan startPlan() const;
  PlanGraph graphOf(const Walk& walk) const;
  bool planNode(size_t node, const PlanGraph& graph, const TargetSelection& targets, Walk* walk,
                Plan* plan);
  // What --target leaves out cannot go with a replaced dependency.
  void checkLeftOut(const TargetSelection& targets, const Walk& walk, const Plan& plan);
  void addDeletes(const Walk& walk, Plan* plan) const;
  // lifecycle.prevent_destroy: refuses a plan that destroys or replaces
  // such a resource, naming it.
  void checkPreventDestroy(const Plan& plan);
  // Each change's prior, taken from the reads (and from the state for what
  // was found unchanged).
  void attachPriors(const Walk& walk, std::map<std::string, StateResource>* state,
                    Plan* plan) const;
  bool planConfig(size_t i, const View& state, Plan* plan);
  // Plans rc from prior (none: as a new object) into entry.
  bool planOnce(const ResourceConfig& rc, const StateResource* prior, const View& state,
                const Plan& plan, PlannedChange* entry);
  bool planPending(const ResourceConfig& rc, const StateResource* prior, const Json& values,
                   const std::vector<std::string>& unknown, PlannedChange* entry);
  bool planDelete(const StateResource& r);
  int planThreads() const;

  Session& s_;
  const Config& cfg_;
  RunReport& report_;
  Progress& progress_;
  const Note note_;
  const PlannerOptions opt_;
  // By configuration position, computed once per plan.
  std::vector<std::set<std::string>> sensitiveByReference_;
};

}  // namespace host
