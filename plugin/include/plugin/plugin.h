// The plugin framework: what a provider declares and how the host reaches it.
//
// A provider is a ProviderDef: a configuration schema, a table of resource
// definitions by type name and a configure callback whose result (the
// metadata) is handed, unchanged, to every resource callback. Serve() takes
// over the process, performs the host's handshake and answers the host's calls.
//
// Threading: resource callbacks may run at the same time on different
// threads; they share only the metadata. Each call gets its own ResourceData.
#pragma once

#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <absl/strings/cord.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/handshake.h"

namespace plugin {

enum class Type { String, Int, Bool };

// An attribute value. Integers are 64-bit.
using Value = std::variant<std::string, int64_t, bool>;

// One attribute of a schema, built fluently:
//   Attribute::String("server").Required().EnvDefault("AMBRIX_SERVER").Describe("...")
struct Attribute {
  std::string name;
  Type type = Type::String;
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  // A change of this attribute replaces the object (delete, then create):
  // the resource's update refuses or ignores it.
  bool requiresReplace = false;
  std::string description;
  std::optional<Value> defaultValue;       // fixed default
  std::string envVar;                      // default from this variable, when set
  std::optional<std::string> envFallback;  // text used when envVar is unset
  // A value of it can name the object that a resource of `type` manages:
  // the same value in that resource's `attribute`, with the attributes of
  // `scope` agreeing. The host refuses such a literal and asks for the
  // reference, so that the dependency is known to every plan.
  struct ObjectRef {
    std::string type;
    std::string attribute;
    std::vector<std::string> scope;
  };
  std::optional<ObjectRef> refersTo;
  // Part of where the provider connects at configure (a provider setting):
  // while configure runs, the host names the values of such attributes,
  // in order, joined by ":" ("Connecting to 10.0.0.1:443...").
  bool endpoint = false;
  // A required attribute's line for the user when the configuration leaves
  // it out: what to write, say, when the value that asks for the usual
  // thing is not obvious. May be empty.
  std::string ifMissing;

  static Attribute String(std::string name) { return Of(std::move(name), Type::String); }
  static Attribute Int(std::string name) { return Of(std::move(name), Type::Int); }
  static Attribute Bool(std::string name) { return Of(std::move(name), Type::Bool); }
  static Attribute Of(std::string name, Type type) {
    Attribute a;
    a.name = std::move(name);
    a.type = type;
    return a;
  }

  Attribute Required() && {
    required = true;
    return std::move(*this);
  }
  Attribute Optional() && {
    optional = true;
    return std::move(*this);
  }
  Attribute Computed() && {
    computed = true;
    return std::move(*this);
  }
  Attribute Sensitive() && {
    sensitive = true;
    return std::move(*this);
  }
  Attribute RequiresReplace() && {
    requiresReplace = true;
    return std::move(*this);
  }
  Attribute Default(Value v) && {
    defaultValue = std::move(v);
    return std::move(*this);
  }
  // Default from one environment variable; the fallback text, if any, is
  // converted to the attribute's type like a value read from the variable.
  Attribute EnvDefault(std::string var, std::optional<std::string> fallback = std::nullopt) && {
    envVar = std::move(var);
    envFallback = std::move(fallback);
    return std::move(*this);
  }
  Attribute RefersTo(std::string type, std::string attribute,
                     std::vector<std::string> scope = {}) && {
    refersTo = ObjectRef{std::move(type), std::move(attribute), std::move(scope)};
    return std::move(*this);
  }
  Attribute IfMissing(std::string text) && {
    ifMissing = std::move(text);
    return std::move(*this);
  }
  Attribute Endpoint() && {
    endpoint = true;
    return std::move(*this);
  }
  Attribute Describe(std::string text) && {
    description = std::move(text);
    return std::move(*this);
  }
};

using Schema = std::vector<Attribute>;  // in declaration order

// The framework's view of one resource (or of the provider configuration)
// during one callback. An attribute left out of the configuration reads as
// its default, or as its type's empty value ("", 0, false).
class ResourceData {
 public:
  ResourceData(const Schema* schema, std::map<std::string, Value> values, std::string id);

  // The value, or its default / empty value when not set.
  Value Get(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // What GetOk read: the value as Get gives it, and whether it is set.
  struct Read {
    Value value;
    bool set = false;  // present in the configuration or state, with its type
  };
  Read GetOk(const std::string& name) const;

  void Set(const std::string& name, Value value);

  const std::string& Id() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }

  const std::map<std::string, Value>& Values() const { return values_; }

