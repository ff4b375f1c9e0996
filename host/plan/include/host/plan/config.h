// The configuration file the development host reads:
//   {"provider": {NAME: {attributes...}}, "resource": {TYPE: {NAME: {attributes...}}}}
// Attribute values are JSON strings, integers or booleans. A string may hold
// references `${TYPE.NAME.ATTR}` (or `${TYPE.NAME.id}`) to another resource,
// as the whole value or embedded in text; `$${` stands for a literal `${`.
// References make the dependency graph, which must be free of cycles.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/base/address.h"
#include "host/base/json.h"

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
  bool whole() const { return parts.size() == 1 && parts[0].ref.has_value(); }
  bool hasReferences() const { return !parts.empty(); }
};

struct ResourceConfig {
  std::string type;
  std::string name;
  std::string address;
  std::vector<std::pair<std::string, AttrValue>> attributes;  // sorted by name
  std::vector<std::string> dependencies;                      // addresses, sorted, unique
  bool referenced = false;                                    // another resource refers to this one
};

struct Config {
  std::string providerName;
  Json provider = Json::object();                 // literal values only
  std::vector<ResourceConfig> resources;          // in natural order of address
  std::unordered_map<std::string, size_t> index;  // address -> position in resources

  // Frees every resource's attributes, keeping addresses and dependencies:
  // for a run that is done with the values (a destroy, once checked).
  void DropAttributes();
};

// Parses and checks a configuration: value kinds, reference syntax, unknown
// referenced resources and dependency cycles. Errors name the resource.
absl::StatusOr<Config> ParseConfig(std::string_view text);
// The file's text goes to *text when given (a saved plan keeps it).
absl::StatusOr<Config> LoadConfig(const std::string& path, std::string* text = nullptr);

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
