// The field-descriptor codec: one table of fields per record type drives
// both its JSON encoding and its decoding. Internal to axclient; the object
// types (objects.cc) define the tables.
//
// Encoding writes the fields in table order, leaving out those marked
// kOmitEmpty when empty. Decoding fills the fields an object mentions,
// matching a key exactly first, then ignoring ASCII letter case.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "axclient/json.h"
#include "axclient/objects.h"

namespace axclient::codec {

// Appends a member whose key the caller knows to be new (the object's own
// insert searches every member for a duplicate first).
void appendMember(Json& obj, std::string key, Json value);

// The member for `key`: the exact key first, else the first key equal to it
// but for ASCII letter case. Null when neither exists.
const Json* findMember(const Json& obj, std::string_view key);

// Generic objects are maps: written with keys in ascending byte order at
// every level. Depth is bounded by ParseJson for anything from an answer.
Json sortedCopy(const Json& j);

// Where a value sits, for error texts.
struct Ctx {
  std::string_view record;
  std::string_view key;
};

absl::Status mismatch(const Json& j, const Ctx& ctx, std::string_view kind);

template <class T>
struct Field {
  std::string_view key;
  bool omitEmpty;
  bool (*isEmpty)(const T&);
  Json (*encode)(const T&);
  absl::Status (*decode)(const Json&, T&, const Ctx&);
};

template <class T>
struct Table {
  std::string_view name;
  std::span<const Field<T>> fields;
};

// Specialised once per record type, inner records before the outer ones.
template <class T>
const Table<T>& tableOf();

template <class T>
Json encodeRecord(const T& v) {
  const auto& fields = tableOf<T>().fields;
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(fields.size());
  for (const auto& f : fields) {
    if (f.omitEmpty && f.isEmpty(v)) continue;
    appendMember(out, std::string(f.key), f.encode(v));
  }
  return out;
}

// Fills the fields the object mentions; a null leaves the record unchanged.
template <class T>
absl::Status decodeMembers(const Json& j, T& out) {
  const Table<T>& table = tableOf<T>();
  for (const auto& f : table.fields) {
    const Json* member = findMember(j, f.key);
    if (member == nullptr) continue;
    if (absl::Status err = f.decode(*member, out, Ctx{table.name, f.key}); !err.ok()) return err;
  }
  return absl::OkStatus();
}

template <class T>
absl::Status decodeRecord(const Json& j, T& out) {
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_object()) {
    return absl::InternalError("json: cannot unmarshal " + DescribeJson(j) +
                               " into value of type " + std::string(tableOf<T>().name));
  }
  return decodeMembers(j, out);
}

// Codec<V>: emptiness, encoding and decoding of one field value type. The
// primary template serves the record types that have a table.
template <class V>
struct Codec {
  static bool empty(const V&) { return false; }  // nested records are always written
  static Json encode(const V& v) { return encodeRecord(v); }
  static absl::Status decode(const Json& j, V& out, const Ctx& ctx) {
    if (!j.is_null() && !j.is_object()) return mismatch(j, ctx, tableOf<V>().name);
    return decodeRecord(j, out);
  }
};

template <>
struct Codec<std::string> {
  static bool empty(const std::string& v) { return v.empty(); }
  static Json encode(const std::string& v) { return v; }
  static absl::Status decode(const Json& j, std::string& out, const Ctx& ctx) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_string()) return mismatch(j, ctx, "text");
    out = j.get_ref<const std::string&>();
    return absl::OkStatus();
  }
};

template <>
struct Codec<bool> {
  static bool empty(bool v) { return !v; }
  static Json encode(bool v) { return v; }
  static absl::Status decode(const Json& j, bool& out, const Ctx& ctx) {
    if (j.is_null()) return absl::OkStatus();
    if (!j.is_boolean()) return mismatch(j, ctx, "boolean");
    out = j.get<bool>();
    return absl::OkStatus();
  }
};

template <>
struct Codec<int64_t> {
  static bool empty(int64_t v) { return v == 0; }
  static Json encode(int64_t v) { return v; }
  static absl::Status decode(const Json& j, int64_t& out, const Ctx& ctx) {
    if (j.is_null()) return absl::OkStatus();
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch(j, ctx, "signed integer");
      }
      out = static_cast<int64_t>(u);
      return absl::OkStatus();
    }
    if (!j.is_number_integer()) return mismatch(j, ctx, "signed integer");
    out = j.get<int64_t>();
    return absl::OkStatus();
  }
};

