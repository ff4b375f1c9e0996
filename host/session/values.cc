/*
 * Converts attribute values between the host's JSON and the plugin's messages. Protocol version 4
 * carries them as plain texts in a flat map, other versions as typed values. The schema supplies
 * the wanted type in both directions, and setTypedValue holds the conversion that EncodeValues and
 * Normalize share.
 */
#include "host/session/values.h"

#include <optional>

#include "common/number.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

bool parseInt(const std::string& s, int64_t* out) {
  const std::optional<int64_t> v = common::ParseInt64(s);
  if (!v) return false;
  *out = *v;
  return true;
}

// Accepts exactly "true" and "false"; other spellings such as "True" or "1" return false and leave
// *out alone.
bool parseBool(const std::string& s, bool* out) {
  if (s == "true") return *out = true, true;
  if (s == "false") return *out = false, true;
  return false;
}

// Strings go without JSON quotes, other kinds in their JSON form: "a" gives a, 7 gives 7, true
// gives true.
std::string flatText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Sets *out, a Value with nothing set, to v as an attribute of type.
void setTypedValue(const Json& v, pb::AttributeType type, pb::Value* out) {
  // A string is converted if the schema wants another type and the text parses: "42" for an
  // INTEGER becomes 42. Text that does not parse, such as "abc", stays a string instead of being
  // dropped.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t i;
    bool b;
    if (type == pb::INTEGER && parseInt(s, &i)) {
      out->set_int_value(i);
    } else if (type == pb::BOOLEAN && parseBool(s, &b)) {
      out->set_bool_value(b);
    } else {
      out->set_string_value(s);
    }
  } else if (v.is_boolean()) {
    // Booleans and integers change only for a STRING attribute, so true becomes "true" and 5
    // becomes "5". A boolean given for an INTEGER stays a boolean. Kinds without a branch, such as
    // null, fractions and lists, leave *out unset.
    if (type == pb::STRING) {
      out->set_string_value(v.get<bool>() ? "true" : "false");
    } else {
      out->set_bool_value(v.get<bool>());
    }
  } else if (v.is_number_integer()) {
    if (type == pb::STRING) {
      out->set_string_value(v.dump());
    } else {
      out->set_int_value(v.get<int64_t>());
    }
  }
}

}  // namespace

SchemaInfo MakeSchemaInfo(const pb::Schema& schema) {
  SchemaInfo info;
  for (const auto& a : schema.attributes()) {
    const pb::ObjectReference& r = a.refers_to();
    // The values are matched to AttrInfo's fields by position, so their order must follow the
    // order of its declaration.
    info[a.name()] = AttrInfo{a.type(),
                              a.sensitive(),
                              a.computed(),
                              a.required(),
                              a.optional(),
                              a.has_default(),
                              a.env_var(),
                              a.has_env_fallback(),
                              a.requires_replace(),
                              a.default_text(),
                              r.type_name(),
                              r.attribute(),
                              {r.scope().begin(), r.scope().end()},
                              a.if_missing()};
  }
  return info;
}

void EncodeValues(int version, const SchemaInfo& schema, const Json& attrs,
                  const std::vector<std::string>& unknown, pb::AttributeValues* out) {
  auto& flat = *out->mutable_flat();
  auto& typed = *out->mutable_typed();
  for (const auto& [name, v] : attrs.items()) {
    // A null is encoded like an absent attribute: no entry is written.
    if (v.is_null()) continue;
    if (version == 4) {
      flat[name] = flatText(v);
    } else {
      auto it = schema.find(name);
      // A name the schema lacks gets the unspecified type, under which the value keeps its own
      // JSON kind.
      pb::AttributeType type =
          it == schema.end() ? pb::ATTRIBUTE_TYPE_UNSPECIFIED : it->second.type;
      // Filled where it is kept, not made aside and moved in.
      pb::Value& slot = typed[name];
      // An entry left in out from before must be emptied, since setTypedValue may set nothing.
      slot.Clear();
      setTypedValue(v, type, &slot);
    }
  }
  for (const auto& name : unknown) out->add_unknown(name);
}

Json DecodeValues(int version, const SchemaInfo& schema, const pb::AttributeValues& in) {
  Json out = Json::object();
  if (version == 4) {
    for (const auto& [name, text] : in.flat()) {
      auto it = schema.find(name);
      int64_t i;
      bool b;
      // Version 4 sends only text, so the schema restores the kind: "8080" becomes 8080 for an
      // INTEGER. Unknown names and text that does not parse stay strings.
      if (it != schema.end() && it->second.type == pb::INTEGER && parseInt(text, &i)) {
        out[name] = i;
      } else if (it != schema.end() && it->second.type == pb::BOOLEAN && parseBool(text, &b)) {
        out[name] = b;
      } else {
        out[name] = text;
      }
    }
  } else {
    // Typed values carry their own kind, so the schema is not consulted here.
    for (const auto& [name, v] : in.typed()) {
      switch (v.kind_case()) {
        case pb::Value::kStringValue:
          out[name] = v.string_value();
          break;
        case pb::Value::kIntValue:
          out[name] = v.int_value();
          break;
        case pb::Value::kBoolValue:
          out[name] = v.bool_value();
          break;
        default:
          break;  // null: not set
      }
    }
  }
  return out;
}

// Sends the value through the same conversion as EncodeValues, so "5" and 5 compare equal for an
// INTEGER attribute. Null, names outside the schema and kinds the conversion cannot carry come
// back unchanged.
Json Normalize(const SchemaInfo& schema, const std::string& name, const Json& value) {
  auto it = schema.find(name);
  if (it == schema.end() || value.is_null()) return value;
  pb::Value v;
  setTypedValue(value, it->second.type, &v);
  switch (v.kind_case()) {
    case pb::Value::kStringValue:
      return v.string_value();
    case pb::Value::kIntValue:
      return v.int_value();
    case pb::Value::kBoolValue:
      return v.bool_value();
    default:
      return value;
  }
}

std::string ShowValue(const Json& value, bool sensitive) {
  // Tested before null, so the output does not even reveal that a sensitive value is unset.
  if (sensitive) return "(sensitive)";
  if (value.is_null()) return "null";
  // The JSON form escapes C0 itself; DEL and C1 pass through it.
  return ShowText(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace host
