// --refresh-only: what the refresh found changed on the appliance behind
// the host's back, as a value, and as the text plan and apply print.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/plan/plan.h"
#include "host/state/state.h"

namespace host {

struct Drift {
  std::string address;
  bool gone = false;                 // the object no longer exists
  std::vector<std::string> changed;  // otherwise: the attributes that differ, sorted
  bool idChanged = false;
  StateResource before;  // as recorded
  StateResource after;   // as read (not gone)
};

// What the refresh found differs from the state as recorded, by address in
// natural order (an entry whose sensitive attributes alone changed is no
// drift).
std::vector<Drift> FindDrift(const std::map<std::string, StateResource>& recorded,
                             const RefreshFindings& found);

// "~ ADDR (changed outside the host)" with each attribute's "old → new",
// "- ADDR (gone from the appliance)", then a count; or a line saying there
// is nothing. Sensitive values show as "(sensitive)".
std::string FormatDrift(const std::vector<Drift>& drift);

}  // namespace host
