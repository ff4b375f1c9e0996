// Attribute values between the host's typed JSON and the wire forms of the
// two protocol versions: version 4 sends texts, version 5 typed values.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/base/json.h"
#include "host/base/terminal_text.h"
#include "proto/provider.pb.h"

namespace host {

struct AttrInfo {
  veldmark::plugin::AttributeType type = veldmark::plugin::STRING;
  bool sensitive = false;
  bool computed = false;
  bool required = false;
  bool optional = false;
  // Where the plugin finds a value the configuration leaves out.
  bool hasDefault = false;
  std::string envVar{};
  bool hasEnvFallback = false;
  // A change of it replaces the object: the update cannot make it.
  bool requiresReplace = false;
  std::string defaultText{};  // with hasDefault: the default, as text
  // Non-empty: a value of it can name the object a resource of this type
  // manages through refersToAttr, when the attributes of refersScope agree.
  std::string refersToType{};
  std::string refersToAttr{};
  std::vector<std::string> refersScope{};
  // A required attribute's line for the user when it is left out; may be empty.
  std::string ifMissing{};
};

// The attributes of one schema by name.
using SchemaInfo = std::unordered_map<std::string, AttrInfo>;

SchemaInfo MakeSchemaInfo(const veldmark::plugin::Schema& schema);

// Writes attrs (a JSON object of strings, integers and booleans) in the
// version's form; `unknown` names attributes known only after apply.
// Version 5 converts a value to the schema's type where it converts
// losslessly (text "42" for an integer) and otherwise sends it as it is,
// for the plugin to report.
void EncodeValues(int version, const SchemaInfo& schema, const Json& attrs,
                  const std::vector<std::string>& unknown, veldmark::plugin::AttributeValues* out);

// Reads values back into typed JSON; version 4 texts are converted to the
// schema's types (a text that does not convert stays text).
Json DecodeValues(int version, const SchemaInfo& schema,
                  const veldmark::plugin::AttributeValues& in);

// The value in the schema's type where it converts losslessly (as version 5
// sends it), else unchanged.
Json Normalize(const SchemaInfo& schema, const std::string& name, const Json& value);

// The value for people: JSON form, or "(sensitive)". Control characters
// show escaped, as in ShowText.
std::string ShowValue(const Json& value, bool sensitive);

}  // namespace host
