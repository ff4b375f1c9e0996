/*
 * Every read goes through GetOk, which picks the stored value, else the schema's default, else the
 * type's empty value; the typed getters then narrow that result.
 */
#include "plugin/plugin.h"
#include "plugin/values.h"

#include <utility>

namespace plugin {

// Keeps only the pointer, so the schema must outlive this object; null turns off type checks and
// defaults.
ResourceData::ResourceData(const Schema* schema, std::map<std::string, Value> values,
                           std::string id)
    : schema_(schema), values_(std::move(values)), id_(std::move(id)) {}

Value ResourceData::Get(const std::string& name) const { return GetOk(name).value; }

ResourceData::Read ResourceData::GetOk(const std::string& name) const {
  const Attribute* attr = schema_ ? FindAttribute(*schema_, name) : nullptr;
  auto it = values_.find(name);
  // A value of the wrong type (a callback's mistake) reads as if unset.
  if (it != values_.end() && (!attr || TypeOf(it->second) == attr->type)) {
    return {it->second, true};
  }
  if (!attr) return {std::string(), false};
  // A default of the wrong type is skipped: an Int attribute with default "5" reads as 0.
  if (attr->defaultValue && TypeOf(*attr->defaultValue) == attr->type) {
    return {*attr->defaultValue, false};
  }
  return {EmptyValue(attr->type), false};
}

std::string ResourceData::GetString(const std::string& name) const {
  Value v = Get(name);
  auto* s = std::get_if<std::string>(&v);
  return s ? std::move(*s) : std::string();
}

int64_t ResourceData::GetInt(const std::string& name) const {
  Value v = Get(name);
  auto* i = std::get_if<int64_t>(&v);
  return i ? *i : 0;
}

bool ResourceData::GetBool(const std::string& name) const {
  Value v = Get(name);
  auto* b = std::get_if<bool>(&v);
  return b ? *b : false;
}

// Checks neither name nor type; a mismatched value still shows in Values() though GetOk passes
// over it.
void ResourceData::Set(const std::string& name, Value value) { values_[name] = std::move(value); }

}  // namespace plugin
