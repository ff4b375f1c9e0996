#include "host/plan/plan_print.h"

#include <algorithm>

#include "host/session/values.h"

namespace host {

namespace {

std::string shown(const PlannedChange& c, const Json& values, const std::string& name,
                  bool afterApply) {
  if (afterApply && c.unknown.count(name)) return "(known after apply)";
  auto it = values.find(name);
  return ShowValue(it == values.end() ? Json() : *it, c.sensitive.count(name) != 0);
}

std::string replaceNote(const PlannedChange& c) {
  if (c.replaceReason == kReplaceTainted) return "tainted, must be replaced";
  if (c.replaceReason == kReplaceRequested) return "replacement requested with --replace";
  if (c.replaceReason == kReplaceDependency) {
    return "must be replaced: replaced because " + c.replacedDependency + " is replaced";
  }
  return "must be replaced";
}

}  // namespace

std::string FormatPlan(const ChangeList& changes) {
  if (changes.empty()) return "No changes.";
  int add = 0, change = 0, destroy = 0;
  std::string out;
  for (const PlannedChange& c : changes) {
    switch (c.action) {
      case PlannedChange::Create:
      case PlannedChange::Replace: {
        ++add;
        if (c.action == PlannedChange::Replace) {
          ++destroy;
          out += "-/+ " + c.address + " (" + replaceNote(c) + ")\n";
        } else {
          out += "+ " + c.address + "\n";
        }
        std::set<std::string> names(c.unknown);
        names.insert(c.forcesReplacement.begin(), c.forcesReplacement.end());
        for (const auto& [name, v] : c.after.items()) {
          if (!v.is_null()) names.insert(name);
        }
        for (const auto& name : names) {
          out += "    " + name + ": ";
          if (c.forcesReplacement.count(name)) {
            out += shown(c, c.before, name, false) + " → " + shown(c, c.after, name, true) +
                   "  # forces replacement\n";
          } else {
            out += shown(c, c.after, name, true) + "\n";
          }
        }
        break;
      }
      case PlannedChange::Update: {
        ++change;
        out += "~ " + c.address + "\n";
        std::vector<std::string> names = c.changed;
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
          out += "    " + name + ": " + shown(c, c.before, name, false) + " → " +
                 shown(c, c.after, name, true) + "\n";
        }
        break;
      }
      case PlannedChange::Delete:
        ++destroy;
        out += "- " + c.address + "\n";
        break;
      case PlannedChange::ReadOnly:
      case PlannedChange::NoOp:
        break;
    }
  }
  out += "\nPlan: " + std::to_string(add) + " to add, " + std::to_string(change) + " to change, " +
         std::to_string(destroy) + " to destroy.";
  return out;
}

}  // namespace host
