/*
 * Turns JSON configuration text into a Config whose resources are sorted, indexed and proven free
 * of cycles. LoadConfig reads the file and hands it to ParseConfig, which wraps parseConfig; that
 * parses the document, settles the variables, then reads the provider, resources and outputs with
 * those variables substituted. References to resources cannot be settled yet, so parseValue keeps
 * them as parts of an AttrValue, which Resolve joins later through a caller's lookup. The order
 * matters: depends_on and outputs need the address index, and the index needs the final sort.
 * Problems come back as statuses that name the offending address or key.
 */
#include "host/plan/config.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "common/json_builder.h"
#include "config_syntax.h"
#include "host/base/natural_order.h"
#include "host/base/suggest.h"
#include "host/plan/config_locate.h"
#include "host/run/graph.h"
#include "host/state/file_util.h"

namespace host {

namespace {

// What ${var.NAME}, ${each.key} and ${each.value[.FIELD]} stand for while
// a value is parsed.
struct Scope {
  // The pointers are borrowed, so what they point at must outlive the parse. With vars null, every
  // ${var.NAME} is refused as undeclared.
  const std::map<std::string, Json>* vars = nullptr;
  // Names whose use marks the parsed value as sensitive; null means that none do.
  const std::set<std::string>* sensitiveVars = nullptr;
  const std::string* eachKey = nullptr;  // null outside a for_each
  // Set together with eachKey: scopeValue tests only eachKey before it reads this.
  const Json* eachValue = nullptr;
};

// "TYPE.NAME.ATTR" or "TYPE.NAME[INDEX].ATTR" inside ${...}; INDEX is
// "KEY" or each.key.
absl::StatusOr<Reference> parseReference(std::string_view body, const Scope& scope) {
  // Made only when refused: most references are valid.
  auto invalid = [body] {
    return absl::InvalidArgumentError(
        "invalid reference \"${" + std::string(body) +
        "}\": expected ${TYPE.NAME.ATTRIBUTE} or ${TYPE.NAME[\"KEY\"].ATTRIBUTE}");
  };
  Reference ref;
  const size_t a = body.find('.');
  if (a == std::string_view::npos) return invalid();
  ref.type = std::string(body.substr(0, a));
  // For net.web["a"].id the first dot is at 3 and this scan stops at the bracket at 7. The closing
  // bracket is at 11, so the key is a, at moves on to 12 and the attribute is id.
  size_t at = a + 1;
  while (at < body.size() && IsNameChar(body[at])) ++at;
  ref.name = std::string(body.substr(a + 1, at - a - 1));
  if (at < body.size() && body[at] == '[') {
    // The first ']' ends the index, quoted or not. That is enough because a key may not contain
    // one, as forEachMap's message spells out.
    const size_t close = body.find(']', at);
    if (close == std::string_view::npos) return invalid();
    std::string_view index = body.substr(at + 1, close - at - 1);
    std::string key;
    if (index == "each.key") {
      if (!scope.eachKey)
        return absl::InvalidArgumentError("each.key stands only in a resource with for_each");
      // The key of the instance being parsed, so an instance can refer to its counterpart with the
      // same key in another for_each resource.
      key = *scope.eachKey;
    } else if (index.size() >= 2 && index.front() == '"' && index.back() == '"') {
      key = std::string(index.substr(1, index.size() - 2));
    } else {
      return invalid();
    }
    if (!ValidKey(key)) return invalid();
    if (!ValidName(ref.name)) return invalid();
    // From here on the name includes the key, so the reference's address is that of one instance
    // and can be looked up like a plain resource's.
    ref.name = InstanceName(ref.name, key);
    at = close + 1;
  } else if (!ValidName(ref.name)) {
    return invalid();
  }
  if (at >= body.size() || body[at] != '.') return invalid();
  // Everything after the dot is the attribute. A further dot, as in net.web.a.b, lands in the name
  // a.b, which ValidName refuses.
  ref.attr = std::string(body.substr(at + 1));
  if (!ValidName(ref.type) || !ValidName(ref.attr)) return invalid();
  return ref;
}

// The form a value takes inside a longer string. Null adds nothing, and a string goes in without
// the quotes that dump() would put around it.
std::string textOf(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // integers in decimal, booleans as true/false
}

// Node i of the graph is cfg.resources[i], so the resources must already be sorted and indexed.
// Only the status of TopoOrder is used; the order itself is dropped.
absl::Status checkGraph(const Config& cfg) {
  Deps deps(cfg.resources.size());
  std::vector<std::string> names;
  names.reserve(cfg.resources.size());
  for (size_t i = 0; i < cfg.resources.size(); ++i) {
    const ResourceConfig& rc = cfg.resources[i];
    names.push_back(rc.address);
    for (const std::string& dep : rc.dependencies) {
      auto it = cfg.index.find(dep);
      if (it == cfg.index.end()) {
        // Runs only once a lookup has failed, to tell a for_each resource named without a key from
        // an unknown one. The bracket in the prefix matters: net.a matches net.a["x"] but not
        // net.ab.
        for (const ResourceConfig& other : cfg.resources) {
          if (other.address.rfind(dep + "[", 0) == 0) {
            return absl::InvalidArgumentError(rc.address + ": refers to " + dep +
                                              ", which has for_each: name one instance, as " + dep +
                                              "[\"KEY\"]");
          }
        }
        return absl::InvalidArgumentError(rc.address + ": refers to unknown resource " + dep);
      }
      deps[i].push_back(it->second);
    }
  }
  return TopoOrder(deps, names).status();
}

}  // namespace

namespace {

// What ${var...} or ${each...} stands for; none when body is a reference
// to a resource.
absl::StatusOr<std::optional<Json>> scopeValue(std::string_view body, const Scope& scope,
                                               bool* sensitive) {
  // Tested before any resource reference, so a resource type called var or each cannot be referred
  // to.
  if (body.rfind("var.", 0) == 0) {
    const std::string name(body.substr(4));
    if (!scope.vars || !scope.vars->count(name)) {
      std::vector<std::string> known;
      if (scope.vars) {
        for (const auto& [n, v] : *scope.vars) known.push_back(n);
      }
      return absl::InvalidArgumentError("refers to the undeclared variable \"" + name + "\"" +
                                        DidYouMean(name, known));
    }
    // Only ever set, not cleared: one sensitive variable marks the whole value, however many
    // others stand beside it.
    if (scope.sensitiveVars && scope.sensitiveVars->count(name)) *sensitive = true;
    return std::optional<Json>(scope.vars->at(name));
  }
  if (body == "each.key" || body == "each.value" || body.rfind("each.value.", 0) == 0) {
    if (!scope.eachKey)
      return absl::InvalidArgumentError("${" + std::string(body) +
                                        "} stands only in a resource with for_each");
    if (body == "each.key") return std::optional<Json>(Json(*scope.eachKey));
    if (body == "each.value") return std::optional<Json>(*scope.eachValue);
    const std::string field(body.substr(11));
    // A value that is not an object takes end() at once, so asking for a member of a plain string
    // gives the "no member" error below.
    auto it = scope.eachValue->is_object() ? scope.eachValue->find(field) : scope.eachValue->end();
    if (it == scope.eachValue->end()) {
      return absl::InvalidArgumentError("each.value of key \"" + *scope.eachKey +
                                        "\" has no member \"" + field + "\"");
    }
    return std::optional<Json>(*it);
  }
  // Catches a misspelling such as each.name here; otherwise it would be read as a resource
  // reference and get a misleading message.
  if (body.rfind("each.", 0) == 0) {
    return absl::InvalidArgumentError("unknown \"${" + std::string(body) +
                                      "}\": expected each.key, each.value or each.value.FIELD");
  }
  // An empty optional with an ok status tells parseValue to try the body as a resource reference.
  return std::optional<Json>();
}

// The result takes one of two shapes. Without resource references it is a literal; with them it is
// a list of parts, each either text or a reference, in the order written. Null, lists, objects and
// fractions are refused.
absl::StatusOr<AttrValue> parseValue(const Json& value, const Scope& scope) {
  AttrValue out;
  if (value.is_boolean() || value.is_number_integer()) {
    // The JSON library keeps large positive integers as unsigned, so they must be checked against
    // the signed limit: 9223372036854775807 passes and 9223372036854775808 is refused.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return absl::InvalidArgumentError("integer out of the signed 64-bit range");
    }
    out.literal = value;
    return out;
  }
  if (!value.is_string()) {
    return absl::InvalidArgumentError("value must be a string, an integer or a boolean");
  }
  const std::string& s = value.get_ref<const std::string&>();
  std::string text;
  bool anyRef = false;
  size_t i = 0;
  while (i < s.size()) {
    // The escape for a literal "${": "$${x}" becomes the text "${x}". Three characters are read
    // and two written, and the rest follows as plain text, so no reference is looked for.
    if (s.compare(i, 3, "$${") == 0) {
      text += "${";
      i += 3;
    } else if (s.compare(i, 2, "${") == 0) {
      // The first '}' ends the body, even inside a quoted key; for_each keys may not contain one.
      size_t end = s.find('}', i + 2);
      if (end == std::string::npos) {
        return absl::InvalidArgumentError("unterminated reference \"${\"");
      }
      const std::string_view body = std::string_view(s).substr(i + 2, end - i - 2);
      absl::StatusOr<std::optional<Json>> given = scopeValue(body, scope, &out.sensitive);
      if (!given.ok()) return given.status();
      if (*given) {
        const Json& v = **given;
        if (!v.is_string() && !v.is_number_integer() && !v.is_boolean()) {
          return absl::InvalidArgumentError("${" + std::string(body) +
                                            "} is a map, which stands only in for_each");
        }
        // The whole value keeps the variable's type.
        if (i == 0 && end + 1 == s.size()) {
          // With a port variable of 80, "${var.port}" gives the integer 80, while "p-${var.port}"
          // goes on to the line below and gives the string "p-80".
          out.literal = v;
          return out;
        }
        // The inserted text is not scanned again, so a variable whose value contains "${" does not
        // start a reference.
        text += textOf(v);
        i = end + 1;
        continue;
      }
      absl::StatusOr<Reference> ref = parseReference(body, scope);
      if (!ref.ok()) return ref.status();
      // Text gathered so far goes out before the reference, which keeps the parts in order:
      // "a-${net.web.id}-b" gives "a-", the reference, then "-b". The clear() is needed because a
      // moved-from string has no guaranteed content.
      if (!text.empty()) out.parts.push_back({std::move(text), std::nullopt});
      text.clear();
      out.parts.push_back({"", *std::move(ref)});
      anyRef = true;
      i = end + 1;
    } else {
      // Plain text runs to the next "$", where a reference may start.
      const size_t next = std::min(s.find('$', i + 1), s.size());
      // The search for the next "$" starts one past i, so a lone "$" is consumed and the loop
      // moves on. In "a$5" the first round takes "a" and the second "$5".
      text.append(s, i, next - i);
      i = next;
    }
  }
  // Nothing is left to look up, so the text becomes the literal; an empty input string ends up
  // here as an empty string literal.
  if (!anyRef) {
    out.parts.clear();
    out.literal = text;
    return out;
  }
  if (!text.empty()) out.parts.push_back({std::move(text), std::nullopt});
  return out;
}

}  // namespace

