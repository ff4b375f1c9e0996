// The plan as people read it. It opens with a legend of the symbols it
// uses, then each resource says what will happen:
//   + TYPE.NAME will be created            with its attributes
//   ~ TYPE.NAME will be updated in place   each changing attribute old → new
//   - TYPE.NAME will be destroyed
//   -/+ TYPE.NAME (must be replaced)       destroyed, then created anew, with
//                                          the reason; old → new for each
//                                          changing attribute, "# forces
//                                          replacement" on those that force it
// An update or replacement ends with "(N unchanged attributes hidden)" when
// some attributes stay as they are.
//   Plan: X to add, Y to change, Z to destroy.
// or "No changes." Sensitive values show as "(sensitive)".
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/plan/plan.h"

namespace host {

std::string FormatPlan(const ChangeList& changes);

// The attributes whose value changes: `changed` (for a replacement, what
// the planner found differs from the object it replaces), and for a
// replacement also what forces it and what is known only after apply.
std::set<std::string> ChangingAttributes(const PlannedChange& c);

}  // namespace host
