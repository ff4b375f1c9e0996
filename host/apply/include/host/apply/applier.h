// Executes a Plan: what its refresh found, then exactly the changes it
// holds, in dependency order (independent ones in parallel), and nothing
// else. The applier alone writes the state store, and only once the run is
// approved: the store is made for it then.
//
// Order: the refresh's findings are recorded first (entries read changed,
// objects gone: "already gone; counted as destroyed" in a destroy), then
// the objects a replacement destroys go (dependents before what they
// depend on), then creates and updates follow the configuration's
// dependencies, then what leaves the state is destroyed, dependents first.
// Every change starts from its prior as the plan carries it; the store is
// never read back. A change is reported complete ("Creation complete after
// ...") only once the state store has it on disk; what waits for it starts
// only then, after its "complete" line, while its --parallelism slot
// serves the next change at once.
//
// Threading: one caller; the changes run on worker threads.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "host/base/printer.h"
#include "host/plan/config.h"
#include "host/plan/plan.h"
#include "host/run/graph.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"
#include "host/state/state_store.h"

namespace host {

class Applier {
 public:
  // Everything passed in outlives the applier; report and printer also
  // outlive the store (its callbacks print through them).
  Applier(Session& session, const Config& cfg, StateStore& store, RunReport& report,
          Printer& printer, Progress& progress, int parallelism)
      : s_(session),
        cfg_(cfg),
        store_(store),
        report_(report),
        p_(printer),
        progress_(progress),
        parallelism_(parallelism) {}

  // False when anything failed or was left undone (reported).
  bool Apply(const Plan& plan);

 private:
  // What goes to the plugin for a create or update.
  struct Request {
    veldmark::plugin::Action action;
    const StateResource* prior = nullptr;  // an update's
    veldmark::plugin::AttributeValues planned;
  };
  void recordRefresh(const RefreshFindings& found);
  // priorGone: a replacement's old object was destroyed.
  bool applyConfig(const Plan& plan, const PlannedChange& c, bool priorGone);
  // The request of c, planned anew by the plugin when its values were known
  // only after apply (a NoOp action then: nothing to do); none after an
  // error, which is reported.
  std::optional<Request> requestFor(const Plan& plan, const PlannedChange& c,
                                    const ResourceConfig& rc);
  // Sends the request and records what it made.
  bool send(const PlannedChange& c, const ResourceConfig& rc, Request r);
  // What a failed create or update left, kept tainted (create) or as it is.
  void keepLeftOver(const PlannedChange& c, const ResourceConfig& rc, bool creating,
                    const veldmark::plugin::ResourceState& state);
  // A NoOp's new dependencies and sensitive attributes, when they differ.
  void restate(const PlannedChange& c);
  // The state of c's resource (its object id with values), hiding what the
  // plan found sensitive.
  StateResource decoded(const ResourceConfig& rc, const PlannedChange& c, const std::string& id,
                        const veldmark::plugin::AttributeValues& values) const;
  // The values of what a reference names: as applied in this run, else as
  // planned from.
  Lookup lookupIn(const Plan& plan) const;
  // Keeps what a resource others refer to became, for their lookups.
  void keepApplied(const ResourceConfig& rc, const StateResource& r);
  bool applyDelete(const PlannedChange& c);
  // Ends a node of the graph; one that others wait for (awaited) once what
  // it recorded is on disk.
  void finish(bool ok, bool awaited, const NodeDone& done);
  // Every change reaches the appliance: --parallelism at a time.
  GraphPace pace() const { return GraphPace{parallelism_, nullptr, parallelism_}; }
  // Destroys the priors of changes, dependents first, following the
  // dependencies the state recorded; by position, whether each is gone.
  std::vector<char> destroyInOrder(const std::vector<const PlannedChange*>& changes);

  Session& s_;
  const Config& cfg_;
  StateStore& store_;
  RunReport& report_;
  Printer& p_;
  Progress& progress_;
  const int parallelism_;
  mutable common::Mutex mu_;
  std::unordered_map<std::string, StateResource> applied_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
