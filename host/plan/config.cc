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
#include "host/plan/config_locate.h"
#include "host/run/graph.h"
#include "host/state/file_util.h"

namespace host {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool validName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isNameChar);
}

// "TYPE.NAME.ATTR" inside ${...}.
absl::StatusOr<Reference> parseReference(std::string_view body) {
  Reference ref;
  size_t a = body.find('.');
  size_t b = a == std::string_view::npos ? a : body.find('.', a + 1);
  if (b != std::string_view::npos) {
    ref.type = std::string(body.substr(0, a));
    ref.name = std::string(body.substr(a + 1, b - a - 1));
    ref.attr = std::string(body.substr(b + 1));
  }
  if (!validName(ref.type) || !validName(ref.name) || !validName(ref.attr)) {
    return absl::InvalidArgumentError("invalid reference \"${" + std::string(body) +
                                      "}\": expected ${TYPE.NAME.ATTRIBUTE}");
  }
  return ref;
}

std::string textOf(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // integers in decimal, booleans as true/false
}

absl::StatusOr<Json> parseProvider(const Json& root, std::string* name) {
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
  for (const auto& [key, value] : attrs.items()) {
    absl::StatusOr<AttrValue> parsed = ParseValue(value);
    absl::Status err = parsed.status();
    if (err.ok() && parsed->hasReferences()) {
      err = absl::InvalidArgumentError("a provider setting cannot refer to resources");
    }
    if (!err.ok()) {
      return absl::InvalidArgumentError("configuration: provider \"" + *name + "\" attribute \"" +
                                        key + "\": " + std::string(err.message()));
    }
  }
  return attrs;
}

absl::Status parseResource(const std::string& type, const std::string& name, const Json& body,
                           ResourceConfig* out) {
  out->type = type;
  out->name = name;
  out->address = Address(type, name);
  if (!validName(type) || !validName(name)) {
    return absl::InvalidArgumentError(out->address +
                                      ": type and name may hold only letters, digits, '_' and '-'");
  }
  if (!body.is_object()) {
    return absl::InvalidArgumentError(out->address + ": must be an object of attributes");
  }
  std::set<std::string> deps;
  out->attributes.reserve(body.size());
  for (const auto& [key, value] : body.items()) {
    absl::StatusOr<AttrValue> parsed = ParseValue(value);
    if (!parsed.ok()) {
      return absl::InvalidArgumentError(out->address + ": attribute \"" + key +
                                        "\": " + std::string(parsed.status().message()));
    }
    for (const auto& part : parsed->parts) {
      if (part.ref) deps.insert(part.ref->address());
    }
    out->attributes.emplace_back(key, *std::move(parsed));
  }
  out->dependencies.assign(deps.begin(), deps.end());
  return absl::OkStatus();
}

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
        return absl::InvalidArgumentError(rc.address + ": refers to unknown resource " + dep);
      }
      deps[i].push_back(it->second);
    }
  }
  return TopoOrder(deps, names).status();
}

}  // namespace

absl::StatusOr<AttrValue> ParseValue(const Json& value) {
  AttrValue out;
  if (value.is_boolean() || value.is_number_integer()) {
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
    if (s.compare(i, 3, "$${") == 0) {
      text += "${";
      i += 3;
    } else if (s.compare(i, 2, "${") == 0) {
      size_t end = s.find('}', i + 2);
      if (end == std::string::npos) {
        return absl::InvalidArgumentError("unterminated reference \"${\"");
      }
      absl::StatusOr<Reference> ref =
          parseReference(std::string_view(s).substr(i + 2, end - i - 2));
      if (!ref.ok()) return ref.status();
      if (!text.empty()) out.parts.push_back({std::move(text), std::nullopt});
      text.clear();
      out.parts.push_back({"", *std::move(ref)});
      anyRef = true;
      i = end + 1;
    } else {
      text += s[i++];
    }
  }
  if (!anyRef) {
    out.parts.clear();
    out.literal = text;
    return out;
  }
  if (!text.empty()) out.parts.push_back({std::move(text), std::nullopt});
  return out;
}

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
    if (!v) return std::nullopt;
    text += textOf(*v);
  }
  return Json(std::move(text));
}

namespace {
absl::StatusOr<Config> parseConfig(std::string_view text);
}  // namespace

