/*
 * Checks a resource's configuration against the plugin's schema and collects every problem instead
 * of stopping at the first. Attributes that were given are tested for existence, for being
 * settable and, where the value is known, for type. Required attributes that were not given are
 * then reported, unless a default or the environment supplies them.
 */
#include "host/plan/schema_check.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "host/base/suggest.h"
#include "host/base/terminal_text.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

const char* typeName(pb::AttributeType type) {
  switch (type) {
    case pb::INTEGER:
      return "integer";
    case pb::BOOLEAN:
      return "boolean";
    default:
      return "string";
  }
}

// The names must be spelled as in typeName, since CheckConfig compares the two as text.
const char* kindOf(const Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  return "string";
}

// Whether the plugin finds a value without the configuration; the plugin
// runs in the host's environment. An empty variable counts as unset.
bool suppliedElsewhere(const AttrInfo& a) {
  if (a.hasDefault) return true;
  // The fallback flag below counts only for attributes that name an environment variable; without
  // one, only a default can supply the value.
  if (a.envVar.empty()) return false;
  const char* v = std::getenv(a.envVar.c_str());
  return (v && *v) || a.hasEnvFallback;
}

}  // namespace

std::vector<ConfigError> CheckConfig(const SchemaInfo& schema, const Json& known,
                                     const std::vector<std::string>& unknown) {
  // Unknown attributes count as given: their names are checked and they satisfy a requirement,
  // though their values aren't available yet. The set also puts the errors of the first loop in
  // name order.
  std::set<std::string> given(unknown.begin(), unknown.end());
  for (const auto& [name, v] : known.items()) given.insert(name);
  std::vector<ConfigError> errors;
  for (const auto& name : given) {
    auto it = schema.find(name);
    if (it == schema.end()) {
      std::vector<std::string> known;
      for (const auto& [k, info] : schema) {
        // Suggests only attributes a user may set, leaving out those that are purely computed.
        if (!info.computed || info.optional || info.required) known.push_back(k);
      }
      std::sort(known.begin(), known.end());
      errors.push_back({name, "unknown attribute \"" + name + "\"" + DidYouMean(name, known)});
      continue;
    }
    const AttrInfo& a = it->second;
    // An attribute that is both computed and optional may be set; only a purely computed one is
    // refused.
    if (a.computed && !a.optional && !a.required) {
      errors.push_back({name, "attribute \"" + name + "\" is computed and cannot be set"});
    }
    auto value = known.find(name);
    // An attribute whose value is still unknown has no type to check yet.
    if (value == known.end()) continue;
    // The type is judged after Normalize, so a value is accepted or refused by its converted form,
    // not as it was written.
    Json wire = Normalize(schema, name, *value);
    // Wrapping one side in a string_view makes this compare characters; two const char pointers
    // would compare addresses.
    if (std::string_view(kindOf(wire)) != typeName(a.type)) {
      errors.push_back({name, "attribute \"" + name + "\": expected " + typeName(a.type) +
                                  ", got " + kindOf(wire)});
    }
  }
  // Reported in name order; usually none is missing, so only those are sorted.
  std::vector<const SchemaInfo::value_type*> missing;
  for (const auto& entry : schema) {
    const AttrInfo& a = entry.second;
    if (a.required && !given.count(entry.first) && !suppliedElsewhere(a)) missing.push_back(&entry);
  }
  std::sort(missing.begin(), missing.end(),
            [](const auto* x, const auto* y) { return x->first < y->first; });
  for (const auto* entry : missing) {
    const std::string& name = entry->first;
    const AttrInfo& a = entry->second;
    std::string msg = "missing required attribute \"" + name + "\"";
    if (!a.envVar.empty()) msg += " (set it in the configuration or in " + a.envVar + ")";
    if (!a.ifMissing.empty()) msg += "; " + ShowText(a.ifMissing);
    errors.push_back({name, msg});
  }
  return errors;
}

}  // namespace host