// Parses without variables or a for_each: ${var.NAME} and ${each.key} are errors, while escapes
// and resource references work as usual.
absl::StatusOr<AttrValue> ParseValue(const Json& value) { return parseValue(value, Scope{}); }

namespace {

// Returns the provider's settings as plain values and its name through *name, which later steps
// compare against. Variables may be used in the settings, but nothing that needs a resource.
absl::StatusOr<Json> parseProvider(const Json& root, const Scope& scope, std::string* name) {
  auto it = root.find("provider");
  if (it == root.end() || !it->is_object() || it->size() != 1) {
    return absl::InvalidArgumentError(
        "configuration: \"provider\" must be an object with exactly one provider");
  }
  *name = it->begin().key();
  const Json& attrs = it->begin().value();
  if (!attrs.is_object()) {
    return absl::InvalidArgumentError("configuration: provider \"" + *name +
                                      "\" must be an object");
  }
  Json out = Json::object();
  for (const auto& [key, value] : attrs.items()) {
    absl::StatusOr<AttrValue> parsed = parseValue(value, scope);
    absl::Status err = parsed.status();
    // The settings are kept as bare JSON with no parts to resolve later, so a value that still
    // holds a reference has no place here.
    if (err.ok() && parsed->hasReferences()) {
      err = absl::InvalidArgumentError("a provider setting cannot refer to resources");
    }
    if (!err.ok()) {
      return absl::InvalidArgumentError("configuration: provider \"" + *name + "\" attribute \"" +
                                        key + "\": " + std::string(err.message()));
    }
    out[key] = std::move(parsed->literal);
  }
  return out;
}

// A resource's members that are not attributes.
constexpr std::string_view kForEach = "for_each";
// Kept out of the attributes, because its entries can only be matched once all resources are
// known; see addDependsOn.
constexpr std::string_view kDependsOn = "depends_on";
constexpr std::string_view kLifecycle = "lifecycle";

// Values are taken as written, without variables: "${var.keep}" for prevent_destroy is a string
// and so refused. rc->address must be set before the call, since each error starts with it.
absl::Status parseLifecycle(const Json& body, ResourceConfig* rc) {
  auto fail = [&](const std::string& why) {
    return absl::InvalidArgumentError(rc->address + ": lifecycle: " + why);
  };
  if (!body.is_object()) return fail("must be an object");
  for (const auto& [key, v] : body.items()) {
    if (key == "prevent_destroy") {
      if (!v.is_boolean()) return fail("\"prevent_destroy\" must be true or false");
      rc->preventDestroy = v.get<bool>();
    } else if (key == "ignore_changes") {
      if (!v.is_array()) return fail("\"ignore_changes\" must be a list of attribute names");
      for (const Json& a : v) {
        // Checks only the form of the name; an attribute that the resource does not set is
        // accepted.
        if (!a.is_string() || !ValidName(a.get<std::string>()))
          return fail("\"ignore_changes\" must be a list of attribute names");
        rc->ignoreChanges.push_back(a.get<std::string>());
      }
    } else {
      return fail("unknown key \"" + key + "\"" +
                  DidYouMean(key, {"prevent_destroy", "ignore_changes"}));
    }
  }
  return absl::OkStatus();
}

// One resource (or one instance of a for_each): its attributes parsed in
// scope; depends_on is kept as written in *dependsOn until every address
// is known.
absl::Status parseInstance(const std::string& type, const std::string& name, const Json& body,
                           const Scope& scope, ResourceConfig* out,
                           std::vector<std::string>* dependsOn) {
  // Type, name and address come first because the errors below, and those of parseLifecycle, name
  // the resource by its address. On failure *out may be half filled, and parseResource drops it.
  out->type = type;
  out->name = name;
  out->address = Address(type, name);
  // A set, so two attributes that refer to the same resource yield one dependency, and the list
  // comes out sorted.
  std::set<std::string> deps;
  out->attributes.reserve(body.size());
  for (const auto& [key, value] : body.items()) {
    // parseResource has already expanded it; parsed as an attribute, an object here would be
    // refused.
    if (key == kForEach) continue;
    if (key == kLifecycle) {
      if (absl::Status e = parseLifecycle(value, out); !e.ok()) return e;
      continue;
    }
    if (key == kDependsOn) {
      if (!value.is_array())
        return absl::InvalidArgumentError(out->address +
                                          ": depends_on must be a list of addresses");
      for (const Json& d : value) {
        if (!d.is_string())
          return absl::InvalidArgumentError(out->address +
                                            ": depends_on must be a list of addresses");
        dependsOn->push_back(d.get<std::string>());
      }
      continue;
    }
    absl::StatusOr<AttrValue> parsed = parseValue(value, scope);
    if (!parsed.ok()) {
      return absl::InvalidArgumentError(out->address + ": attribute \"" + key +
                                        "\": " + std::string(parsed.status().message()));
    }
    for (const auto& part : parsed->parts) {
      // Each reference is also an ordering edge: the resource has to wait for the one whose
      // attribute it uses.
      if (part.ref) deps.insert(part.ref->address());
    }
    out->attributes.emplace_back(key, *std::move(parsed));
  }
  out->dependencies.assign(deps.begin(), deps.end());
  return absl::OkStatus();
}

// The map a for_each iterates: a literal object, or a map variable.
absl::StatusOr<Json> forEachMap(const std::string& address, const Json& given, const Scope& scope) {
  const absl::Status invalid = absl::InvalidArgumentError(
      address + ": for_each must be a map: an object, or \"${var.NAME}\" of a map variable");
  Json map;
  if (given.is_object()) {
    map = given;
  } else if (given.is_string()) {
    const std::string& s = given.get_ref<const std::string&>();
    // Only a string that is one variable reference and nothing else will do. The prefix test comes
    // first and guarantees that back() has a character to read.
    if (s.rfind("${var.", 0) != 0 || s.back() != '}') return invalid;
    // Drops the six characters of the prefix and the closing brace: "${var.zones}" has 12
    // characters, so 5 are taken from position 6, giving zones. A string with two references
    // yields a name that is not declared and fails below.
    const std::string name = s.substr(6, s.size() - 7);
    if (!scope.vars || !scope.vars->count(name)) {
      std::vector<std::string> known;
      if (scope.vars) {
        for (const auto& [n, v] : *scope.vars) known.push_back(n);
      }
      return absl::InvalidArgumentError(address +
                                        ": for_each refers to the undeclared variable \"" + name +
                                        "\"" + DidYouMean(name, known));
    }
    map = scope.vars->at(name);
    if (!map.is_object()) return invalid;
    // Its keys become addresses, which every plan and message shows.
    if (scope.sensitiveVars && scope.sensitiveVars->count(name)) {
      return absl::InvalidArgumentError(address +
                                        ": for_each cannot take the sensitive variable \"" + name +
                                        "\": its keys name resources, which are shown");
    }
  } else {
    return invalid;
  }
  // Checked for literal objects and variables alike, since either kind of key ends up inside
  // addresses and quoted indexes.
  for (const auto& [key, v] : map.items()) {
    if (!ValidKey(key)) {
      return absl::InvalidArgumentError(address + ": for_each key \"" + key +
                                        "\": a key is printable text without '\"', '\\', ']', "
                                        "'}' or '$'");
    }
    auto scalar = [](const Json& x) {
      return x.is_string() || x.is_number_integer() || x.is_boolean();
    };
    // One level of nesting is allowed, so ${each.value.FIELD} yields a scalar that can stand
    // inside any string. An empty object passes too.
    const bool objectOfScalars =
        v.is_object() && std::all_of(v.begin(), v.end(), [&](const Json& f) { return scalar(f); });
    if (!scalar(v) && !objectOfScalars) {
      return absl::InvalidArgumentError(address + ": for_each key \"" + key +
                                        "\": a value is a string, a number, a bool or an object "
                                        "of those");
    }
  }
  // An empty map is valid and makes no resource at all.
  return map;
}

// A resource block: one resource, or one instance per for_each key.
absl::Status parseResource(const std::string& type, const std::string& name, const Json& body,
                           const Scope& scope, std::vector<ResourceConfig>* out,
                           std::map<std::string, std::vector<std::string>>* dependsOn) {
  // Built before the names are checked, so that the error can show what was written.
  const std::string address = Address(type, name);
  if (!ValidName(type) || !ValidName(name)) {
    return absl::InvalidArgumentError(address +
                                      ": type and name may hold only letters, digits, '_' and '-'");
  }
  if (!body.is_object()) {
    return absl::InvalidArgumentError(address + ": must be an object of attributes");
  }
  auto each = body.find(kForEach);
  if (each == body.end()) {
    ResourceConfig rc;
    std::vector<std::string> deps;
    if (absl::Status e = parseInstance(type, name, body, scope, &rc, &deps); !e.ok()) return e;
    // Recorded under the full address, and only for resources that go on to *out, so addDependsOn
    // can count on finding each one.
    if (!deps.empty()) (*dependsOn)[rc.address] = std::move(deps);
    out->push_back(std::move(rc));
    return absl::OkStatus();
  }
  absl::StatusOr<Json> map = forEachMap(address, *each, scope);
  if (!map.ok()) return map.status();
  for (const auto& [key, value] : map->items()) {
    // A copy of the outer scope, so variables stay visible. The two pointers refer to this turn of
    // the loop and are not kept: parseInstance copies the values it substitutes.
    Scope inner = scope;
    inner.eachKey = &key;
    inner.eachValue = &value;
    ResourceConfig rc;
    std::vector<std::string> deps;
    // The same body is parsed anew for each key, so ${each.key} and ${each.value} give every
    // instance its own attributes and dependencies.
    if (absl::Status e = parseInstance(type, InstanceName(name, key), body, inner, &rc, &deps);
        !e.ok())
      return e;
    if (!deps.empty()) (*dependsOn)[rc.address] = std::move(deps);
    out->push_back(std::move(rc));
  }
  return absl::OkStatus();
}

// depends_on's addresses, once every resource is known: TYPE.NAME of a
// for_each stands for each of its instances.
absl::Status addDependsOn(const std::map<std::string, std::vector<std::string>>& dependsOn,
                          Config* cfg) {
  // Runs after cfg->index is filled from the sorted resources. It adds to the dependencies found
  // through references and does not replace them.
  for (const auto& [addr, named] : dependsOn) {
    ResourceConfig& rc = cfg->resources[cfg->index.at(addr)];
    std::set<std::string> deps(rc.dependencies.begin(), rc.dependencies.end());
    for (const std::string& d : named) {
      std::vector<std::string> found;
      // An exact address wins; the scan for instances runs only when there is none. If net.web has
      // the keys a and b, depending on net.web adds both instances.
      if (cfg->index.count(d)) {
        found.push_back(d);
      } else {
        for (const ResourceConfig& other : cfg->resources) {
          if (other.address.rfind(d + "[", 0) == 0) found.push_back(other.address);
        }
      }
      if (found.empty())
        return absl::InvalidArgumentError(addr + ": depends_on names unknown resource " + d);
      for (auto& f : found) {
        // orderOnly marks dependencies that come from depends_on alone. The test must come before
        // the insert below, which would make it fail for every address. An address that an
        // attribute already refers to stays an ordinary dependency.
        if (!deps.count(f)) rc.orderOnly.insert(f);
        deps.insert(std::move(f));
      }
    }
    // The merged list holds the orderOnly addresses as well, so the cycle check covers both kinds,
    // and a name given twice appears once.
    rc.dependencies.assign(deps.begin(), deps.end());
  }
  return absl::OkStatus();
}

// Needs the resources indexed, since every reference in an output is checked here and marks its
// target as referenced.
absl::Status parseOutputs(const Json& declared, const Scope& scope, Config* cfg) {
  if (!declared.is_object())
    return absl::InvalidArgumentError("configuration: \"output\" must be an object");
  for (auto it = declared.begin(); it != declared.end(); ++it) {
    const std::string& name = it.key();
    const Json& body = it.value();
    auto fail = [&](const std::string& why) {
      return absl::InvalidArgumentError("output \"" + name + "\": " + why);
    };
    if (!ValidName(name)) return fail("a name holds only letters, digits, '_' and '-'");
    if (!body.is_object() || !body.contains("value"))
      return fail("must be an object with a \"value\"");
    OutputConfig o;
    o.name = name;
    for (const auto& [key, v] : body.items()) {
      // A true result means the helper has dealt with the key; false leaves it for the tests
      // below.
      absl::StatusOr<bool> taken = TakeDescriptionOrSensitive(key, v, &o.description, &o.sensitive);
      if (!taken.ok()) return fail(std::string(taken.status().message()));
      if (*taken) continue;
      if (key == "value") {
        absl::StatusOr<AttrValue> parsed = parseValue(v, scope);
        if (!parsed.ok()) return fail(std::string(parsed.status().message()));
        o.value = *std::move(parsed);
      } else {
        return fail("unknown key \"" + key + "\"" +
                    DidYouMean(key, {"value", "description", "sensitive"}));
      }
    }
    // Sensitivity spreads from the value: an output built from a sensitive variable is sensitive
    // even if it declares "sensitive": false.
    o.sensitive = o.sensitive || o.value.sensitive;
    for (const auto& part : o.value.parts) {
      // The address must match exactly. An output that refers to a for_each resource without a key
      // is reported as unknown here.
      if (part.ref && !cfg->index.count(part.ref->address()))
        return fail("refers to unknown resource " + part.ref->address());
      if (part.ref) cfg->resources[cfg->index.at(part.ref->address())].referenced = true;
    }
    cfg->outputs.push_back(std::move(o));
  }
  return absl::OkStatus();
}

// cfg->providerName must already be set. An empty object passes and leaves requiredVersion as it
// was; the constraint is stored as text and not interpreted here.
absl::Status parseRequiredProviders(const Json& declared, Config* cfg) {
  const std::string form = "configuration: \"required_providers\" must be {\"" + cfg->providerName +
                           "\": {\"version\": \"CONSTRAINT\"}}";
  if (!declared.is_object()) return absl::InvalidArgumentError(form);
  for (const auto& [name, body] : declared.items()) {
    if (name != cfg->providerName) {
      return absl::InvalidArgumentError(
          "configuration: \"required_providers\" names the provider \"" + name +
          "\", but the configuration uses \"" + cfg->providerName + "\"");
    }
    if (!body.is_object() || body.size() != 1 || !body.contains("version") ||
        !body.at("version").is_string())
      return absl::InvalidArgumentError(form);
    cfg->requiredVersion = body.at("version").get<std::string>();
  }
  return absl::OkStatus();
}

}  // namespace

