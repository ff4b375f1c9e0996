/*
 * Works out the values of a configuration's outputs and shows them. PlannedOutputs resolves each
 * output's expression against a plan, while RecordedOutputs resolves it against state entries;
 * both do so through a lookup that also notes, as it runs, facts about the resources it meets. The
 * recorded form, an object that maps a name to its value and sensitive flag, is what the other
 * functions read: ShownOutputs strips it, OutputLines prints it and FormatOutputChanges compares
 * it with the planned values. ShowOutputValue masks nothing, so its callers test the flag first.
 */
#include "host/plan/outputs.h"

#include <algorithm>

#include "host/base/natural_order.h"
#include "host/base/terminal_text.h"

namespace host {

namespace {

constexpr const char* kHidden = "(sensitive)";
constexpr const char* kKnownAfterApply = "(known after apply)";

// Whether the value takes a sensitive attribute's value.
bool takesSensitive(const AttrValue& v, const std::function<bool(const Reference&)>& sensitive) {
  for (const auto& part : v.parts) {
    // An id does not count as sensitive, so an output that refers only to ids stays visible unless
    // it is declared sensitive itself.
    if (part.ref && part.ref->attr != "id" && sensitive(*part.ref)) return true;
  }
  return false;
}

}  // namespace

std::vector<OutputValue> PlannedOutputs(const Config& cfg, const Plan& plan) {
  std::vector<OutputValue> out;
  // A destroying plan leaves plan.configured empty, so the lookups below would index past its end.
  if (plan.destroying) return out;
  for (const OutputConfig& o : cfg.outputs) {
    auto change = [&](const Reference& ref) -> const PlannedChange& {
      // plan.configured runs parallel to cfg.resources, so the configuration's index serves for
      // both.
      return plan.configured[cfg.index.at(ref.address())];
    };
    bool planned = true;
    Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
      const PlannedChange& c = change(ref);
      // ReadOnly is what startPlan sets until a resource is planned; one left out by targeting
      // keeps it, and FormatOutputChanges then says nothing of the output.
      if (c.action == PlannedChange::ReadOnly) {
        planned = false;
        return std::nullopt;
      }
      if (ref.attr == "id") {
        // A replaced object has a prior, but its id goes with it, so the new id is as unknown as a
        // created one's.
        if (c.action == PlannedChange::Create || c.action == PlannedChange::Replace || !c.prior)
          return std::nullopt;
        return Json(c.prior->id);
      }
      // This test must come before the look into after, which can still hold the prior's value for
      // an unknown name.
      if (c.unknown.count(ref.attr)) return std::nullopt;
      auto it = c.after.find(ref.attr);
      if (it != c.after.end()) return *it;
      // A NoOp that kept no values reads as its prior.
      if (c.prior) {
        auto p = c.prior->attributes.find(ref.attr);
        if (p != c.prior->attributes.end()) return *p;
      }
      // Known but unset: a null, as opposed to the nullopt of a value still to come.
      return Json();
    };
    OutputValue v{o.name, Resolve(o.value, lookup), o.sensitive};
    // Read only now, since the lookup clears the flag while Resolve runs.
    v.planned = planned;
    v.sensitive = v.sensitive || takesSensitive(o.value, [&](const Reference& ref) {
                    return change(ref).sensitive.count(ref.attr) > 0;
                  });
    out.push_back(std::move(v));
  }
  return out;
}

Json RecordedOutputs(const Config& cfg, const EntryOf& entry) {
  Json out = Json::object();
  for (const OutputConfig& o : cfg.outputs) {
    bool missing = false;
    bool sensitive = o.sensitive;
    Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
      std::optional<StateResource> r = entry(ref.address());
      if (!r) {
        missing = true;
        return std::nullopt;
      }
      if (ref.attr == "id") return Json(r->id);
      // The flag is raised as a side effect of resolving, so it is complete only once Resolve has
      // returned.
      if (std::find(r->sensitive.begin(), r->sensitive.end(), ref.attr) != r->sensitive.end())
        sensitive = true;
      auto it = r->attributes.find(ref.attr);
      return it == r->attributes.end() ? Json() : *it;
    };
    std::optional<Json> v = Resolve(o.value, lookup);
    // An output that names a resource without an entry is left out whole, not recorded as null.
    if (!v || missing) continue;
    out[o.name] = {{"value", *std::move(v)}, {"sensitive", sensitive}};
  }
  return out;
}

Json ShownOutputs(const Json& recorded) {
  Json out = Json::object();
  for (const auto& [name, entry] : recorded.items()) {
    const bool sensitive = entry.value("sensitive", false);
    out[name] = {{"sensitive", sensitive}};
    // A hidden value has no "value" key at all, so a reader can tell it from a value that is null.
    if (!sensitive) out[name]["value"] = entry.value("value", Json());
  }
  return out;
}

std::string ShowOutputValue(const Json& value) {
  if (value.is_string()) {
    // Appended rather than "\"" + temporary: g++ 12 at -O3 warns falsely
    // (-Wrestrict) on the latter.
    std::string shown = "\"";
    shown += ShowText(value.get<std::string>());
    shown += '"';
    return shown;
  }
  if (value.is_null()) return "null";
  return value.dump();
}

namespace {

std::string shown(const Json& entry) {
  if (entry.value("sensitive", false)) return kHidden;
  return ShowOutputValue(entry.value("value", Json()));
}

}  // namespace

std::string FormatOutputChanges(const std::vector<OutputValue>& planned, const Json& recorded) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const OutputValue& o : planned) {
    // Noted before the skip below, or an output that was not planned would be listed as removed.
    names.push_back(o.name);
    if (!o.planned) continue;
    const std::string now = !o.value      ? kKnownAfterApply
                            : o.sensitive ? kHidden
                                          : ShowOutputValue(*o.value);
    auto old = recorded.find(o.name);
    if (old == recorded.end()) {
      lines.push_back("  + " + o.name + " = " + now);
      continue;
    }
    // A change of the flag alone counts: a recorded 5 that becomes sensitive shows as 5 →
    // (sensitive). An unknown value is never the same.
    const bool same = o.value && *o.value == old->value("value", Json()) &&
                      o.sensitive == old->value("sensitive", false);
    if (!same) lines.push_back("  ~ " + o.name + " = " + shown(*old) + " → " + now);
  }
  for (const auto& [name, entry] : recorded.items()) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      lines.push_back("  - " + name + " = " + shown(entry));
  }
  if (lines.empty()) return "";
  std::string out = "\nChanges to Outputs:\n";
  for (const auto& l : lines) out += l + "\n";
  out.pop_back();
  return out;
}

std::string OutputLines(const Json& recorded) {
  if (!recorded.is_object() || recorded.empty()) return "";
  std::vector<std::string> names;
  for (const auto& [name, entry] : recorded.items()) names.push_back(name);
  std::string out;
  for (const auto& name : NaturalSorted(std::move(names))) {
    out += (out.empty() ? "" : "\n") + name + " = " + shown(recorded.at(name));
  }
  return out;
}

}  // namespace host
