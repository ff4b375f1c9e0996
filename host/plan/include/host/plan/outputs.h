// The configuration's outputs: their values as a plan expects them, as
// the state holds them after an apply, and as text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/json.h"
#include "host/plan/config.h"
#include "host/plan/plan.h"
#include "host/state/state.h"

namespace host {

// One output's value; unknown until the apply makes what it refers to.
struct OutputValue {
  std::string name;
  std::optional<Json> value;  // none: known only after apply
  bool sensitive = false;
  // False when it refers to a resource the plan leaves out (--target): the
  // plan says nothing about it.
  bool planned = true;
};

// Each output (by name) as the plan would leave it: values of resources
// the plan creates or replaces are unknown where the plan does not know
// them. A destroy leaves none.
std::vector<OutputValue> PlannedOutputs(const Config& cfg, const Plan& plan);

// The state's form of the outputs ({NAME: {"value": V, "sensitive": B}})
// from the resources as recorded: `entry` gives an address's entry, or
// none. An output whose resource the state does not hold is left out.
using EntryOf = std::function<std::optional<StateResource>(const std::string& address)>;
Json RecordedOutputs(const Config& cfg, const EntryOf& entry);

// "Changes to Outputs:" and a line per output that the plan adds, changes
// or removes against `recorded` (the state's form); empty when none does.
std::string FormatOutputChanges(const std::vector<OutputValue>& planned, const Json& recorded);

// A line "NAME = VALUE" per output of the state's form, in natural order
// (joined by line ends, none after the last); a sensitive one shows as
// (sensitive). Empty when there is none.
std::string OutputLines(const Json& recorded);

// The state's form as programs are shown it ({NAME: {"sensitive": B,
// "value": V}}): a sensitive output keeps its mark, not its value.
Json ShownOutputs(const Json& recorded);

// One value as an output line shows it: text quoted, numbers and bools
// bare.
std::string ShowOutputValue(const Json& value);

}  // namespace host