// Has three outcomes. A value without references returns its literal; one that is a single
// reference returns what lookup gives, type included; a mixed one is joined into a string. With a
// port of 80 the second gives the integer 80, and "p-" followed by the same reference gives
// "p-80".
std::optional<Json> Resolve(const AttrValue& value, const Lookup& lookup) {
  if (!value.hasReferences()) return value.literal;
  if (value.whole()) return lookup(*value.parts[0].ref);
  std::string text;
  for (const auto& part : value.parts) {
    if (!part.ref) {
      text += part.text;
      continue;
    }
    std::optional<Json> v = lookup(*part.ref);
    // One unknown reference makes the whole value unknown; the text joined so far is dropped and
    // no partial string is returned.
    if (!v) return std::nullopt;
    text += textOf(*v);
  }
  return Json(std::move(text));
}

namespace {
absl::StatusOr<Config> parseConfig(std::string_view text, const VariableInputs& inputs);
}  // namespace

absl::StatusOr<Config> ParseConfig(std::string_view text, const VariableInputs& inputs) {
  // Every check above tests kinds before reading values; this guard only
  // keeps an overlooked case from escaping as an exception.
  try {
    return parseConfig(text, inputs);
  } catch (const std::exception& e) {
    return absl::InternalError(std::string("internal error while reading the configuration: ") +
                               e.what());
  }
}

