// A configuration's input variables: their declarations (the top-level
// "variable" object) and the values a run gives them.
//
//   "variable": {"tenant": {"type": "string", "default": "t1",
//                           "description": "...", "sensitive": false}}
//
// Types: "string", "number" (a whole number, as attributes hold),
// "bool", "map" or "map(string)" (a map of strings), and
// {"map": {"FIELD": "string"|"number"|"bool", ...}} (a map of objects
// with those members; each object must hold every member).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "host/base/json.h"

namespace host {

struct VariableDecl {
  std::string name;
  Json type;  // as declared: "string", "number", "bool", "map", or {"map": {FIELD: TYPE}}
  std::optional<Json> defaultValue;
  std::string description;
  bool sensitive = false;
};

// "description" (a string) and "sensitive" (a bool), which variables and
// outputs both carry: whether `key` is one of them, its value then checked
// and taken (InvalidArgument saying what it must be).
absl::StatusOr<bool> TakeDescriptionOrSensitive(const std::string& key, const Json& value,
                                                std::string* description, bool* sensitive);

// Parses the "variable" object; errors name the variable.
absl::StatusOr<std::vector<VariableDecl>> ParseVariableDecls(const Json& declared);

// The value converted to the declared type, or InvalidArgument saying
// what was expected. `text`: the value came as text (--var, the
// environment, a terminal), so a number or bool is read from it and a map
// from JSON.
absl::StatusOr<Json> CheckVariableValue(const VariableDecl& decl, const Json& value, bool text);

// Where a run's values come from, later ones winning: the default, each
// --var-file (JSON objects, in order), VELDMARK_VAR_NAME, each --var
// NAME=VALUE. A saved plan's values replace all of them.
struct VariableInputs {
  // --var-file: (path, text) in the order given.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> assignments;            // --var NAME=VALUE, in order
  std::map<std::string, std::string> environment;  // NAME (without the prefix) -> text
  // Asks on a terminal for a variable nothing set; null without one.
  std::function<std::optional<std::string>(const VariableDecl&)> ask;
  // A saved plan's values: when set, the only source.
  std::optional<Json> saved;
};

// The prefix of a variable's name in the environment.
inline constexpr const char* kVariableEnvPrefix = "VELDMARK_VAR_";

// Every declared variable's value, by name. Errors: an --var or a file
// that sets an undeclared variable (with "did you mean"), a value of the
// wrong type (naming its source), a variable left without a value (naming
// the ways to set it).
absl::StatusOr<std::map<std::string, Json>> ResolveVariables(const std::vector<VariableDecl>& decls,
                                                             const VariableInputs& inputs);

}  // namespace host
