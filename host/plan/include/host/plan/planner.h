// Refresh and plan: reads what the state holds through the provider, then
// makes the Plan value of a configuration against the refreshed state.
// Nothing here changes an object; the refresh records what it found in the
// state store when one is given (apply and destroy).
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
#include "host/state/state_store.h"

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

class Planner {
 public:
  // Everything passed in outlives the planner; the report also outlives
  // the store given to Refresh (its callbacks count through it), and so
  // does whatever `note` uses.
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
  // Reads every resource of `state` (unless refresh is off) and updates it
  // to what the provider reports; a resource that is gone leaves it. What
  // changed is recorded in `store` when given. False when a read failed.
  bool Refresh(std::map<std::string, StateResource>* state, StateStore* store);
  // The plan of the configuration against `state` (refreshed already);
  // none after an error, which is reported.
  std::optional<Plan> MakePlan(const std::map<std::string, StateResource>& state);
  // Refresh and MakePlan in one walk of the graph: each resource is planned
  // as soon as its own read and the plans of what it depends on are done,
  // so plan calls run while other reads are under way. `state` and `store`
  // get what the refresh found, as with Refresh.
  std::optional<Plan> RefreshAndPlan(std::map<std::string, StateResource>* state,
                                     StateStore* store);

 private:
  struct Read;
  // A resource of the state as the plan sees it (none: not there).
  using View = std::function<const StateResource*(const std::string&)>;
  static std::vector<Read> readsOf(const std::map<std::string, StateResource>& state);
  bool readOne(Read* r);
  // What the reads found, into state and store.
  void record(const std::vector<Read>& reads, std::map<std::string, StateResource>* state,
              StateStore* store);
  std::optional<Plan> planAll(const std::map<std::string, StateResource>& recorded,
                              std::vector<Read>* reads, bool reading);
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
};

// The attributes of configured resource i whose value holds, through a
// reference (directly or through other resources), a sensitive attribute's
// value: they are hidden like it.
std::set<std::string> SensitiveByReference(const Config& cfg, const Session& session, size_t i);

// The configuration of resource i with references resolved by lookup;
// unresolved ones are listed in unknown (with the reference in because,
// when given).
Json ResolveConfig(const ResourceConfig& rc, const Lookup& lookup,
                   std::vector<std::string>* unknown,
                   std::map<std::string, std::string>* because = nullptr);

}  // namespace host
