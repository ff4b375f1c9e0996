// The plan as people read it:
//   + TYPE.NAME               to create, with its attributes
//   ~ TYPE.NAME               to change, with each changed attribute old → new
//   - TYPE.NAME               to destroy
//   -/+ TYPE.NAME (tainted, must be replaced)   destroyed, then created anew
//   Plan: X to add, Y to change, Z to destroy.
// or "No changes." Sensitive values show as "(sensitive)".
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

#include "host/config.h"

namespace host {

struct PlannedChange {
  enum Action { Create, Update, Delete, Replace };
  Action action = Create;
  std::string address;
  Json before = Json::object();      // prior attributes (update)
  Json after = Json::object();       // planned attributes (create, update, replace)
  std::set<std::string> unknown;     // known only after apply
  std::vector<std::string> changed;  // update: the attributes that differ
  std::set<std::string> sensitive;   // never shown
};

std::string FormatPlan(const std::vector<PlannedChange>& changes);

// Why a run left work undone.
enum Undone { kDependencyFailed, kInterrupted, kStateUnwritable, kPluginEnded, kUndoneKinds };
using UndoneCounts = std::array<int, kUndoneKinds>;

// One line for all of it: "Error: 37 operations not attempted because the
// run was interrupted", or with a count per reason when there are several
// ("Error: 5 operations not attempted: 2 because a dependency failed, 3
// because ..."); empty when nothing was left undone. noun is singular
// ("operation"); what says what was not done ("not attempted").
std::string FormatUndone(const UndoneCounts& counts, const std::string& noun,
                         const std::string& what);

}  // namespace host
