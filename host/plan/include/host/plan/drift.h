// --refresh-only: what the refresh found changed on the appliance behind
// the host's back, as a value, and as the text plan and apply print.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// What differs between the state as recorded and as refreshed, by address
// in natural order.
std::vector<Drift> FindDrift(const std::map<std::string, StateResource>& recorded,
                             const std::map<std::string, StateResource>& refreshed);

// "~ ADDR (changed outside the host)" with each attribute's "old → new",
// "- ADDR (gone from the appliance)", then a count; or a line saying there
// is nothing. Sensitive values show as "(sensitive)".
std::string FormatDrift(const std::vector<Drift>& drift);

}  // namespace host
