// Attribute values on the wire: text conversion (protocol version 4 and
// environment defaults) and typed values (protocol version 5).
//
// Private to the framework. Errors never quote the value of a sensitive
// attribute.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin/plugin.h"
#include "proto/provider.pb.h"

namespace plugin {

using Values = std::map<std::string, Value>;

inline constexpr int kProtocolV4 = 4;
inline constexpr int kProtocolV5 = 5;

// The attribute named `name`, or nullptr.
const Attribute* FindAttribute(const Schema& schema, const std::string& name);

Type TypeOf(const Value& value);
// "string", "integer" or "boolean".
const char* TypeName(Type type);
// "", 0 or false.
Value EmptyValue(Type type);

// The canonical text: strings unchanged, decimal integers, "true"/"false".
std::string FormatText(const Value& value);

// Converts text to `type`. Booleans accept 1, t, T, TRUE, true, True, 0, f,
// F, FALSE, false, False; integers are signed 64-bit decimal. On failure the
// error (InvalidArgument) says why, e.g. `"maybe" is not a boolean`, and quotes the text only
// when `hideText` is false.
absl::StatusOr<Value> ParseText(Type type, const std::string& text, bool hideText);

// How DecodeValues treats attributes the schema does not know.
enum class Unknown { Reject, Drop };

// What DecodeValues found: every value that decoded, and one error per value
// that did not (a message in the other version's form is one error, and then
// no value is read), in the order of the attributes' names.
struct DecodedValues {
  Values values;
  std::vector<std::string> errors;
};

// Decodes the attributes of one message for the agreed protocol version,
// checking them against the schema.
DecodedValues DecodeValues(int version, const veldmark::plugin::AttributeValues& in,
                           const Schema& schema, Unknown unknown = Unknown::Reject);

// Writes values in the form of the protocol version.
void EncodeValues(int version, const Values& values, veldmark::plugin::AttributeValues* out);

}  // namespace plugin
