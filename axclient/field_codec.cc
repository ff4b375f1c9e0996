#include "field_codec.h"

#include <algorithm>

namespace axclient::codec {
namespace {

using Members = Json::object_t::Container;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Goes straight to the underlying container without looking for the key, so adding one twice
// leaves two members.
void appendMember(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().Members::emplace_back(std::move(key), std::move(value));
}

// An exact match wins wherever it stands: for "name", {"Name":1,"name":2} gives 2, while
// {"NAME":3} gives 3 through the second pass. The pointer refers into obj.
const Json* findMember(const Json& obj, std::string_view key) {
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members) {
    if (asciiEqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

// Arrays keep their order while objects inside them are sorted: [{"b":1,"a":2}] becomes
// [{"a":2,"b":1}].
Json sortedCopy(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(j.size());
    for (const auto& e : j) arr.push_back(sortedCopy(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<const Members::value_type*> order;
  for (const auto& m : j.get_ref<const Json::object_t&>()) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (auto* m : order) appendMember(out, m->first, sortedCopy(m->second));
  return out;
}

absl::Status mismatch(const Json& j, const Ctx& ctx, std::string_view kind) {
  return absl::InternalError("json: cannot unmarshal " + DescribeJson(j) + " into field " +
                             std::string(ctx.record) + "." + std::string(ctx.key) + " of type " +
                             std::string(kind));
}

}  // namespace axclient::codec
