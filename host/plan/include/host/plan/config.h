// The configuration file the development host reads:
//   {"provider": {NAME: {attributes...}}, "resource": {TYPE: {NAME: {attributes...}}},
//    "variable": {...} (variables.h), "output": {NAME: {"value": V, "description": "...",
//    "sensitive": false}}, "required_providers": {NAME: {"version": CONSTRAINT}}}
// Attribute values are JSON strings, integers or booleans. A string may hold
// references `${TYPE.NAME.ATTR}` (or `${TYPE.NAME.id}`) to another resource,
// as the whole value or embedded in text; `$${` stands for a literal `${`.
// `${var.NAME}` stands for a variable's value, which is put in while the
// file is parsed (the whole value keeps the variable's type).
// A resource may carry, beside its attributes:
//   "for_each": a map (a literal object, or "${var.NAME}" of a map
//       variable): one instance TYPE.NAME["KEY"] per key, whose values may
//       use ${each.key}, ${each.value} (a map of strings) and
//       ${each.value.FIELD}; references name an instance as
//       ${TYPE.NAME["KEY"].ATTR} or ${TYPE.NAME[each.key].ATTR};
//   "depends_on": ["TYPE.NAME", ...]: applied after those (every instance
//       of a for_each), without a reference;
//   "lifecycle": {"prevent_destroy": true, "ignore_changes": ["ATTR", ...]}.
// References and depends_on make the dependency graph, which must be free
// of cycles.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/base/address.h"
#include "host/base/json.h"
#include "host/plan/variables.h"

namespace host {

struct Reference {
  std::string type;
  std::string name;
  std::string attr;  // "id" names the resource id
  std::string address() const { return Address(type, name); }
};

// One attribute value as written: a literal, or text with references.
struct AttrValue {
  Json literal;  // used when parts is empty
  // Pieces in order: literal text (ref empty) or a reference.
  struct Part {
    std::string text;
    std::optional<Reference> ref;
  };
  std::vector<Part> parts;
  // Exactly one reference and nothing else: the value keeps the referenced type.
  // The value holds a sensitive variable's: hidden as sensitive attributes are.
  bool sensitive = false;
  bool whole() const { return parts.size() == 1 && parts[0].ref.has_value(); }
  bool hasReferences() const { return !parts.empty(); }
};

struct ResourceConfig {
  std::string type;
  std::string name;
  std::string address;
  std::vector<std::pair<std::string, AttrValue>> attributes;  // sorted by name
  std::vector<std::string> dependencies;                      // addresses, sorted, unique
  bool referenced = false;  // another resource (or an output) refers to this one
  // Of dependencies, those that only depends_on names: they order the
  // work, but a replacement of one does not take this resource along.
  std::set<std::string> orderOnly;
  bool preventDestroy = false;             // lifecycle: no plan may destroy or replace it
  std::vector<std::string> ignoreChanges;  // lifecycle: planned from the state's values
};

struct OutputConfig {
  std::string name;
  AttrValue value;
  std::string description;
  bool sensitive = false;  // declared, or holding a sensitive variable's value
};

struct Config {
  std::string providerName;
  Json provider = Json::object();                 // literal values only
  std::vector<ResourceConfig> resources;          // in natural order of address
  std::unordered_map<std::string, size_t> index;  // address -> position in resources
  std::vector<OutputConfig> outputs;              // by name
  // The plugin version the configuration needs (a constraint, see
  // provider_version.h); empty: any.
  std::string requiredVersion;
  // The values the variables were given (a saved plan records them).
  std::map<std::string, Json> variables;

  // Frees every resource's attributes, keeping addresses and dependencies:
  // for a run that is done with the values (a destroy, once checked).
  void DropAttributes();
};

// Parses and checks a configuration: value kinds, reference syntax, unknown
// referenced resources and dependency cycles. Errors name the resource.
// The variables take their values from `inputs` (ResolveVariables).
absl::StatusOr<Config> ParseConfig(std::string_view text, const VariableInputs& inputs = {});
// The file's text goes to *text when given (a saved plan keeps it).
absl::StatusOr<Config> LoadConfig(const std::string& path, std::string* text = nullptr,
                                  const VariableInputs& inputs = {});

// Parses one attribute value of a resource.
absl::StatusOr<AttrValue> ParseValue(const Json& value);

// Returns the referenced value; nullopt means it is known only after apply.
// A null Json means the referenced attribute is not set.
using Lookup = std::function<std::optional<Json>(const Reference&)>;

// The value with its references replaced, or nullopt when any of them is
// unknown. Embedded values are written as text (integers in decimal,
// booleans as true/false, unset as empty text).
std::optional<Json> Resolve(const AttrValue& value, const Lookup& lookup);

}  // namespace host
