/*
 * Turns protocol messages into attribute values and back, in two wire forms: flat texts for
 * protocol version 4, typed values otherwise. Decoding sorts the message's entries by name, looks
 * each one up in the schema, and either parses its text or checks its kind against the declared
 * type. Problems are collected as messages beside the values that did decode, so a caller has to
 * look at the errors before relying on the values. Encoding needs no schema, because each value
 * carries its own type. Nothing here keeps state between calls.
 */
#include "plugin/values.h"

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace plugin {
namespace pb = veldmark::plugin;

namespace {

// Parse errors quote the text through this helper, so with hide set a sensitive value stays out of
// the message.
std::string quoteOrHide(const std::string& text, bool hide) {
  return hide ? std::string("the value") : "\"" + text + "\"";
}

// Matches whole texts exactly, with no trimming or case folding: "True" is accepted, while "tRUE",
// "yes" and " true" are errors.
absl::StatusOr<Value> parseBool(const std::string& text, bool hide) {
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(text)) return Value(true);
  if (kFalse.count(text)) return Value(false);
  return absl::InvalidArgumentError(quoteOrHide(text, hide) + " is not a boolean");
}

// Accepts decimal digits with one optional sign and nothing around them: "+7" gives 7, while "",
// "+", " 7" and "7x" are refused.
absl::StatusOr<Value> parseInt(const std::string& text, bool hide) {
  // from_chars takes no leading '+'; a sign is allowed once, digits must follow.
  size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  if (start == 1 && first != last && *first == '-') first = last;  // reject "+-1"
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n, 10);
  // On overflow from_chars still moves ptr past all the digits. So "9223372036854775808" ends at
  // last and gets the range message, while the same digits followed by "x" fall through to "not an
  // integer".
  if (ec == std::errc::result_out_of_range && ptr == last) {
    return absl::InvalidArgumentError(quoteOrHide(text, hide) +
                                      " is out of the 64-bit integer range");
  }
  if (ec != std::errc() || ptr != last || first == last) {
    return absl::InvalidArgumentError(quoteOrHide(text, hide) + " is not an integer");
  }
  return Value(n);
}

std::string attrError(const std::string& name, const absl::Status& why) {
  return absl::StrCat("attribute \"", name, "\": ", why.message());
}

// Converts one typed value; a value whose kind is not set is null.
absl::StatusOr<std::optional<Value>> fromTyped(const pb::Value& v, Type want) {
  // Stays empty for a null, which is returned as a success before the type check, so null fits an
  // attribute of any type.
  std::optional<Value> out;
  switch (v.kind_case()) {
    case pb::Value::kStringValue:
      out = v.string_value();
      break;
    case pb::Value::kIntValue:
      out = static_cast<int64_t>(v.int_value());
      break;
    case pb::Value::kBoolValue:
      out = v.bool_value();
      break;
    case pb::Value::KIND_NOT_SET:
      return out;
  }
  // Nothing is converted: the string "5" for an integer attribute fails with "expected integer,
  // got string". The message names only types, so it needs no hide flag.
  if (TypeOf(*out) != want) {
    return absl::InvalidArgumentError(
        absl::StrCat("expected ", TypeName(want), ", got ", TypeName(TypeOf(*out))));
  }
  return out;
}

// Writes the value into its place in the message, where it is kept.
void setTyped(const Value& value, pb::Value* v) {
  if (auto* s = std::get_if<std::string>(&value)) v->set_string_value(*s);
  if (auto* i = std::get_if<int64_t>(&value)) v->set_int_value(*i);
  if (auto* b = std::get_if<bool>(&value)) v->set_bool_value(*b);
}

}  // namespace

