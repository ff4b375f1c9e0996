// The plan as people read it:
//   + TYPE.NAME               to create, with its attributes
//   ~ TYPE.NAME               to change, with each changed attribute old → new
//   - TYPE.NAME               to destroy
//   -/+ TYPE.NAME (must be replaced)  destroyed, then created anew, with the
//                                     reason and "# forces replacement"
//   Plan: X to add, Y to change, Z to destroy.
// or "No changes." Sensitive values show as "(sensitive)".
#pragma once

#include <string>
#include <vector>

#include "host/plan/plan.h"

namespace host {

std::string FormatPlan(const ChangeList& changes);

}  // namespace host