namespace {

// The keys from the root to a key seen twice in one object; empty when no
// object repeats a key.
using KeyPath = std::vector<std::string>;

// Names what a repeated key declares, as its place in the file tells.
std::string describeRepeat(const KeyPath& path) {
  // The path ends with the repeated key, so its length tells what was repeated. The keys resource,
  // net, web, size have length 4 and read as attribute size of net.web, while length 3 means that
  // net.web itself appears twice.
  const size_t n = path.size();
  const bool inResource = n >= 2 && path[0] == "resource";
  const bool inProvider = n >= 2 && path[0] == "provider";
  if (inResource && n == 2)
    return "configuration: resource type \"" + path[1] + "\" declared twice";
  if (inResource && n == 3) return Address(path[1], path[2]) + ": declared twice";
  if (inResource && n == 4) {
    return Address(path[1], path[2]) + ": attribute \"" + path[3] + "\" declared twice";
  }
  if (inProvider && n == 2) return "configuration: provider \"" + path[1] + "\" declared twice";
  if (inProvider && n == 3) {
    return "configuration: provider \"" + path[1] + "\" attribute \"" + path[2] +
           "\" declared twice";
  }
  std::string joined;
  // Any other place is shown as a dotted path, such as variable.region, or just the key at the top
  // level.
  for (const auto& k : path) joined += (joined.empty() ? "" : ".") + k;
  return "configuration: key \"" + joined + "\" declared twice";
}

// Containers nested deeper than this are refused: resolving, comparing and
// encoding values recurse, and no configuration needs more.
constexpr size_t kMaxConfigDepth = 64;

// Builds the document like Json::parse, noting the first key an object holds
// twice (the parser would keep the last one only) and stopping at a container
// nested past kMaxConfigDepth.
class ConfigParser final : public common::JsonBuilder<Json> {
 public:
  using JsonBuilder::JsonBuilder;

