/*
 * Finds resources of one configuration that are tied to each other without a reference saying so.
 * Both searches compare values as text built from the configuration and the schema defaults, so
 * nothing is resolved and references count by their spelling. FindLiteralReferences first indexes
 * the literals held by attributes that some refers_to mark points at, then looks up each marked
 * literal in that index and compares the scope attributes of both sides. FindSameObjects makes a
 * key of each resource's identity attributes and reports later resources that repeat one.
 * Resources whose type has no schema are passed over.
 */
#include "literal_refs.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace host {

namespace {

// Gives a pointer into rc itself, valid only while rc's attributes stay unchanged; null means the
// configuration does not set the attribute, which callers tell apart from an empty value.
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
    // Without a default the result is a bare "=", so an attribute left out compares equal to one
    // written as an empty string.
    auto it = schema.find(name);
    return it != schema.end() && it->second.hasDefault ? "=" + it->second.defaultText : "=";
  }
  if (!v->hasReferences()) {
    // Appended, not "=" + a temporary: g++ 12 at -O3 warns falsely on that.
    std::string text = "=";
    // Text is taken without JSON quotes and other values are dumped, so the number 5 and the text
    // "5" both become "=5" and compare equal.
    text += v->literal.is_string() ? v->literal.get<std::string>() : v->literal.dump();
    return text;
  }
  // Text and references are joined in order: "x-" followed by a reference gives
  // "$x-${ADDRESS.ATTR}", while the literal "$x" gives "=$x", so the first character keeps the two
  // kinds apart.
  std::string text = "$";
  for (const AttrValue::Part& p : v->parts) {
    text += p.ref ? "${" + p.ref->address() + "." + p.ref->attr + "}" : p.text;
  }
  return text;
}

// The literal text of an attribute, when it is one.
std::optional<std::string> literalText(const ResourceConfig& rc, const std::string& name) {
  const AttrValue* v = valueOf(rc, name);
  // Unlike written(), this ignores schema defaults: an attribute left out neither counts as a
  // literal nor holds one.
  if (v == nullptr || v->hasReferences() || !v->literal.is_string()) return std::nullopt;
  return v->literal.get<std::string>();
}

// The resources by (type, attribute, literal text) for every attribute that
// a mark names, so that each literal is looked up, not compared with all.
using Holders =
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<const ResourceConfig*>>;

// Two passes, because a mark may point at a type that comes earlier in the configuration: the
// marks of all set attributes are gathered first, then the literals they point at are indexed. The
// index points into cfg.resources, so cfg must outlive it unchanged.
Holders holdersOf(const Config& cfg, const SchemaLookup& schemaOf) {
  std::set<std::pair<std::string, std::string>> marked;
  for (const ResourceConfig& rc : cfg.resources) {
    const SchemaInfo* schema = schemaOf(rc.type);
    if (schema == nullptr) continue;
    for (const auto& [name, value] : rc.attributes) {
      auto a = schema->find(name);
      if (a != schema->end() && !a->second.refersToType.empty()) {
        marked.emplace(a->second.refersToType, a->second.refersToAttr);
      }
    }
  }
  Holders out;
  for (const ResourceConfig& rc : cfg.resources) {
    for (const auto& [type, attr] : marked) {
      if (rc.type != type) continue;
      if (std::optional<std::string> text = literalText(rc, attr)) {
        out[{type, attr, *text}].push_back(&rc);
      }
    }
  }
  return out;
}

std::vector<LiteralFinding> findingsOf(const ResourceConfig& rc, const SchemaInfo& schema,
                                       const Holders& holders, const SchemaLookup& schemaOf) {
  std::vector<LiteralFinding> out;
  for (const auto& [name, value] : rc.attributes) {
    auto a = schema.find(name);
    if (a == schema.end() || a->second.refersToType.empty()) continue;
    const AttrInfo& mark = a->second;
    std::optional<std::string> text = literalText(rc, name);
    if (!text) continue;
    auto held = holders.find({mark.refersToType, mark.refersToAttr, *text});
    if (held == holders.end()) continue;
    for (const ResourceConfig* other : held->second) {
      // A type may refer to itself, so the lookup can return the resource being checked.
      if (other == &rc) continue;
      const SchemaInfo* otherSchema = schemaOf(other->type);
      bool agree = otherSchema != nullptr;
      for (const std::string& s : mark.refersScope) {
        // Scope names are read on both resources, each with its own schema's default. With an
        // empty scope, the equal literal alone is enough; with several agreeing holders, each
        // gives its own finding.
        agree = agree && written(rc, schema, s) == written(*other, *otherSchema, s);
      }
      if (!agree) continue;
      const std::string ref = "${" + other->address + "." + mark.refersToAttr + "}";
      out.push_back({rc.address, name,
                     "attribute \"" + name + "\": \"" + *text + "\" is the " + mark.refersToAttr +
                         " of " + other->address + ", which this configuration manages: write \"" +
                         ref + "\" instead, so that replacing or destroying " + other->address +
                         " takes this resource along"});
    }
  }
  return out;
}

}  // namespace

std::vector<LiteralFinding> FindLiteralReferences(const Config& cfg, const SchemaLookup& schemaOf) {
  const Holders holders = holdersOf(cfg, schemaOf);
  std::vector<LiteralFinding> out;
  if (holders.empty()) return out;
  for (const ResourceConfig& rc : cfg.resources) {
    const SchemaInfo* schema = schemaOf(rc.type);
    if (schema == nullptr) continue;
    for (LiteralFinding& f : findingsOf(rc, *schema, holders, schemaOf)) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<LiteralFinding> FindSameObjects(const Config& cfg, const SchemaLookup& schemaOf,
                                            const IdentityLookup& identityOf) {
  std::vector<LiteralFinding> out;
  // (type, the identity as written) -> the first resource that has it.
  std::map<std::pair<std::string, std::vector<std::string>>, const ResourceConfig*> first;
  for (const ResourceConfig& rc : cfg.resources) {
    const SchemaInfo* schema = schemaOf(rc.type);
    const std::vector<std::string>& names = identityOf(rc.type);
    if (schema == nullptr || names.empty()) continue;
    std::vector<std::string> key;
    std::string shown;
    for (const std::string& n : names) {
      key.push_back(written(rc, *schema, n));
      // substr(1) drops the leading "=" or "$" that written() adds, so the message shows the plain
      // value.
      shown += (shown.empty() ? "" : ", ") + n + " \"" + key.back().substr(1) + "\"";
    }
    // emplace keeps the entry already there, so a third resource with the same key is reported
    // against the first, not the second.
    auto [at, fresh] = first.emplace(std::make_pair(rc.type, key), &rc);
    if (fresh) continue;
    out.push_back({rc.address, "",
                   "names the same object as " + at->second->address + " (" + shown +
                       "): both would manage one object on the appliance; remove "
                       "one of them or change one of these attributes"});
  }
  return out;
}

}  // namespace host