 private:
  const Schema* schema_;
  std::map<std::string, Value> values_;
  std::string id_;
};

// Provider metadata: whatever the configure callback returned.
using Meta = std::any;

// A callback's error reaches the host as its message, unchanged, with its
// code (the host acts on codes, never on texts: NotFound from a read means
// the object is gone) and its hint, if any (see WithHint). The framework sets
// InvalidArgument on what it refuses.
using ResourceFunc = std::function<absl::Status(ResourceData&, const Meta&)>;
using ConfigureFunc = std::function<absl::StatusOr<Meta>(ResourceData&)>;
// Looks at a configuration whose values are all known (defaults applied) for
// literal values the resource can tell will be refused; one text per
// problem, each naming its attribute; empty: nothing found.
using CheckFunc = std::function<std::vector<std::string>(const ResourceData& config)>;
// Looks, before an import's read, at the id the user gave against the
// configured values: an error (InvalidArgument, naming both) refuses the
// import, and nothing is read.
using ImportCheckFunc = std::function<absl::Status(const ResourceData& configured)>;

struct Resource {
  Schema schema;
  ResourceFunc Create;
  ResourceFunc Read;
  ResourceFunc Update;
  ResourceFunc Delete;
  // Non-empty: the object cannot be replaced (a delete followed by a create
  // would fail), and this says why. The host refuses to plan a replacement.
  std::string cannotReplaceReason = {};
  // Delete only drops the resource from the state: the object stays where
  // it is, and the host says so at its destroy.
  bool deleteKeepsObject = false;
  // Attributes whose values together name the object on the appliance: two
  // resources of the type whose values agree (a value left out counting as
  // its default) would manage one object, and the host refuses that. May be
  // empty.
  std::vector<std::string> identity = {};
  // Run at validate and at plan once the configuration passes the schema's
  // checks and holds no value known only after apply; may be empty.
  CheckFunc CheckConfig = {};
  // Run on an import's read only, before Read; may be empty. For a resource
  // whose read copies nothing back, the only place a wrong id shows.
  ImportCheckFunc CheckImport = {};
};

struct ProviderDef {
  Schema schema;
  std::map<std::string, Resource> resources;
  ConfigureFunc configure;
  // Printed by `PLUGIN --version` (after the program's name); empty: no such option.
  std::string version;
  // The provider's name, which its block in a configuration carries
  // ("provider": {"NAME": {...}}); empty: the host takes any name.
  std::string name = {};
  // Ends the provider's work in flight at once, so that its callbacks return
  // soon (with errors) and start nothing new: called when the plugin must
  // stop before they end (the host is gone, or the grace time after a stop
  // request has passed). Called once, from the main thread; may be empty.
  std::function<void()> cancel;
};

using ProviderFactory = std::function<ProviderDef()>;

namespace detail {
// `status` with `text` under `url` (an empty text removes it); OK stays OK.
inline absl::Status withText(absl::Status status, const char* url, const std::string& text) {
  if (status.ok()) return status;
  if (text.empty()) {
    status.ErasePayload(url);
  } else {
    status.SetPayload(url, absl::Cord(absl::string_view(text)));
  }
  return status;
}
inline std::string textOf(const absl::Status& status, const char* url) {
  auto text = status.GetPayload(url);  // absl's optional
  return text ? std::string(*text) : std::string();
}
}  // namespace detail

// Details carried beside an error as Status payloads under these URLs and
// sent to the host with it; the error's text stays as it is. Each With*
// attaches its detail in place of any earlier one (an empty one removes
// it; an OK status stays OK and carries nothing); each *Of gives it, or "".
//
// Hint: a line for the user on how to mend the cause.
inline constexpr const char* kHintPayloadUrl = "type.veldmark.plugin/hint";
// Remote message: the far end's own sentence about the failure (what the
// appliance said), which the host may show first.
inline constexpr const char* kRemoteMessagePayloadUrl = "type.veldmark.plugin/remote-message";
// Import id: the create failed because the object exists already, and this
// id imports it.
inline constexpr const char* kImportIdPayloadUrl = "type.veldmark.plugin/import-id";

inline absl::Status WithHint(absl::Status status, const std::string& hint) {
  return detail::withText(std::move(status), kHintPayloadUrl, hint);
}
inline std::string HintOf(const absl::Status& status) {
  return detail::textOf(status, kHintPayloadUrl);
}
inline absl::Status WithRemoteMessage(absl::Status status, const std::string& message) {
  return detail::withText(std::move(status), kRemoteMessagePayloadUrl, message);
}
inline std::string RemoteMessageOf(const absl::Status& status) {
  return detail::textOf(status, kRemoteMessagePayloadUrl);
}
inline absl::Status WithImportId(absl::Status status, const std::string& id) {
  return detail::withText(std::move(status), kImportIdPayloadUrl, id);
}
inline std::string ImportIdOf(const absl::Status& status) {
  return detail::textOf(status, kImportIdPayloadUrl);
}

// How Serve runs the calls.
struct ServeOptions {
  // The calls that may wait for long (ConfigureProvider, ApplyResourceChange,
  // ReadResource) each take a thread of a pool of at most this many; when all
  // are busy, further calls wait in order for a free one.
  size_t maxCallThreads = 64;
};

// Takes over the process: checks the handshake, serves the host's calls over
// gRPC on a private Unix socket until asked to stop, and returns 0 once every
// call is answered, its threads are joined and the socket is removed.
// Returns the exit status when it cannot serve. `argc` and `argv` are main's.
// Given arguments, it serves nothing: --version prints the provider's
// version, --help what the plugin is, and anything else is a usage error
// (exit status 64), all without the handshake.
int Serve(int argc, char** argv, const ProviderFactory& factory, const ServeOptions& options = {});

}  // namespace plugin
