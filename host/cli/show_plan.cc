/*
 * Prints a saved plan, with the stored document either dumped as JSON or turned back into planned
 * changes and formatted as text. A plan that cannot be read or converted is reported through the
 * printer and gives status 1.
 */
#include "show_plan.h"

#include "host/base/color.h"
#include "host/base/printer.h"
#include "host/plan/plan_file.h"
#include "host/plan/plan_json.h"
#include "host/plan/plan_print.h"

namespace host {

int RunShowPlan(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  Printer p(out, err, ColorFor(opt.noColor));
  absl::StatusOr<SavedPlan> saved = ReadSavedPlan(opt.planFile);
  if (!saved.ok()) {
    p.Err("Error: " + std::string(saved.status().message()));
    return 1;
  }
  if (opt.json) {
    // A text that is not valid UTF-8 gets replacement characters; the strict handler would throw
    // here.
    p.Out(saved->plan.dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
  }
  absl::StatusOr<std::vector<PlannedChange>> changes = ChangesFromPlanJson(saved->plan);
  if (!changes.ok()) {
    p.Err("Error: " + opt.planFile + ": " + std::string(changes.status().message()));
    return 1;
  }
  p.Out(FormatPlan(ChangeList(changes->begin(), changes->end())));
  return 0;
}

}  // namespace host