  // The keys from the root to the first repeated key; empty when none is.
  const KeyPath& repeated() const { return repeated_; }
  // The parse stopped at a container nested too deep.
  bool tooDeep() const { return tooDeep_; }
  // Where a syntax error stopped the parse: the count of characters read,
  // the offending one included.
  std::size_t errorPosition() const { return errorPosition_; }

 private:
  // Returning false ends the parse. The flag lets parseNotingRepeats tell this stop from a syntax
  // error, since sax_parse returns false for both. Depth 64 is accepted and 65 is not.
  bool allowDepth(size_t depth) override {
    tooDeep_ = depth > kMaxConfigDepth;
    return !tooDeep_;
  }
  // Goes on parsing after a repeat, so a syntax error further down is reported in preference to
  // it. Later repeats do not replace the first.
  bool allowKey(size_t, bool repeated) override {
    if (repeated && repeated_.empty()) repeated_ = openKeys();
    return true;
  }
  void syntaxError(size_t position, const Json::exception&) override { errorPosition_ = position; }

  KeyPath repeated_;
  bool tooDeep_ = false;
  std::size_t errorPosition_ = 0;
};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// "line L, column C" of the byte at `at`, counting from 1 (a column in bytes).
std::string lineAndColumn(std::string_view text, std::size_t at) {
  const TextPosition p = PositionOf(text, at);
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// An error at the byte `at`, which carries its position.
absl::Status errorAt(std::string_view text, std::size_t at, const std::string& message) {
  // Besides the message, the position travels as a payload of the form "3:14", so a caller can use
  // it without picking the text apart. LoadConfig carries it over when it rewrites the message.
  absl::Status err = absl::InvalidArgumentError(message);
  const TextPosition p = PositionOf(text, at);
  err.SetPayload(kConfigPositionPayload,
                 absl::Cord(std::to_string(p.line) + ":" + std::to_string(p.column)));
  return err;
}

// "not valid JSON at line L, column C": the character where the parse
// stopped, shown when it is plain text.
absl::Status syntaxErrorAt(std::string_view text, std::size_t position) {
  // position counts the offending character, so the byte's index is one less: 6 means index 5.
  // Zero stays zero, and a parse that ran out of input is held to the end of the text.
  const std::size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
  std::string msg = "configuration: not valid JSON at " + lineAndColumn(text, at);
  // Shows visible ASCII only. Spaces, control characters and the bytes of multi-byte characters
  // are left out, since a single such byte would not read as a character.
  if (at < text.size() && text[at] > 0x20 && text[at] < 0x7f) {
    msg += std::string(" (near \"") + text[at] + "\")";
  }
  return errorAt(text, at, msg + "; the configuration must be JSON");
}

// The first bracket that opens a container past kMaxConfigDepth. The parser
// read the text up to it as valid JSON, so only strings need skipping.
std::size_t tooDeepAt(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Objects and lists count alike. With a limit of 64, the 65th bracket open at once is the
      // one returned.
      if (++depth > kMaxConfigDepth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

absl::Status tooDeepError(std::string_view text) {
  const std::size_t at = tooDeepAt(text);
  return errorAt(text, at,
                 "configuration: nested deeper than " + std::to_string(kMaxConfigDepth) +
                     " levels at " + lineAndColumn(text, at));
}

// The document, or an error naming where the text stops being JSON or
// nests too deep.
absl::StatusOr<Json> parseNotingRepeats(std::string_view text, KeyPath* repeated) {
  // Handled apart from the parse so that an empty file gets a plain message and not a syntax error
  // at its first byte.
  if (blank(text)) {
    return absl::InvalidArgumentError(
        "configuration: the file is empty; the configuration "
        "must be JSON");
  }
  Json root;
  ConfigParser parser(root);
  if (!Json::sax_parse(text.begin(), text.end(), &parser)) {
    // Must be asked before the syntax error: a stop for depth is not one and leaves no error
    // position to report, so its place is found by scanning the text again.
    if (parser.tooDeep()) return tooDeepError(text);
    return syntaxErrorAt(text, parser.errorPosition());
  }
  *repeated = parser.repeated();
  // The parser was given root by reference and has built the document in it.
  return root;
}

}  // namespace

// Goes only as far as the first steps of parseConfig: well-formed JSON, not too deep, no repeated
// key. Unknown keys, wrong kinds and a top level that is not an object all pass.
absl::Status CheckConfigSyntax(std::string_view text) {
  KeyPath repeated;
  absl::StatusOr<Json> parsed = parseNotingRepeats(text, &repeated);
  if (!parsed.ok()) return parsed.status();
  if (!repeated.empty()) return absl::InvalidArgumentError(describeRepeat(repeated));
  return absl::OkStatus();
}

namespace {

constexpr std::string_view kTopLevel[] = {"provider", "resource",           "variable",
                                          "output",   "required_providers", "backend"};

absl::StatusOr<Config> parseConfig(std::string_view text, const VariableInputs& inputs) {
  KeyPath repeated;
  absl::StatusOr<Json> parsed = parseNotingRepeats(text, &repeated);
  if (!parsed.ok()) return parsed.status();
  Json root = *std::move(parsed);
  // Checked before anything is read from root, because a repeated key has left only its last value
  // there and the earlier one would be lost silently.
  if (!repeated.empty()) return absl::InvalidArgumentError(describeRepeat(repeated));
  if (!root.is_object()) return absl::InvalidArgumentError("configuration: must be a JSON object");
  for (const auto& [key, v] : root.items()) {
    // "backend" chooses where the state lives; the command line reads it.
    if (std::find(std::begin(kTopLevel), std::end(kTopLevel), key) == std::end(kTopLevel)) {
      return absl::InvalidArgumentError("configuration: unknown top-level key \"" + key + "\"");
    }
  }
  Config cfg;
  std::set<std::string> sensitiveVars;
  // Variables come first, as the provider, the resources and the outputs are all parsed with their
  // values put in.
  if (auto vars = root.find("variable"); vars != root.end()) {
    absl::StatusOr<std::vector<VariableDecl>> decls = ParseVariableDecls(*vars);
    if (!decls.ok()) return decls.status();
    absl::StatusOr<std::map<std::string, Json>> values = ResolveVariables(*decls, inputs);
    if (!values.ok()) return values.status();
    cfg.variables = *std::move(values);
    for (const VariableDecl& d : *decls) {
      if (d.sensitive) sensitiveVars.insert(d.name);
    }
  } else if (!inputs.assignments.empty() || !inputs.files.empty()) {
    // Refused as any undeclared variable is.
    if (absl::StatusOr<std::map<std::string, Json>> none = ResolveVariables({}, inputs); !none.ok())
      return none.status();
  }
  // Points into cfg and sensitiveVars, so neither the variables nor cfg itself may be moved while
  // parsing goes on.
  const Scope scope{&cfg.variables, &sensitiveVars, nullptr, nullptr};
  // Fills cfg.providerName, which parseRequiredProviders below compares its names with.
  absl::StatusOr<Json> provider = parseProvider(root, scope, &cfg.providerName);
  if (!provider.ok()) return provider.status();
  cfg.provider = *std::move(provider);
  if (auto req = root.find("required_providers"); req != root.end()) {
    if (absl::Status e = parseRequiredProviders(*req, &cfg); !e.ok()) return e;
  }
  std::map<std::string, std::vector<std::string>> dependsOn;

  auto res = root.find("resource");
  if (res != root.end()) {
    if (!res->is_object()) {
      return absl::InvalidArgumentError("configuration: \"resource\" must be an object");
    }
    size_t count = 0;
    // Only an estimate for reserve(): a for_each block counts as one here but may yield many
    // instances, in which case the vector simply grows. Types that are not objects count as zero
    // and are refused in the loop.
    for (const auto& byName : *res) count += byName.is_object() ? byName.size() : 0;
    cfg.resources.reserve(count);
    for (auto byType = res->begin(); byType != res->end(); ++byType) {
      const std::string& type = byType.key();
      Json& byName = byType.value();
      if (!byName.is_object()) {
        return absl::InvalidArgumentError("configuration: resource type \"" + type +
                                          "\" must be an object");
      }
      for (auto it = byName.begin(); it != byName.end(); ++it) {
        // depends_on lists are gathered on the side in dependsOn, since a resource may name one
        // that this loop has not reached yet.
        if (absl::Status err =
                parseResource(type, it.key(), it.value(), scope, &cfg.resources, &dependsOn);
            !err.ok()) {
          return err;
        }
        // The document's part goes as its resource comes: the two are never
        // both whole in memory.
        it.value() = nullptr;
      }
    }
  }
  // Natural order (vm2 before vm10): the plan lists resources in it, and
  // apply starts ready resources in it.
  std::sort(cfg.resources.begin(), cfg.resources.end(),
            [](const ResourceConfig& a, const ResourceConfig& b) {
              return NaturalLess(a.address, b.address);
            });
  // Addresses are unique: a repeated type or name was refused while parsing.
  cfg.index.reserve(cfg.resources.size());
  // The index stores positions, so the resources must not be reordered or removed after this.
  // addDependsOn, parseOutputs and checkGraph all rely on it.
  for (size_t i = 0; i < cfg.resources.size(); ++i) cfg.index.emplace(cfg.resources[i].address, i);
  if (absl::Status err = addDependsOn(dependsOn, &cfg); !err.ok()) return err;
  if (auto out = root.find("output"); out != root.end()) {
    if (absl::Status err = parseOutputs(*out, scope, &cfg); !err.ok()) return err;
  }
  for (const ResourceConfig& rc : cfg.resources) {
    for (const auto& d : rc.dependencies) {
      auto it = cfg.index.find(d);
      // Marks every resource that another one depends on, through an attribute or depends_on.
      // Unknown addresses are passed over here because checkGraph reports them next.
      if (it != cfg.index.end()) cfg.resources[it->second].referenced = true;
    }
  }
  // Comes last so that the graph includes the edges added by depends_on, which can close a cycle
  // that references alone do not.
  if (absl::Status err = checkGraph(cfg); !err.ok()) return err;
  return cfg;
}

}  // namespace

void Config::DropAttributes() {
  for (ResourceConfig& rc : resources) {
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity. Addresses, dependencies and the index stay usable, but the attributes can no
    // longer be resolved.
    std::vector<std::pair<std::string, AttrValue>>().swap(rc.attributes);
  }
}

absl::StatusOr<Config> LoadConfig(const std::string& path, std::string* text,
                                  const VariableInputs& inputs) {
  std::string contents;
  // The size limit applies while reading, so an oversized file is refused before any parsing.
  if (absl::Status err = ReadWholeFile(path, "configuration", kMaxConfigBytes, &contents);
      !err.ok())
    return err;
  absl::StatusOr<Config> cfg = ParseConfig(contents, inputs);
  if (!cfg.ok()) {
    // A status cannot have its message changed, so a new one is made with the path in front.
    // Payloads do not come along by themselves; without the loop below the error's line and column
    // would be lost.
    absl::Status named(cfg.status().code(), path + ": " + std::string(cfg.status().message()));
    cfg.status().ForEachPayload([&named](absl::string_view url, const absl::Cord& payload) {
      named.SetPayload(url, payload);
    });
    return named;
  }
  // Filled only on success, and only after the parse, which reads contents through a view. A null
  // text means the caller does not want it.
  if (text) *text = std::move(contents);
  return cfg;
}

}  // namespace host
