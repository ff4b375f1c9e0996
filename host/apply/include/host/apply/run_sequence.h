// The sequence of a plan, apply or destroy run once the provider is
// configured: refresh and plan, show, approval, and only then the state's
// writer and the apply. The command line's runs and the tests share it, so
// nothing writes the state before the approval in either.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host/base/printer.h"
#include "host/plan/config.h"
#include "host/plan/plan.h"
#include "host/plan/planner.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"
#include "host/state/state.h"
#include "host/state/state_store.h"

namespace host {

struct RunSteps {
  // Prints (and saves) the plan; false ends the run there.
  std::function<bool(const Plan&)> show;
  // Whether the plan's changes may be made (asks, or --auto-approve); null:
  // the run plans only.
  std::function<bool(const Plan&)> approve;
  // The store the approved run writes, made only now; it outlives the
  // sequence (the caller owns it, and flushes it).
  std::function<StateStore&()> openStore;
};

struct RunResult {
  bool ok = false;       // planned, shown and, when asked, approved and applied
  bool changes = false;  // the plan changes something
  // Once applied (whether or not every change succeeded): the outputs as
  // the state now records them ({NAME: {"value", "sensitive"}}).
  Json outputs = Json::object();
};

// Plans the configuration against `state`, shows the plan, and, when the
// steps approve it, applies it with `parallelism` operations at a time.
// Errors are reported. After the apply the configuration's outputs are
// worked out from what the state holds, and recorded in it.
RunResult PlanAndApply(Planner& planner, std::map<std::string, StateResource> state,
                       Session& session, const Config& cfg, RunReport& report, Printer& printer,
                       Progress& progress, int parallelism, const RunSteps& steps);

}  // namespace host
