// Executes a Plan: exactly the changes it holds, in dependency order
// (independent ones in parallel), and nothing else. The applier alone
// writes the outcome of changes to the state store.
//
// Order: the objects a replacement destroys go first (dependents before
// what they depend on), then creates and updates follow the configuration's
// dependencies, then what leaves the state is destroyed, dependents first.
// A change is reported complete ("Creation complete after ...") only once
// the state store has it on disk; what waits for it starts only then, after
// its "complete" line, while its --parallelism slot serves the next change
// at once.
//
// Threading: one caller; the changes run on worker threads.
#pragma once

#include <string>
#include <vector>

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
  bool applyConfig(const PlannedChange& c);
  // The state of configured resource i, hiding what its schema or its
  // references make sensitive.
  StateResource decoded(const ResourceConfig& rc, size_t i,
                        const veldmark::plugin::ResourceState& state) const;
  bool applyDelete(const std::string& addr);
  // Ends a node of the graph; one that others wait for (awaited) once what
  // it recorded is on disk.
  void finish(bool ok, bool awaited, const NodeDone& done);
  // Every change reaches the appliance: --parallelism at a time.
  GraphPace pace() const { return GraphPace{parallelism_, nullptr, parallelism_}; }
  // Destroys the resources at addrs, dependents first, following the
  // dependencies the state recorded. False when any of them is still there
  // (its failure, or why it was not attempted, is reported).
  bool destroyInOrder(const std::vector<std::string>& addrs);

  Session& s_;
  const Config& cfg_;
  StateStore& store_;
  RunReport& report_;
  Printer& p_;
  Progress& progress_;
  const int parallelism_;
};

}  // namespace host
