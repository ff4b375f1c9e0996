/*
 * Renders a list of changes as the text a user reads: a legend, a heading with attribute lines for
 * each change, and a closing count. FormatPlan drives it, sending a Create to createdLines and an
 * Update or Replace to changedLines, while a Delete gets its heading alone. ChangingAttributes
 * settles which attributes get an old → new line, and PlanJson uses it as well, so a change there
 * alters both outputs. Every value passes through ShowValue with its sensitive flag.
 */
#include "host/plan/plan_print.h"

#include <algorithm>

#include "host/session/values.h"

namespace host {

namespace {

std::string shown(const PlannedChange& c, const Json& values, const std::string& name,
                  bool afterApply) {
  // Applies to the new side only: the old value of the same attribute is known and is shown.
  if (afterApply && c.unknown.count(name)) return "(known after apply)";
  auto it = values.find(name);
  return ShowValue(it == values.end() ? Json() : *it, c.sensitive.count(name) != 0);
}

std::string replaceNote(const PlannedChange& c) {
  // The bare text also serves a replacement forced by attributes, since changedLines marks each of
  // those on its own line.
  if (!c.replacement) return "must be replaced";
  const Replacement& r = *c.replacement;
  if (r.reason == kReplaceTainted) return "tainted, must be replaced";
  if (r.reason == kReplaceRequested) return "replacement requested with --replace";
  if (r.reason == kReplaceDependency) {
    return "must be replaced: replaced because " + r.dependency + " is replaced";
  }
  return "must be replaced";
}

// The line that opens a resource: its symbol, address and what happens.
std::string heading(const PlannedChange& c) {
  switch (c.action) {
    case PlannedChange::Create:
      return "+ " + c.address + " will be created";
    case PlannedChange::Update:
      return "~ " + c.address + " will be updated in place";
    case PlannedChange::Delete:
      return "- " + c.address + " will be destroyed";
    case PlannedChange::Replace:
      return "-/+ " + c.address + " (" + replaceNote(c) + ")";
    case PlannedChange::ReadOnly:
    case PlannedChange::NoOp:
      break;
  }
  return "";
}

// Every attribute the resource has before or after, set or known later.
std::set<std::string> attributeNames(const PlannedChange& c) {
  std::set<std::string> names(c.unknown);
  for (const Json* values : {&c.before, &c.after}) {
    // items() on a null value yields nothing, so a side that does not exist adds no names.
    for (const auto& [name, v] : values->items()) {
      if (!v.is_null()) names.insert(name);
    }
  }
  return names;
}

}  // namespace

std::set<std::string> ChangingAttributes(const PlannedChange& c) {
  std::set<std::string> names(c.changed.begin(), c.changed.end());
  // An Update shows just what was recorded as changed. With changed {size}, forcedBy {zone} and
  // unknown {id}, an Update gives size, while a Replace gives id, size and zone.
  if (c.action != PlannedChange::Replace) return names;
  if (c.replacement) names.insert(c.replacement->forcedBy.begin(), c.replacement->forcedBy.end());
  names.insert(c.unknown.begin(), c.unknown.end());
  return names;
}

namespace {

// Old → new for what changes, then how many attributes stay as they are.
void changedLines(const PlannedChange& c, std::string* out) {
  const std::set<std::string> changing = ChangingAttributes(c);
  // The set is sorted, so the lines come out in name order and a name found in several sources is
  // printed once.
  for (const auto& name : changing) {
    *out +=
        "    " + name + ": " + shown(c, c.before, name, false) + " → " +
        shown(c, c.after, name, true) +
        (c.replacement && c.replacement->forcedBy.count(name) ? "  # forces replacement\n" : "\n");
  }
  size_t unchanged = 0;
  // Each comparison adds 0 or 1: with attributes a, b and c, of which b changes, the count is 2.
  for (const auto& name : attributeNames(c)) unchanged += changing.count(name) == 0;
  if (unchanged > 0) {
    *out += "    (" + std::to_string(unchanged) +
            (unchanged == 1 ? " unchanged attribute hidden)\n" : " unchanged attributes hidden)\n");
  }
}

void attributeLine(const std::string& name, const std::string& value, std::string* out) {
  out->append("    ").append(name).append(": ").append(value).push_back('\n');
}

// Every attribute set or known later, in name order: the planned values and
// the unknown names are both sorted by name, so one walk merges them.
void createdLines(const PlannedChange& c, std::string* out) {
  static const std::string kLater = "(known after apply)";
  auto unknown = c.unknown.begin();
  // With after {a: 1, c: 2} and unknown {b, c, d}, this prints a with its value, then b and c as
  // known later; d is left for the loop at the end. The walk relies on both sides having the same
  // sort order.
  for (auto it = c.after.begin(); it != c.after.end(); ++it) {
    const std::string& name = it.key();
    while (unknown != c.unknown.end() && *unknown < name) attributeLine(*unknown++, kLater, out);
    // An unknown name wins over a value planned for it, and moving the iterator on here keeps it
    // from being printed twice.
    if (unknown != c.unknown.end() && *unknown == name) {
      attributeLine(*unknown++, kLater, out);
    } else if (!it->is_null()) {
      attributeLine(name, ShowValue(*it, c.sensitive.count(name) != 0), out);
    }
  }
  // Unknown names that sort after the last planned value, or all of them when there are no planned
  // values.
  for (; unknown != c.unknown.end(); ++unknown) attributeLine(*unknown, kLater, out);
}

// The symbols the plan uses, each with its meaning, in a fixed order.
std::string legend(const ChangeList& changes) {
  static const struct {
    PlannedChange::Action action;
    const char* line;
  } kSymbols[] = {
      {PlannedChange::Create, "  + create"},
      {PlannedChange::Update, "  ~ update in place"},
      {PlannedChange::Delete, "  - destroy"},
      {PlannedChange::Replace, "  -/+ destroy, then create anew (replace)"},
  };
  std::string out = "Resource actions are shown with these symbols:\n";
  // The table's order is the order printed, whatever the order of the changes; symbols that no
  // change uses are left out.
  for (const auto& s : kSymbols) {
    const bool used = std::any_of(changes.begin(), changes.end(),
                                  [&](const PlannedChange& c) { return c.action == s.action; });
    if (used) out += std::string(s.line) + "\n";
  }
  return out + "\n";
}

}  // namespace

std::string FormatPlan(const ChangeList& changes) {
  if (changes.empty()) return "No changes.";
  int add = 0, change = 0, destroy = 0;
  std::string out = legend(changes);
  for (const PlannedChange& c : changes) {
    // Entries that change nothing get neither a heading nor a place in the counts.
    if (!c.Changes()) continue;
    out += heading(c) + "\n";
    // A Replace is counted here and under destroy, so two replacements alone read as 2 to add, 0
    // to change, 2 to destroy.
    add += c.action == PlannedChange::Create || c.action == PlannedChange::Replace;
    change += c.action == PlannedChange::Update;
    destroy += c.action == PlannedChange::Delete || c.action == PlannedChange::Replace;
    if (c.action == PlannedChange::Create) createdLines(c, &out);
    if (c.action == PlannedChange::Update || c.action == PlannedChange::Replace) {
      changedLines(c, &out);
    }
  }
  out += "\nPlan: " + std::to_string(add) + " to add, " + std::to_string(change) + " to change, " +
         std::to_string(destroy) + " to destroy.";
  return out;
}

}  // namespace host