template <>
struct Codec<uint64_t> {
  static bool empty(uint64_t v) { return v == 0; }
  static Json encode(uint64_t v) { return v; }
  static absl::Status decode(const Json& j, uint64_t& out, const Ctx& ctx) {
    if (j.is_null()) return absl::OkStatus();
    if (j.is_number_unsigned()) {
      out = j.get<uint64_t>();
      return absl::OkStatus();
    }
    if (!j.is_number_integer() || j.get<int64_t>() < 0) {
      return mismatch(j, ctx, "unsigned integer");
    }
    out = static_cast<uint64_t>(j.get<int64_t>());
    return absl::OkStatus();
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static bool empty(const std::optional<E>& v) { return !v.has_value(); }
  static Json encode(const std::optional<E>& v) { return v ? Codec<E>::encode(*v) : Json(); }
  static absl::Status decode(const Json& j, std::optional<E>& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.reset();
      return absl::OkStatus();
    }
    // Decode into the value already held, as into any other nested record.
    E value = out.value_or(E{});
    if (absl::Status err = Codec<E>::decode(j, value, ctx); !err.ok()) return err;
    out = std::move(value);
    return absl::OkStatus();
  }
};

// A list is replaced whole by the decoded entries.
template <class E>
struct Codec<std::vector<E>> {
  static bool empty(const std::vector<E>& v) { return v.empty(); }
  static Json encode(const std::vector<E>& v) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<E>::encode(e));
    return out;
  }
  static absl::Status decode(const Json& j, std::vector<E>& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.clear();
      return absl::OkStatus();
    }
    if (!j.is_array()) return mismatch(j, ctx, "list");
    std::vector<E> decoded(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (absl::Status err = Codec<E>::decode(j[i], decoded[i], ctx); !err.ok()) return err;
    }
    out = std::move(decoded);
    return absl::OkStatus();
  }
};

// Generic object (map from text to any JSON value).
template <>
struct Codec<Json> {
  static bool empty(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }
  static Json encode(const Json& v) { return sortedCopy(v); }
  static absl::Status decode(const Json& j, Json& out, const Ctx& ctx) {
    if (j.is_null()) {
      out = Json::object();
      return absl::OkStatus();
    }
    if (!j.is_object()) return mismatch(j, ctx, "generic object");
    out = j;
    return absl::OkStatus();
  }
};

// Text map.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static bool empty(const Map& v) { return v.empty(); }
  static Json encode(const Map& v) {
    Json out = Json::object();
    for (const auto& [k, val] : v) appendMember(out, k, val);
    return out;
  }
  static absl::Status decode(const Json& j, Map& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.clear();
      return absl::OkStatus();
    }
    if (!j.is_object()) return mismatch(j, ctx, "text map");
    Map decoded;
    for (const auto& [k, val] : j.items()) {
      if (!val.is_null() && !val.is_string()) return mismatch(val, ctx, "text");
      decoded[k] = val.is_string() ? val.get<std::string>() : std::string();
    }
    out = std::move(decoded);
    return absl::OkStatus();
  }
};

template <>
struct Codec<EA> {
  static bool empty(const EA& v) { return v.empty(); }
  static Json encode(const EA& v) { return EAToJson(v); }
  // Attribute errors travel unchanged: they name the attribute themselves.
  static absl::Status decode(const Json& j, EA& out, const Ctx&) { return EAFromJson(j, out); }
};

template <>
struct Codec<EADefListValue> {
  static bool empty(const EADefListValue& v) { return v.value.empty(); }
  static Json encode(const EADefListValue& v) { return EADefListValueToJson(v); }
  static absl::Status decode(const Json& j, EADefListValue& out, const Ctx&) {
    return EADefListValueFromJson(j, out);
  }
};

template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  using Value = V;
};

enum Omit : bool { kAlways = false, kOmitEmpty = true };

// The descriptor of member M under `key`.
template <auto M>
constexpr Field<typename MemberOf<M>::Class> F(std::string_view key, Omit omit) {
  using C = typename MemberOf<M>::Class;
  using V = typename MemberOf<M>::Value;
  return {key, omit == kOmitEmpty, [](const C& o) { return Codec<V>::empty(o.*M); },
          [](const C& o) { return Codec<V>::encode(o.*M); },
          [](const Json& j, C& o, const Ctx& ctx) { return Codec<V>::decode(j, o.*M, ctx); }};
}

#define AXCLIENT_TABLE(Type, ...)                      \
  template <>                                          \
  const Table<Type>& tableOf<Type>() {                 \
    static const Field<Type> fields[] = {__VA_ARGS__}; \
    static const Table<Type> table{#Type, fields};     \
    return table;                                      \
  }

}  // namespace axclient::codec
