// The machine-readable forms of a plan (plan --json) and of the state
// (show --json). Both carry "format_version"; a reader accepts any "1.x"
// (members may be added within a major version, never changed or removed).
// Sensitive values are left out of both and their names listed instead.
#pragma once

#include <vector>

#include "absl/status/statusor.h"

#include "host/plan/config.h"
#include "host/plan/plan_print.h"
#include "host/state/state.h"

namespace host {

// Of the state's form.
inline constexpr const char* kJsonFormatVersion = "1.0";
// Of the plan's: 1.1 gave a replacement its "before" and "changed", and
// added "before_sensitive" and "after_sensitive".
inline constexpr const char* kPlanJsonFormatVersion = "1.1";

// {"format_version", "resource_changes": [{"address", "type", "name",
//  "action": "create"|"update"|"delete"|"replace", ["reason": "tainted"],
//  "before", "after", "after_unknown", "changed", "sensitive",
//  "before_sensitive", "after_sensitive"}],
//  "summary": {"add", "change", "destroy"}}
// "before" is set for an update and a replacement, "changed" names what
// changes in them (ChangingAttributes). "sensitive" names the sensitive
// attributes; "before_sensitive" and "after_sensitive" those of them that
// hold a value, which is left out.
// withSensitive puts the sensitive values in too (for a digest, never shown).
Json PlanJson(const ChangeList& changes, bool withSensitive = false);

// The changes of a plan in PlanJson's form, as FormatPlan shows them again:
// what PlanJson left out (sensitive values) stands in as "(sensitive)".
// InvalidArgument when plan is not in that form.
absl::StatusOr<std::vector<PlannedChange>> ChangesFromPlanJson(const Json& plan);

// {"format_version", "serial", "resources": [{"address", "type", "name",
//  "id", "tainted", "attributes", "sensitive", "dependencies"}]}
Json StateJson(const State& state);

}  // namespace host