// Linear search; the result points into the schema, so it is valid only while the schema is
// unchanged, and is null for an unknown name.
const Attribute* FindAttribute(const Schema& schema, const std::string& name) {
  for (const auto& a : schema) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Type TypeOf(const Value& value) {
  if (std::holds_alternative<int64_t>(value)) return Type::Int;
  if (std::holds_alternative<bool>(value)) return Type::Bool;
  return Type::String;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::Int:
      return "integer";
    case Type::Bool:
      return "boolean";
    case Type::String:
      break;
  }
  return "string";
}

Value EmptyValue(Type type) {
  switch (type) {
    case Type::Int:
      return int64_t{0};
    case Type::Bool:
      return false;
    case Type::String:
      break;
  }
  return std::string();
}

// ParseText with the same type reads this text back to an equal value.
std::string FormatText(const Value& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::get<std::string>(value);
}

// Strings are taken as they are, the empty one included, so only integers and booleans can fail.
absl::StatusOr<Value> ParseText(Type type, const std::string& text, bool hideText) {
  switch (type) {
    case Type::Int:
      return parseInt(text, hideText);
    case Type::Bool:
      return parseBool(text, hideText);
    case Type::String:
      break;
  }
  return Value(text);
}

// One bad entry does not stop the rest, but entries in the wrong map for the version end decoding
// with a single error and no values.
DecodedValues DecodeValues(int version, const pb::AttributeValues& in, const Schema& schema,
                           Unknown unknown) {
  Values out;
  std::vector<std::string> errors;
  // Only the map belonging to the version is read below, so without this check the other map's
  // entries would be dropped silently.
  if (version == kProtocolV5 && !in.flat().empty()) {
    errors.push_back("protocol version 5 carries typed values, but the message holds flat texts");
    return {std::move(out), std::move(errors)};
  }
  if (version == kProtocolV4 && !in.typed().empty()) {
    errors.push_back("protocol version 4 carries flat texts, but the message holds typed values");
    return {std::move(out), std::move(errors)};
  }
  // Protobuf maps have no order; sort the names so errors come out stable.
  // Only one of the two maps holds anything here. Each entry keeps its
  // value, so no value is looked up a second time.
  const bool flat = version == kProtocolV4;
  // Pointers into the message, which must outlive the entries; the one for the unused form is
  // null.
  struct Entry {
    const std::string* name;
    const std::string* text;  // flat
    const pb::Value* typed;   // typed
  };
  std::vector<Entry> entries;
  entries.reserve(flat ? in.flat().size() : in.typed().size());
  if (flat) {
    for (const auto& [name, text] : in.flat()) entries.push_back({&name, &text, nullptr});
  } else {
    for (const auto& [name, value] : in.typed()) entries.push_back({&name, nullptr, &value});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return *a.name < *b.name; });
  for (const Entry& e : entries) {
    const std::string& name = *e.name;
    const Attribute* attr = FindAttribute(schema, name);
    if (!attr) {
      if (unknown == Unknown::Reject) errors.push_back("unknown attribute \"" + name + "\"");
      continue;
    }
    if (flat) {
      auto value = ParseText(attr->type, *e.text, attr->sensitive);
      if (!value.ok()) {
        errors.push_back(attrError(name, value.status()));
      } else {
        // Names arrive in ascending order, so the end is the right hint for each new key.
        out.emplace_hint(out.end(), name, *std::move(value));
      }
      continue;
    }
    auto value = fromTyped(*e.typed, attr->type);
    if (!value.ok()) {
      errors.push_back(attrError(name, value.status()));
    } else if (*value) {
      // A null is left out, so the result does not tell it from an attribute that was never sent.
      out.emplace_hint(out.end(), name, **std::move(value));
    }
  }
  return {std::move(out), std::move(errors)};
}

// Adds to what the message already holds, replacing entries of the same name but clearing nothing.
void EncodeValues(int version, const Values& values, pb::AttributeValues* out) {
  for (const auto& [name, value] : values) {
    if (version == kProtocolV4) {
      (*out->mutable_flat())[name] = FormatText(value);
    } else {
      setTyped(value, &(*out->mutable_typed())[name]);
    }
  }
}

}  // namespace plugin
