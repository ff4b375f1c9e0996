#include "host/plan/drift.h"

#include <set>

#include "host/base/natural_order.h"
#include "host/base/terminal_text.h"
#include "host/session/values.h"

namespace host {

std::vector<Drift> FindDrift(const std::map<std::string, StateResource>& recorded,
                             const std::map<std::string, StateResource>& refreshed) {
  std::vector<std::string> addresses;
  for (const auto& [addr, r] : recorded) addresses.push_back(addr);
  std::vector<Drift> out;
  for (const auto& addr : NaturalSorted(std::move(addresses))) {
    const StateResource& before = recorded.at(addr);
    Drift d;
    d.address = addr;
    d.before = before;
    auto it = refreshed.find(addr);
    if (it == refreshed.end()) {
      d.gone = true;
      out.push_back(std::move(d));
      continue;
    }
    const StateResource& after = it->second;
    std::set<std::string> names;
    for (const auto& [name, v] : before.attributes.items()) names.insert(name);
    for (const auto& [name, v] : after.attributes.items()) names.insert(name);
    for (const auto& name : names) {
      if (before.attributes.value(name, Json()) != after.attributes.value(name, Json())) {
        d.changed.push_back(name);
      }
    }
    d.idChanged = before.id != after.id;
    if (d.changed.empty() && !d.idChanged) continue;
    d.after = after;
    out.push_back(std::move(d));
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
    hidden.insert(d.after.sensitive.begin(), d.after.sensitive.end());
    for (const auto& name : d.changed) {
      const bool secret = hidden.count(name) != 0;
      out += "    " + name + ": " + ShowValue(d.before.attributes.value(name, Json()), secret) +
             " → " + ShowValue(d.after.attributes.value(name, Json()), secret) + "\n";
    }
  }
  out += "\nRefresh: " + std::to_string(changed) + " changed, " + std::to_string(gone) +
         " gone outside the host.";
  return out;
}

}  // namespace host
