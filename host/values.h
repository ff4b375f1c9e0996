// Attribute values between the host's typed JSON and the wire forms of the
// two protocol versions: version 4 sends texts, version 5 typed values.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/config.h"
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

// Text from the plugin or the appliance (ids, error texts) made safe for a
// terminal: control characters (C0, DEL, and C1 as UTF-8) show as \n, \r,
// \t or \xHH (C1: \u0080 to \u009f), so that none of them moves the
// cursor, clears the screen or hides what was printed before. Everything
// else, backslashes included, stays as it is.
std::string ShowText(std::string_view text);

// A message from the plugin (an error text, which may quote the appliance)
// for a terminal: as ShowText, but its line ends stay line ends, and every
// line after the first is indented by four blanks, so that no line of it
// can pass for one of the host's own.
std::string ShowMessage(std::string_view text);

}  // namespace host
