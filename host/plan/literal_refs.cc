#include "literal_refs.h"

#include <optional>

namespace host {

namespace {

const AttrValue* valueOf(const ResourceConfig& rc, const std::string& name) {
  for (const auto& [n, v] : rc.attributes) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The value as written, comparable between resources: a literal's text, a
// reference's own spelling (never equal to a literal's), or the default.
std::string written(const ResourceConfig& rc, const SchemaInfo& schema, const std::string& name) {
  const AttrValue* v = valueOf(rc, name);
  if (v == nullptr) {
    auto it = schema.find(name);
    return it != schema.end() && it->second.hasDefault ? "=" + it->second.defaultText : "=";
  }
  if (!v->hasReferences()) {
    return "=" + (v->literal.is_string() ? v->literal.get<std::string>() : v->literal.dump());
  }
  std::string text = "$";
  for (const AttrValue::Part& p : v->parts) {
    text += p.ref ? "${" + p.ref->address() + "." + p.ref->attr + "}" : p.text;
  }
  return text;
}

// The literal text of an attribute, when it is one.
std::optional<std::string> literalText(const ResourceConfig& rc, const std::string& name) {
  const AttrValue* v = valueOf(rc, name);
  if (v == nullptr || v->hasReferences() || !v->literal.is_string()) return std::nullopt;
  return v->literal.get<std::string>();
}

std::vector<LiteralFinding> findingsOf(const Config& cfg, const ResourceConfig& rc,
                                       const SchemaInfo& schema, const SchemaLookup& schemaOf) {
  std::vector<LiteralFinding> out;
  for (const auto& [name, value] : rc.attributes) {
    auto a = schema.find(name);
    if (a == schema.end() || a->second.refersToType.empty()) continue;
    const AttrInfo& mark = a->second;
    std::optional<std::string> text = literalText(rc, name);
    if (!text) continue;
    for (const ResourceConfig& other : cfg.resources) {
      if (other.type != mark.refersToType || &other == &rc) continue;
      const SchemaInfo* otherSchema = schemaOf(other.type);
      if (otherSchema == nullptr || literalText(other, mark.refersToAttr) != text) continue;
      bool agree = true;
      for (const std::string& s : mark.refersScope) {
        agree = agree && written(rc, schema, s) == written(other, *otherSchema, s);
      }
      if (!agree) continue;
      const std::string ref = "${" + other.address + "." + mark.refersToAttr + "}";
      out.push_back({rc.address, "attribute \"" + name + "\": \"" + *text + "\" is the " +
                                     mark.refersToAttr + " of " + other.address +
                                     ", which this configuration manages: write \"" + ref +
                                     "\" instead, so that replacing or destroying " +
                                     other.address + " takes this resource along"});
    }
  }
  return out;
}

}  // namespace

std::vector<LiteralFinding> FindLiteralReferences(const Config& cfg, const SchemaLookup& schemaOf) {
  std::vector<LiteralFinding> out;
  for (const ResourceConfig& rc : cfg.resources) {
    const SchemaInfo* schema = schemaOf(rc.type);
    if (schema == nullptr) continue;
    for (LiteralFinding& f : findingsOf(cfg, rc, *schema, schemaOf)) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace host
