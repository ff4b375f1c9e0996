/*
 * Takes a run from planning to recorded outputs, returning early at each step that fails or
 * declines. The result starts as not ok, so those early returns need no further marking.
 */
#include "host/apply/run_sequence.h"

#include <optional>
#include <utility>

#include "host/apply/applier.h"
#include "host/plan/outputs.h"

namespace host {

RunResult PlanAndApply(Planner& planner, std::map<std::string, StateResource> state,
                       Session& session, const Config& cfg, RunReport& report, Printer& printer,
                       Progress& progress, int parallelism, const RunSteps& steps) {
  RunResult result;
  std::optional<Plan> plan = planner.RefreshAndPlan(std::move(state));
  if (!plan) return result;
  result.changes = plan->HasChanges();
  if (!steps.show(*plan)) return result;
  if (!steps.approve) {
    result.ok = true;
    return result;
  }
  plan->DropShownValues();
  if (!steps.approve(*plan)) return result;
  // Reached only after approval, so a declined run never opens the store.
  StateStore& store = steps.openStore();
  result.ok = Applier(session, cfg, store, report, printer, progress, parallelism).Apply(*plan);
  // Done even when Apply returned false; an address the store cannot give becomes an empty
  // optional.
  result.outputs = RecordedOutputs(cfg, [&store](const std::string& address) {
    absl::StatusOr<StateResource> r = store.Get(address);
    return r.ok() ? std::optional<StateResource>(*std::move(r)) : std::nullopt;
  });
  store.SetOutputs(result.outputs);
  return result;
}

}  // namespace host