absl::StatusOr<Config> ParseConfig(std::string_view text) {
  // Every check above tests kinds before reading values; this guard only
  // keeps an overlooked case from escaping as an exception.
  try {
    return parseConfig(text);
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
  bool allowDepth(size_t depth) override {
    tooDeep_ = depth > kMaxConfigDepth;
    return !tooDeep_;
  }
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
  absl::Status err = absl::InvalidArgumentError(message);
  const TextPosition p = PositionOf(text, at);
  err.SetPayload(kConfigPositionPayload,
                 absl::Cord(std::to_string(p.line) + ":" + std::to_string(p.column)));
  return err;
}

// "not valid JSON at line L, column C": the character where the parse
// stopped, shown when it is plain text.
absl::Status syntaxErrorAt(std::string_view text, std::size_t position) {
  const std::size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
  std::string msg = "configuration: not valid JSON at " + lineAndColumn(text, at);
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
  if (blank(text)) {
    return absl::InvalidArgumentError(
        "configuration: the file is empty; the configuration "
        "must be JSON");
  }
  Json root;
  ConfigParser parser(root);
  if (!Json::sax_parse(text.begin(), text.end(), &parser)) {
    if (parser.tooDeep()) return tooDeepError(text);
    return syntaxErrorAt(text, parser.errorPosition());
  }
  *repeated = parser.repeated();
  return root;
}

}  // namespace

absl::Status CheckConfigSyntax(std::string_view text) {
  KeyPath repeated;
  absl::StatusOr<Json> parsed = parseNotingRepeats(text, &repeated);
  if (!parsed.ok()) return parsed.status();
  if (!repeated.empty()) return absl::InvalidArgumentError(describeRepeat(repeated));
  return absl::OkStatus();
}

namespace {

absl::StatusOr<Config> parseConfig(std::string_view text) {
  KeyPath repeated;
  absl::StatusOr<Json> parsed = parseNotingRepeats(text, &repeated);
  if (!parsed.ok()) return parsed.status();
  Json root = *std::move(parsed);
  if (!repeated.empty()) return absl::InvalidArgumentError(describeRepeat(repeated));
  if (!root.is_object()) return absl::InvalidArgumentError("configuration: must be a JSON object");
  for (const auto& [key, v] : root.items()) {
    // "backend" chooses where the state lives; the command line reads it.
    if (key != "provider" && key != "resource" && key != "backend") {
      return absl::InvalidArgumentError("configuration: unknown top-level key \"" + key + "\"");
    }
  }
  Config cfg;
  absl::StatusOr<Json> provider = parseProvider(root, &cfg.providerName);
  if (!provider.ok()) return provider.status();
  cfg.provider = *std::move(provider);

  auto res = root.find("resource");
  if (res != root.end()) {
    if (!res->is_object()) {
      return absl::InvalidArgumentError("configuration: \"resource\" must be an object");
    }
    size_t count = 0;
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
        ResourceConfig rc;
        if (absl::Status err = parseResource(type, it.key(), it.value(), &rc); !err.ok()) {
          return err;
        }
        cfg.resources.push_back(std::move(rc));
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
  for (size_t i = 0; i < cfg.resources.size(); ++i) cfg.index.emplace(cfg.resources[i].address, i);
  for (const ResourceConfig& rc : cfg.resources) {
    for (const auto& d : rc.dependencies) {
      auto it = cfg.index.find(d);
      if (it != cfg.index.end()) cfg.resources[it->second].referenced = true;
    }
  }
  if (absl::Status err = checkGraph(cfg); !err.ok()) return err;
  return cfg;
}

}  // namespace

void Config::DropAttributes() {
  for (ResourceConfig& rc : resources) {
    std::vector<std::pair<std::string, AttrValue>>().swap(rc.attributes);
  }
}

absl::StatusOr<Config> LoadConfig(const std::string& path, std::string* text) {
  std::string contents;
  if (absl::Status err = ReadWholeFile(path, "configuration", kMaxConfigBytes, &contents);
      !err.ok())
    return err;
  absl::StatusOr<Config> cfg = ParseConfig(contents);
  if (!cfg.ok()) {
    absl::Status named(cfg.status().code(), path + ": " + std::string(cfg.status().message()));
    cfg.status().ForEachPayload([&named](absl::string_view url, const absl::Cord& payload) {
      named.SetPayload(url, payload);
    });
    return named;
  }
  if (text) *text = std::move(contents);
  return cfg;
}

}  // namespace host
