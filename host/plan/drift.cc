/*
 * Turns a refresh's findings into a list of drifted resources and renders that list as text.
 * FindDrift pairs each finding with the recorded entry at its address and drops those with no
 * entry or no difference to report. FormatDrift needs no further lookup, as each Drift carries
 * both sides.
 */
#include "host/plan/drift.h"

#include <set>

#include "host/base/natural_order.h"
#include "host/base/terminal_text.h"
#include "host/session/values.h"

namespace host {

namespace {

// The attributes whose values differ, sorted.
std::vector<std::string> changedAttributes(const Json& before, const Json& after) {
  std::set<std::string> names;
  for (const auto& [name, v] : before.items()) names.insert(name);
  for (const auto& [name, v] : after.items()) names.insert(name);
  std::vector<std::string> out;
  for (const auto& name : names) {
    // A missing attribute reads as null, so one absent on one side and null on the other does not
    // count as changed.
    if (before.value(name, Json()) != after.value(name, Json())) out.push_back(name);
  }
  return out;
}

}  // namespace

std::vector<Drift> FindDrift(const std::map<std::string, StateResource>& recorded,
                             const RefreshFindings& found) {
  std::map<std::string, Drift> byAddress;
  for (const RefreshFindings::Gone& g : found.forget) {
    auto it = recorded.find(g.address);
    if (it == recorded.end()) continue;
    Drift d;
    d.address = g.address;
    d.gone = true;
    d.before = it->second;
    // emplace keeps the first entry, so an address listed both as gone and as read is reported as
    // gone.
    byAddress.emplace(g.address, std::move(d));
  }
  for (const auto& after : found.record) {
    const std::string addr = after->address();
    auto it = recorded.find(addr);
    if (it == recorded.end()) continue;
    Drift d;
    d.address = addr;
    d.before = it->second;
    d.changed = changedAttributes(d.before.attributes, after->attributes);
    d.idChanged = d.before.id != after->id;
    // An entry can be in record for its sensitive attribute names alone; that is not drift.
    if (d.changed.empty() && !d.idChanged) continue;
    d.after = *after;
    byAddress.emplace(addr, std::move(d));
  }
  std::vector<std::string> addresses;
  for (const auto& [addr, d] : byAddress) addresses.push_back(addr);
  std::vector<Drift> out;
  // The map iterates in plain string order, so its keys are sorted again; they are unique, so each
  // Drift is moved out once.
  for (const auto& addr : NaturalSorted(std::move(addresses))) {
    out.push_back(std::move(byAddress.at(addr)));
  }
  return out;
}

std::string FormatDrift(const std::vector<Drift>& drift) {
  if (drift.empty()) return "No changes outside the host: the state matches the objects.";
  int changed = 0, gone = 0;
  std::string out;
  for (const Drift& d : drift) {
    if (d.gone) {
      ++gone;
      out += "- " + d.address + " (gone from the appliance)\n";
      continue;
    }
    ++changed;
    out += "~ " + d.address + " (changed outside the host)\n";
    if (d.idChanged)
      out += "    id: " + ShowText(d.before.id) + " → " + ShowText(d.after.id) + "\n";
    std::set<std::string> hidden(d.before.sensitive.begin(), d.before.sensitive.end());
    // Sensitive on either side hides both values, so a mark added or removed in between does not
    // reveal the other one.
    hidden.insert(d.after.sensitive.begin(), d.after.sensitive.end());
    for (const auto& name : d.changed) {
      const bool secret = hidden.count(name) != 0;
      out += "    " + name + ": " + ShowValue(d.before.attributes.value(name, Json()), secret) +
             " → " + ShowValue(d.after.attributes.value(name, Json()), secret) + "\n";
    }
  }
  // These count resources: one with three changed attributes adds 1.
  out += "\nRefresh: " + std::to_string(changed) + " changed, " + std::to_string(gone) +
         " gone outside the host.";
  return out;
}

}  // namespace host
