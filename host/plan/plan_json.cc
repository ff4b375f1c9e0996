/*
 * Converts planned changes and states to JSON, and a plan's JSON back to changes. PlanJson writes
 * one entry per change plus a summary, and leaves out sensitive values unless asked to keep them,
 * listing only their names. ChangesFromPlanJson reads the entries back through changeFromJson,
 * which puts empty strings where values were withheld. Both directions take action names from
 * actionName, so a new action must be added there and to the list in actionNamed.
 */
#include "host/plan/plan_json.h"

#include <algorithm>
#include <optional>
#include <set>

#include "host/base/natural_order.h"

namespace host {

namespace {

// The sensitive members of values that are set.
std::set<std::string> sensitiveSet(const Json& values, const std::set<std::string>& sensitive) {
  std::set<std::string> out;
  for (const auto& name : sensitive) {
    auto it = values.find(name);
    // A null counts as unset, so the result tells on which side of a change a sensitive value was
    // really present.
    if (it != values.end() && !it->is_null()) out.insert(name);
  }
  return out;
}

// values without the sensitive members.
Json visible(const Json& values, const std::set<std::string>& sensitive) {
  Json out = Json::object();
  for (const auto& [name, v] : values.items()) {
    // Nulls are dropped along with the hidden members, so an unset attribute and an absent one
    // look alike in the output.
    if (!sensitive.count(name) && !v.is_null()) out[name] = v;
  }
  return out;
}

const char* actionName(PlannedChange::Action a) {
  switch (a) {
    case PlannedChange::Create:
      return "create";
    case PlannedChange::Update:
      return "update";
    case PlannedChange::Delete:
      return "delete";
    case PlannedChange::Replace:
      return "replace";
    case PlannedChange::ReadOnly:
      return "read";
    case PlannedChange::NoOp:
      return "no-op";
  }
  return "";
}

void putAddress(const std::string& address, Json* j) {
  // Only the first dot splits: "network.web.a" gives type "network" and name "web.a". Without a
  // dot the whole address becomes the type and the name is empty.
  const size_t dot = address.find('.');
  (*j)["address"] = address;
  (*j)["type"] = address.substr(0, dot);
  (*j)["name"] = dot == std::string::npos ? "" : address.substr(dot + 1);
}

}  // namespace

Json PlanJson(const ChangeList& changes, bool withSensitive) {
  Json list = Json::array();
  int add = 0, change = 0, destroy = 0;
  for (const PlannedChange& c : changes) {
    // An empty set hides nothing. PlanDigest asks for that, so that its digest covers the
    // sensitive values too.
    const std::set<std::string> hidden = withSensitive ? std::set<std::string>() : c.sensitive;
    Json j = Json::object();
    putAddress(c.address, &j);
    j["action"] = actionName(c.action);
    if (c.action == PlannedChange::Replace) {
      // A Replace may come without details; its reason is then written as an empty string.
      const Replacement r = c.replacement ? *c.replacement : Replacement{};
      j["reason"] = r.reason;
      if (!r.forcedBy.empty()) j["forces_replacement"] = r.forcedBy;
      if (!r.dependency.empty()) j["replaced_dependency"] = r.dependency;
    }
    const bool creates = c.action != PlannedChange::Delete;
    const bool updates = c.action == PlannedChange::Update;
    const bool hadBefore = updates || c.action == PlannedChange::Replace;
    // A Replace counts under both add and destroy, so one Create, one Update and one Replace give
    // add 2, change 1, destroy 1.
    add += creates && !updates;
    change += updates;
    destroy += c.action == PlannedChange::Delete || c.action == PlannedChange::Replace;
    j["before"] = hadBefore ? visible(c.before, hidden) : Json();
    Json after = creates ? visible(c.after, hidden) : Json();
    if (creates) {
      // after can hold the prior's value for a name that is not yet known; erasing it leaves the
      // name in after_unknown alone.
      for (const auto& name : c.unknown) after.erase(name);
    }
    j["after"] = std::move(after);
    j["after_unknown"] = creates ? Json(c.unknown) : Json::array();
    // This is the same set changedLines prints, so the JSON and the text name the same attributes.
    const std::set<std::string> changed =
        hadBefore ? ChangingAttributes(c) : std::set<std::string>();
    j["changed"] = changed;
    j["sensitive"] = c.sensitive;
    j["before_sensitive"] =
        hadBefore ? sensitiveSet(c.before, c.sensitive) : std::set<std::string>();
    j["after_sensitive"] = creates ? sensitiveSet(c.after, c.sensitive) : std::set<std::string>();
    list.push_back(std::move(j));
  }
  return {{"format_version", kPlanJsonFormatVersion},
          {"resource_changes", std::move(list)},
          {"summary", {{"add", add}, {"change", change}, {"destroy", destroy}}}};
}

namespace {

std::optional<PlannedChange::Action> actionNamed(const std::string& name) {
  for (auto a : {PlannedChange::Create, PlannedChange::Update, PlannedChange::Delete,
                 PlannedChange::Replace, PlannedChange::ReadOnly, PlannedChange::NoOp}) {
    if (name == actionName(a)) return a;
  }
  return std::nullopt;
}

// One entry of "resource_changes"; nullopt for an unknown action. The
// library's type errors are caught by the caller.
std::optional<PlannedChange> changeFromJson(const Json& j) {
  // Only what the JSON carries is filled in; dependencies, prior, configIndex and plannedRaw keep
  // their defaults.
  PlannedChange c;
  c.address = j.at("address").get<std::string>();
  const std::optional<PlannedChange::Action> action =
      actionNamed(j.at("action").get<std::string>());
  if (!action) return std::nullopt;
  c.action = *action;
  // A side that does not exist was written as null and stays null here.
  c.before = j.at("before").is_object() ? j.at("before") : Json();
  c.after = j.at("after").is_object() ? j.at("after") : Json();
  c.unknown = j.at("after_unknown").get<std::set<std::string>>();
  c.changed = j.at("changed").get<std::vector<std::string>>();
  c.sensitive = j.at("sensitive").get<std::set<std::string>>();
  if (c.action == PlannedChange::Replace) {
    c.replacement = std::make_shared<const Replacement>(
        Replacement{j.value("reason", ""), j.value("forces_replacement", std::set<std::string>()),
                    j.value("replaced_dependency", "")});
  }
  // Sensitive values were left out: a stand-in keeps their lines and
  // counts, and shows as "(sensitive)" as it did.
  // (Plans saved before the sets were kept name every sensitive one.)
  for (const auto& name : j.value("before_sensitive", c.sensitive)) {
    // The test matters because assigning a member to a null JSON value turns it into an object,
    // which would give a Create a before side.
    if (c.before.is_object()) c.before[name] = "";
  }
  for (const auto& name : j.value("after_sensitive", c.sensitive)) {
    if (c.after.is_object() && !c.unknown.count(name)) c.after[name] = "";
  }
  return c;
}

}  // namespace

absl::StatusOr<std::vector<PlannedChange>> ChangesFromPlanJson(const Json& plan) {
  const absl::Status invalid =
      absl::InvalidArgumentError("the plan is not in the form plan --json gives");
  std::vector<PlannedChange> changes;
  try {
    for (const Json& j : plan.at("resource_changes")) {
      std::optional<PlannedChange> c = changeFromJson(j);
      // One bad entry rejects the whole plan, so a caller never gets a partial list.
      if (!c) return invalid;
      changes.push_back(*std::move(c));
    }
  } catch (const std::exception&) {
    return invalid;
  }
  return changes;
}

Json StateJson(const State& state) {
  Json list = Json::array();
  std::vector<std::string> addresses;
  for (const auto& [addr, r] : state.resources) addresses.push_back(addr);
  // The addresses are sorted naturally on their own, then looked up again, since the map's order
  // is not the one wanted.
  for (const std::string& addr : NaturalSorted(std::move(addresses))) {
    const StateResource& r = state.resources.at(addr);
    std::set<std::string> hidden(r.sensitive.begin(), r.sensitive.end());
    list.push_back({{"address", addr},
                    {"type", r.type},
                    {"name", r.name},
                    {"id", r.id},
                    {"tainted", r.tainted},
                    {"attributes", visible(r.attributes, hidden)},
                    {"sensitive", r.sensitive},
                    {"dependencies", r.dependencies}});
  }
  return {{"format_version", kJsonFormatVersion},
          {"serial", state.serial},
          {"resources", std::move(list)}};
}

}  // namespace host
