/*
 * Turns a configuration's "variable" block into typed declarations, then gives each declared
 * variable one checked value. ParseVariableDecls comes first and leaves declarations with a valid
 * type and a default already converted to it; ResolveVariables relies on both. Values come from a
 * saved plan alone, or from defaults, files, the environment and assignments in that order, later
 * ones overwriting earlier ones, with a prompt for what is still unset. Outside values pass
 * through CheckVariableValue, whose text flag marks typed text that may be converted to a number,
 * a bool or a map. The first problem found ends the work with an InvalidArgument status.
 */
#include "host/plan/variables.h"

#include <cstdint>
#include <limits>

#include "common/number.h"
#include "host/base/suggest.h"

namespace host {

namespace {

bool scalarType(const Json& t) {
  return t.is_string() && (t == "string" || t == "number" || t == "bool");
}

// Besides the plain names, a type may be an object with the sole key "map" and at least one field,
// each of scalar type: {"map": {"port": "number"}} passes, {"map": {}} and nested maps do not.
// checkMap depends on this, as it reads the fields and their type names without checking them
// again.
bool validType(const Json& t) {
  if (scalarType(t) || t == "map" || t == "map(string)") return true;
  if (!t.is_object() || t.size() != 1 || !t.contains("map")) return false;
  const Json& fields = t.at("map");
  if (!fields.is_object() || fields.empty()) return false;
  for (const auto& [field, ft] : fields.items()) {
    if (!scalarType(ft)) return false;
  }
  return true;
}

// dump() serves types that are not strings, on which get<std::string>() would throw; it also lets
// an error message show a malformed type.
std::string typeName(const Json& t) { return t.is_string() ? t.get<std::string>() : t.dump(); }

// Returns the value converted to the type, which must have passed scalarType: whatever is not
// "string" or "number" is handled as a bool. With text set, the string "42" becomes the number 42;
// without it, that string is refused for a number.
absl::StatusOr<Json> checkScalar(const std::string& type, const Json& value, bool text) {
  if (type == "string") {
    if (value.is_string()) return value;
    // Integers and booleans are taken by their JSON spelling, so 8080 becomes "8080" and true
    // becomes "true". A fraction such as 1.5 or a null is refused.
    if (value.is_number_integer() || value.is_boolean()) return Json(value.dump());
    return absl::InvalidArgumentError("expected a string");
  }
  if (type == "number") {
    if (text && value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      std::optional<int64_t> n = common::ParseInt64(s);
      if (!n) return absl::InvalidArgumentError("expected a whole number, not \"" + s + "\"");
      return Json(*n);
    }
    // is_number_integer also holds for unsigned values, so those beyond int64_t need their own
    // test: 9223372036854775808 is refused. Accepted numbers thus fit the same range as those
    // parsed from text.
    if (value.is_number_integer() &&
        !(value.is_number_unsigned() &&
          value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
      return value;
    return absl::InvalidArgumentError("expected a whole number");
  }
  // Only these exact words convert; "True" and "1" end in the error below.
  if (text && value.is_string()) {
    if (value == "true") return Json(true);
    if (value == "false") return Json(false);
  }
  if (value.is_boolean()) return value;
  return absl::InvalidArgumentError("expected true or false");
}

// Rebuilds the map member by member and stops at the first bad one; an empty object passes.
absl::StatusOr<Json> checkMap(const Json& type, const Json& value) {
  if (!value.is_object()) return absl::InvalidArgumentError("expected a map (a JSON object)");
  const bool ofObjects = type.is_object();
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (!ofObjects) {
      // No conversion here, unlike for a "string" variable: {"a": 1} is refused.
      if (!member.is_string())
        return absl::InvalidArgumentError("map member \"" + key + "\": expected a string");
      out[key] = member;
      continue;
    }
    const Json& fields = type.at("map");
    if (!member.is_object())
      return absl::InvalidArgumentError("map member \"" + key + "\": expected an object");
    Json obj = Json::object();
    // Going through the declared fields rather than the given ones makes each of them required.
    for (const auto& [field, ft] : fields.items()) {
      auto it = member.find(field);
      if (it == member.end())
        return absl::InvalidArgumentError("map member \"" + key + "\": \"" + field +
                                          "\" is missing");
      // Even a map typed as text holds real JSON once parsed, so text is false: {"port": "80"}
      // fails for a number field, {"port": 80} passes.
      absl::StatusOr<Json> v = checkScalar(ft.get<std::string>(), *it, false);
      if (!v.ok())
        return absl::InvalidArgumentError("map member \"" + key + "\": \"" + field +
                                          "\": " + std::string(v.status().message()));
      obj[field] = *std::move(v);
    }
    // The loop above looks only at declared fields, so extra ones would be dropped silently
    // without this second pass.
    for (const auto& [field, v] : member.items()) {
      if (!fields.contains(field)) {
        std::vector<std::string> known;
        for (const auto& [f, t] : fields.items()) known.push_back(f);
        return absl::InvalidArgumentError("map member \"" + key + "\": unknown member \"" + field +
                                          "\"" + DidYouMean(field, known));
      }
    }
    out[key] = std::move(obj);
  }
  return out;
}

std::string waysToSet(const std::string& name) {
  return "give it a value with --var " + name + "=VALUE, in a --var-file, in the environment as " +
         kVariableEnvPrefix + name + ", or as a \"default\"";
}

}  // namespace

// True means the key was one of the two and its output is set; false leaves the key to the caller.
// On false or an error the outputs are untouched.
absl::StatusOr<bool> TakeDescriptionOrSensitive(const std::string& key, const Json& value,
                                                std::string* description, bool* sensitive) {
  if (key == "description") {
    if (!value.is_string()) return absl::InvalidArgumentError("\"description\" must be a string");
    *description = value.get<std::string>();
    return true;
  }
  if (key == "sensitive") {
    if (!value.is_boolean())
      return absl::InvalidArgumentError("\"sensitive\" must be true or false");
    *sensitive = value.get<bool>();
    return true;
  }
  return false;
}

absl::StatusOr<std::vector<VariableDecl>> ParseVariableDecls(const Json& declared) {
  if (!declared.is_object())
    return absl::InvalidArgumentError("configuration: \"variable\" must be an object");
  std::vector<VariableDecl> out;
  for (auto it = declared.begin(); it != declared.end(); ++it) {
    const std::string& name = it.key();
    const Json& body = it.value();
    auto fail = [&](const std::string& why) {
      return absl::InvalidArgumentError("variable \"" + name + "\": " + why);
    };
    // With '=' excluded, --var NAME=VALUE can be split at its first '='. A leading digit is
    // allowed.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX"
                                               "YZ0123456789_") != std::string::npos)
      return fail("a name holds only letters, digits and '_'");
    if (!body.is_object()) return fail("must be an object");
    VariableDecl d;
    d.name = name;
    for (const auto& [key, v] : body.items()) {
      absl::StatusOr<bool> taken = TakeDescriptionOrSensitive(key, v, &d.description, &d.sensitive);
      if (!taken.ok()) return fail(std::string(taken.status().message()));
      if (*taken) continue;
      if (key == "type") {
        d.type = v;
      } else if (key == "default") {
        // Only stored for now: checking it needs the type, which may come later in the loop.
        d.defaultValue = v;
      } else {
        return fail("unknown key \"" + key + "\"" +
                    DidYouMean(key, {"type", "default", "description", "sensitive"}));
      }
    }
    // A type still null here, as after "type": null, means "string".
    if (d.type.is_null()) d.type = "string";
    if (!validType(d.type)) {
      return fail("unknown type " + typeName(d.type) +
                  "; a type is \"string\", \"number\", \"bool\", \"map\" or "
                  "{\"map\": {\"FIELD\": \"string\"|\"number\"|\"bool\"}}");
    }
    if (d.defaultValue) {
      // Converting now lets ResolveVariables copy the default without a check. The default is
      // JSON, not text, so "5" is no default for a number.
      absl::StatusOr<Json> v = CheckVariableValue(d, *d.defaultValue, false);
      if (!v.ok()) return fail("the default: " + std::string(v.status().message()));
      d.defaultValue = *std::move(v);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The declaration's type must already have passed validType. For a map, text is parsed as JSON
// first, with exceptions off, so bad syntax comes back as a discarded value; valid JSON that is no
// object, such as [1], is left for checkMap to refuse.
absl::StatusOr<Json> CheckVariableValue(const VariableDecl& decl, const Json& value, bool text) {
  if (scalarType(decl.type)) return checkScalar(decl.type.get<std::string>(), value, text);
  if (text && value.is_string()) {
    Json parsed = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded())
      return absl::InvalidArgumentError("expected a map written as a JSON object");
    return checkMap(decl.type, parsed);
  }
  return checkMap(decl.type, value);
}

absl::StatusOr<std::map<std::string, Json>> ResolveVariables(const std::vector<VariableDecl>& decls,
                                                             const VariableInputs& inputs) {
  std::map<std::string, const VariableDecl*> byName;
  std::vector<std::string> names;
  for (const VariableDecl& d : decls) {
    // The pointers refer into decls, which must stay unchanged during the call.
    byName[d.name] = &d;
    names.push_back(d.name);
  }
  std::map<std::string, Json> values;
  // A value from a source, checked against its declaration.
  auto set = [&](const std::string& name, const Json& value, bool text,
                 const std::string& source) -> absl::Status {
    auto it = byName.find(name);
    if (it == byName.end()) {
      return absl::InvalidArgumentError(source + " sets the undeclared variable \"" + name + "\"" +
                                        DidYouMean(name, names));
    }
    absl::StatusOr<Json> v = CheckVariableValue(*it->second, value, text);
    if (!v.ok()) {
      return absl::InvalidArgumentError(source + ": variable \"" + name + "\" (type " +
                                        typeName(it->second->type) +
                                        "): " + std::string(v.status().message()));
    }
    // Plain overwriting is what gives later sources precedence.
    values[name] = *std::move(v);
    return absl::OkStatus();
  };
  // A saved plan excludes every other source, defaults and the prompt included: a declared
  // variable it lacks is an error below.
  if (inputs.saved) {
    for (const auto& [name, value] : inputs.saved->items()) {
      if (absl::Status e = set(name, value, false, "the saved plan"); !e.ok()) return e;
    }
  } else {
    for (const VariableDecl& d : decls) {
      if (d.defaultValue) values[d.name] = *d.defaultValue;
    }
    for (const auto& [path, text] : inputs.files) {
      Json file = Json::parse(text, nullptr, false);
      // A discarded parse is not an object either, so this one test also catches malformed JSON.
      if (!file.is_object())
        return absl::InvalidArgumentError("--var-file " + path + ": must be a JSON object");
      for (const auto& [name, value] : file.items()) {
        if (absl::Status e = set(name, value, false, "--var-file " + path); !e.ok()) return e;
      }
    }
    // The environment is shared with other configurations: a variable this
    // one does not declare is not an error there.
    for (const auto& [name, text] : inputs.environment) {
      if (!byName.count(name)) continue;
      if (absl::Status e = set(name, Json(text), true, kVariableEnvPrefix + name); !e.ok())
        return e;
    }
    for (const std::string& a : inputs.assignments) {
      // Only the first '=' splits: "a=b=c" sets a to "b=c", and "a=" sets it to empty text, while
      // "=b" is refused.
      const size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        return absl::InvalidArgumentError("--var " + a + ": expected NAME=VALUE");
      const std::string name = a.substr(0, eq);
      if (absl::Status e = set(name, Json(a.substr(eq + 1)), true, "--var " + name); !e.ok())
        return e;
    }
  }
  for (const VariableDecl& d : decls) {
    if (values.count(d.name)) continue;
    // Asked only once the other sources have left the variable unset. An answer that fails its
    // check ends the whole resolution; the question is not repeated.
    if (!inputs.saved && inputs.ask) {
      if (std::optional<std::string> answer = inputs.ask(d)) {
        if (absl::Status e = set(d.name, Json(*answer), true, "the value entered"); !e.ok())
          return e;
        continue;
      }
    }
    return absl::InvalidArgumentError("variable \"" + d.name +
                                      "\" has no value: " + waysToSet(d.name));
  }
  return values;
}

}  // namespace host
