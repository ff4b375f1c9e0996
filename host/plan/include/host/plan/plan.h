// The plan: what a run is going to do to each resource, as one value. The
// planner makes it; the printer, plan --json, the saved-plan writer and the
// applier read it, and the applier executes exactly it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/plan/config.h"
#include "host/state/state.h"

namespace host {

// Why a resource is replaced (plan --json's "reason").
inline constexpr const char* kReplaceTainted = "tainted";
inline constexpr const char* kReplaceAttribute = "requires_replace";
inline constexpr const char* kReplaceDependency = "dependency_replaced";
inline constexpr const char* kReplaceRequested = "replace_requested";  // --replace

// Why a resource is replaced, and what forces it.
struct Replacement {
  std::string reason;              // one of the kReplace* words
  std::set<std::string> forcedBy;  // the attributes whose change forces it
  std::string dependency;          // the replaced dependency that takes this object with it
};

struct PlannedChange {
  // Replace: destroyed, then created anew. ReadOnly: only read (refreshed),
  // nothing to change. NoOp: configured and unchanged.
  enum Action { Create, Update, Delete, Replace, ReadOnly, NoOp };
  Action action = Create;
  std::string address;
  // The state's entry this change starts from, as refreshed: what an
  // update or replacement is applied to and a delete destroys. A NoOp keeps
  // it only when another resource refers to it (apply resolves the
  // reference from it) or when the state must learn its new dependencies or
  // sensitive attributes. Shared, never copied: the refresh's findings may
  // hold the same entry.
  std::shared_ptr<const StateResource> prior;
  // Objects when set; null (reads as empty, allocates nothing) until then.
  Json before;                    // prior attributes, as shown (update, replace)
  Json after;                     // planned attributes (create, update, replace)
                                  // (a NoOp keeps them only if another refers to it)
  std::set<std::string> unknown;  // known only after apply
  // Of `unknown`, those that wait for another resource's value, with the
  // reference they wait for (TYPE.NAME.ATTR); the others the provider
  // computes.
  std::map<std::string, std::string> unknownBecause;
  // Update: the attributes that differ, as the plugin planned them.
  // Replace: those whose new value differs from the old object's, or that
  // are known only after apply.
  std::vector<std::string> changed;
  std::set<std::string> sensitive;  // never shown
  // Replace: why. Null for every other action: kept aside, as most changes
  // are no replacement and a plan holds one entry per resource.
  std::shared_ptr<const Replacement> replacement;
  std::vector<std::string> dependencies;  // addresses applied before this one

  // For the applier, not shown.
  int configIndex = -1;  // position in the configuration; -1: left it
  // The plugin's plan as it came (serialized: a fraction of the parsed
  // message's size), sent back at apply.
  std::string plannedRaw;
  // Values known only after apply: the plugin validates and plans the
  // resource at apply time, with the values of its dependencies.
  bool configUnknown = false;

  bool Changes() const { return action != ReadOnly && action != NoOp; }
};

// Changes as shown, by reference into the Plan that holds them: showing a
// plan copies none of its values.
using ChangeList = std::vector<std::reference_wrapper<const PlannedChange>>;

// What the refresh found that the state does not hold yet. The plan only
// carries it: the applier writes it, before any change, once the run is
// approved.
struct RefreshFindings {
  // Entries whose id, attributes or sensitive attributes differ from the
  // state's, as read.
  std::vector<std::shared_ptr<const StateResource>> record;
  struct Gone {
    std::string address;
    // Answered NotFound in a destroy: it counts as destroyed.
    bool countsAsDestroyed = false;
  };
  // What the plugin says no longer exists: it leaves the state.
  std::vector<Gone> forget;

  bool Empty() const { return record.empty() && forget.empty(); }
};

struct Plan {
  bool destroying = false;
  RefreshFindings refresh;
  // By configuration position (NoOp for what --target leaves out); empty
  // in a destroy, which plans no configured resource.
  std::vector<PlannedChange> configured;
  // What leaves the state (left the configuration, or destroy), in natural
  // order.
  std::vector<PlannedChange> deletes;

  // Everything that changes, as shown: configured resources in
  // configuration order, then the deletes.
  // Valid while the plan is.
  ChangeList Shown() const {
    ChangeList out;
    for (const auto& c : configured) {
      if (c.Changes()) out.push_back(c);
    }
    out.insert(out.end(), deletes.begin(), deletes.end());
    return out;
  }
  // Once the plan is shown and saved: frees the values only showing reads
  // (before, after); what the applier reads (the priors) stays.
  void DropShownValues() {
    for (auto* list : {&configured, &deletes}) {
      for (PlannedChange& c : *list) c.before = c.after = Json();
    }
  }
  bool HasChanges() const {
    for (const auto& c : configured) {
      if (c.Changes()) return true;
    }
    return !deletes.empty();
  }
};

}  // namespace host
