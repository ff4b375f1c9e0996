// Literal values that name an object the configuration itself manages,
// where the provider's schema marks that a reference belongs (refers_to):
// written as a literal, the dependency is invisible to every plan, so a
// replacement or destroy of that object would take this one's object with it
// unannounced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/plan/config.h"
#include "host/session/values.h"

namespace host {

struct LiteralFinding {
  std::string address;    // the resource that holds the literal
  std::string attribute;  // the attribute that holds it
  std::string message;    // names the attribute, the value and the reference to write
};

// The schema of a resource type; null for a type the provider does not know.
using SchemaLookup = std::function<const SchemaInfo*(const std::string& type)>;

// For each attribute marked refers_to and written as a literal text: the
// resources of the marked type whose marked attribute holds the same literal
// and whose scope attributes agree with this resource's (a value left out
// counts as its schema default; references agree only when written alike).
// In the configuration's order.
std::vector<LiteralFinding> FindLiteralReferences(const Config& cfg, const SchemaLookup& schemaOf);

// The attributes that together name a resource type's object; empty: none.
using IdentityLookup = std::function<const std::vector<std::string>&(const std::string& type)>;

// Each resource whose identity attributes are written as an earlier
// resource's of its type (a value left out counting as its default;
// references agree only when written alike): both would manage one object.
// Reported at the later one, in the configuration's order.
std::vector<LiteralFinding> FindSameObjects(const Config& cfg, const SchemaLookup& schemaOf,
                                            const IdentityLookup& identityOf);

}  // namespace host
