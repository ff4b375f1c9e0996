// What a configured resource's values come to once its references are
// looked up, and which of its attributes inherit sensitivity through them.
// Used by the planner, the applier, import and validate alike.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/base/json.h"
#include "host/plan/config.h"
#include "host/state/state.h"

namespace host {

// The configuration of rc with references resolved by lookup; unresolved
// ones are listed in unknown (with the reference in because, when given).
Json ResolveConfig(const ResourceConfig& rc, const Lookup& lookup,
                   std::vector<std::string>* unknown,
                   std::map<std::string, std::string>* because = nullptr);

// lifecycle.ignore_changes: the attributes it names take the prior's
// values (or stay unset with it), known even where the configuration's
// are not; without a prior (a create) the configuration's stand.
void KeepIgnoredChanges(const ResourceConfig& rc, const StateResource* prior, Json* values,
                        std::vector<std::string>* unknown);

// Whether the schema of `type` marks `attr` sensitive (false for a type it
// does not know).
using SchemaSensitive = std::function<bool(const std::string& type, const std::string& attr)>;

// For each configured resource (by position), the attributes whose value
// holds, through a reference (directly or through other resources), a
// sensitive attribute's value: they are hidden like it. Each resource is
// looked at once, dependencies first, so the cost is linear in the
// references however they share targets.
std::vector<std::set<std::string>> SensitiveByReference(const Config& cfg,
                                                        const SchemaSensitive& sensitive);

}  // namespace host
