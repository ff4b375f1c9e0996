/*
 * Answers the host's protocol calls from one provider definition, turning wire values into typed
 * ones, running the provider's callbacks and encoding what they leave. A configuration is decoded,
 * completed from variables and defaults, and then checked for presence. Planning, applying and
 * reading need an earlier successful ConfigureProvider, which publishes the provider's meta value
 * through an atomic flag; the schema and the validation of a resource do without it. Failures
 * travel inside the responses, and apply and read also return the state the host should keep.
 */
#include "plugin/engine.h"

#include <absl/strings/str_cat.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace plugin {
namespace pb = veldmark::plugin;

namespace {

// String leaves the switch for the last return, which also gives a value outside the enumerators a
// defined result.
pb::AttributeType toProto(Type type) {
  switch (type) {
    case Type::Int:
      return pb::INTEGER;
    case Type::Bool:
      return pb::BOOLEAN;
    case Type::String:
      break;
  }
  return pb::STRING;
}

void schemaToProto(const Schema& schema, pb::Schema* out) {
  for (const auto& a : schema) {
    pb::AttributeSchema* s = out->add_attributes();
    s->set_name(a.name);
    s->set_type(toProto(a.type));
    s->set_required(a.required);
    s->set_optional(a.optional);
    s->set_computed(a.computed);
    s->set_sensitive(a.sensitive);
    s->set_requires_replace(a.requiresReplace);
    s->set_description(a.description);
    // The flag travels beside the text because a default of "" would otherwise look like no
    // default; the environment fallback below has its own flag for the same reason.
    if (a.defaultValue) {
      s->set_has_default(true);
      s->set_default_text(FormatText(*a.defaultValue));
    }
    s->set_env_var(a.envVar);
    s->set_endpoint(a.endpoint);
    s->set_if_missing(a.ifMissing);
    if (a.refersTo) {
      pb::ObjectReference* r = s->mutable_refers_to();
      r->set_type_name(a.refersTo->type);
      r->set_attribute(a.refersTo->attribute);
      for (const std::string& name : a.refersTo->scope) r->add_scope(name);
    }
    if (a.envFallback) {
      s->set_has_env_fallback(true);
      s->set_env_fallback(*a.envFallback);
    }
  }
}

void detailToProto(const absl::Status& status, pb::ErrorDetail* out) {
  out->set_code(static_cast<int32_t>(status.code()));
  out->set_hint(HintOf(status));
  out->set_remote_message(RemoteMessageOf(status));
  out->set_import_id(ImportIdOf(status));
}

// The errors of a refused configuration, each with its detail.
void addErrors(const std::vector<std::string>& errors, absl::StatusCode code,
               pb::ConfigureProviderResponse* resp) {
  // Errors and details are parallel lists: each message gets one detail at the same index, so
  // whoever adds one must add the other.
  for (const auto& e : errors) {
    resp->add_errors(e);
    resp->add_error_details()->set_code(static_cast<int32_t>(code));
  }
}

template <class Response>
void setError(const absl::Status& status, Response* resp) {
  resp->set_error(std::string(status.message()));
  detailToProto(status, resp->mutable_error_detail());
}

// An attribute that is both optional and computed is not meant here: a configuration may set it,
// and when left out it is planned like any computed one.
bool computedOnly(const Attribute& a) { return a.computed && !a.optional && !a.required; }

// The text of the attribute's variable (an empty variable counts as unset),
// else its fallback.
struct EnvText {
  std::string text;
  bool fromVariable;
};
std::optional<EnvText> envText(const Attribute& a) {
  // A fallback counts only together with a variable name; without one, the attribute can still get
  // its fixed default in applyDefaults.
  if (a.envVar.empty()) return std::nullopt;
  const char* v = std::getenv(a.envVar.c_str());
  if (v && *v) return EnvText{v, true};
  if (a.envFallback) return EnvText{*a.envFallback, false};
  return std::nullopt;
}

// Fills every attribute left out: its variable, else its fallback, else its
// fixed default. Texts are converted like version 4 values.
void applyDefaults(const Schema& schema, Values& values, std::vector<std::string>* errors) {
  for (const auto& a : schema) {
    // A value already present wins over every default. A variable that does not parse, say "abc"
    // for an integer, is an error and does not fall through to the fixed default; the attribute
    // stays unset, so a required one is then reported as missing as well.
    if (values.count(a.name)) continue;
    if (auto t = envText(a)) {
      auto value = ParseText(a.type, t->text, a.sensitive);
      if (!value.ok()) {
        errors->push_back(
            absl::StrCat(t->fromVariable ? "invalid value for " : "invalid fallback value for ",
                         a.envVar, ": ", value.status().message()));
      } else {
        values[a.name] = *std::move(value);
      }
    } else if (a.defaultValue) {
      values[a.name] = *a.defaultValue;
    }
  }
}

// Which computed-only attributes, by position in the schema, the values
// hold: the ones a configuration must not set.
std::vector<bool> computedSet(const Schema& schema, const Values& values) {
  // Positions match the schema's order, and checkPresence indexes the result the same way, so both
  // must be given the same schema.
  std::vector<bool> set(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    set[i] = computedOnly(schema[i]) && values.count(schema[i].name) > 0;
  }
  return set;
}

// `computedGiven` is computedSet of what the configuration itself set.
void checkPresence(const Schema& schema, const std::vector<bool>& computedGiven,
                   const Values& resolved, std::vector<std::string>* errors) {
  for (size_t i = 0; i < schema.size(); ++i) {
    const Attribute& a = schema[i];
    if (computedGiven[i]) {
      errors->push_back("attribute \"" + a.name + "\" is computed and cannot be set");
    }
    // This looks at the values after defaults, so a required attribute supplied by its variable
    // passes. The check above uses what the configuration itself gave, so a default on a computed
    // attribute is not blamed on the user.
    if (a.required && !resolved.count(a.name)) {
      std::string msg = "missing required attribute \"" + a.name + "\"";
      if (!a.envVar.empty()) msg += " (set it in the configuration or in " + a.envVar + ")";
      errors->push_back(msg);
    }
  }
}

// Runs a callback; an exception becomes an error so it never leaves the plugin.
absl::Status runCallback(const ResourceFunc& fn, const char* what, ResourceData& rd,
                         const Meta& meta) {
  // A resource may leave an operation undefined; calling an empty std::function would throw, so
  // this case gets its own status code.
  if (!fn)
    return absl::UnimplementedError(absl::StrCat("the resource has no ", what, " operation"));
  try {
    return fn(rd, meta);
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat(what, " failed: ", e.what()));
  } catch (...) {
    return absl::InternalError(absl::StrCat(what, " failed with an unknown exception"));
  }
}

absl::StatusOr<Meta> runConfigure(const ConfigureFunc& fn, ResourceData& rd) {
  // A provider without a configure step succeeds with an empty Meta, so the engine still becomes
  // configured.
  if (!fn) return Meta();
  try {
    return fn(rd);
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("configure failed: ", e.what()));
  } catch (...) {
    return absl::InternalError("configure failed with an unknown exception");
  }
}

// Separators go only between messages: "a" and "b" give "a; b", and an empty list gives an empty
// text.
std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
  return out;
}

}  // namespace

absl::StatusOr<Values> ValuesFromEnvironment(const Schema& schema) {
  std::vector<std::string> errors;
  Values resolved;
  applyDefaults(schema, resolved, &errors);
  // There is no configuration here, so no computed attribute was given: the vector is all false,
  // but must still be as long as the schema.
  checkPresence(schema, std::vector<bool>(schema.size()), resolved, &errors);
  if (!errors.empty()) return absl::InvalidArgumentError(joinErrors(errors));
  return resolved;
}

Engine::Engine(ProviderDef def, int version, std::function<void()> onStop)
    : def_(std::move(def)), version_(version), onStop_(std::move(onStop)) {}

// The acquire load pairs with the release store in ConfigureProvider: a thread that sees true also
// sees the finished meta_. The pointer refers to the engine's own member, which is not assigned
// again after that, so callers read it without a lock but must not outlive the engine.
absl::StatusOr<const Meta*> Engine::meta() const {
  if (!configured_.load(std::memory_order_acquire)) {
    return absl::FailedPreconditionError("provider is not configured");
  }
  return &meta_;
}

const Resource* Engine::findResource(const std::string& type,
                                     std::vector<std::string>* errors) const {
  auto it = def_.resources.find(type);
  if (it == def_.resources.end()) {
    errors->push_back("unknown resource type \"" + type + "\"");
    return nullptr;
  }
  return &it->second;
}

// Both checks run before returning, so one answer names both problems. An unknown type on an
// unconfigured provider gives two messages and InvalidArgument; a known type there gives
// FailedPrecondition.
absl::StatusOr<Engine::CallTarget> Engine::callTarget(const std::string& type) const {
  std::vector<std::string> errors;
  const Resource* res = findResource(type, &errors);
  auto meta = this->meta();
  if (!meta.ok()) errors.emplace_back(meta.status().message());
  if (!errors.empty()) {
    // An unknown type is the caller's mistake whatever else is wrong.
    return absl::Status(
        res ? absl::StatusCode::kFailedPrecondition : absl::StatusCode::kInvalidArgument,
        joinErrors(errors));
  }
  return CallTarget{res, *meta};
}

Values Engine::resolveConfig(const Schema& schema, const pb::AttributeValues& config,
                             std::vector<std::string>* errors) const {
  auto [resolved, decodeErrors] = DecodeValues(version_, config, schema);
  errors->insert(errors->end(), decodeErrors.begin(), decodeErrors.end());
  // Must be taken before applyDefaults: afterwards, a computed attribute filled from a default
  // could not be told from one the configuration set.
  const std::vector<bool> computedGiven = computedSet(schema, resolved);
  applyDefaults(schema, resolved, errors);
  checkPresence(schema, computedGiven, resolved, errors);
  // The move is written out because a structured binding is not moved implicitly on return;
  // without it the map would be copied.
  return std::move(resolved);
}

void Engine::encodeState(const Schema& schema, const ResourceData& rd,
                         pb::ResourceState* out) const {
  // The callers have often filled this message with the prior state already, so it is emptied
  // first. When the callback cleared the id, the host thus gets an empty state with no old
  // attributes left in it.
  out->Clear();
  out->set_id(rd.Id());
  if (rd.Id().empty()) return;  // gone: no attributes to keep
  Values all;
  // Goes by the schema, not by what was set, so each attribute is recorded with the value a
  // callback would read.
  for (const auto& a : schema) all.emplace(a.name, rd.Get(a.name));
  EncodeValues(version_, all, out->mutable_attributes());
}

void Engine::GetSchema(const pb::GetSchemaRequest&, pb::GetSchemaResponse* resp) const {
  schemaToProto(def_.schema, resp->mutable_provider());
  for (const auto& [name, res] : def_.resources) {
    pb::Schema& out = (*resp->mutable_resources())[name];
    schemaToProto(res.schema, &out);
    out.set_cannot_replace_reason(res.cannotReplaceReason);
    out.set_delete_keeps_object(res.deleteKeepsObject);
    for (const std::string& name : res.identity) out.add_identity(name);
  }
  resp->set_protocol_version(version_);
  resp->set_provider_name(def_.name);
  resp->set_provider_version(def_.version);
}

void Engine::ConfigureProvider(const pb::ConfigureProviderRequest& req,
                               pb::ConfigureProviderResponse* resp) {
  // Held through the provider's configure callback too: a second call arriving meanwhile waits,
  // then is refused below.
  common::MutexLock lock(&configureMu_);
  if (configureRan_) {
    addErrors({configured_.load() ? "provider already configured"
                                  : "provider configuration already failed"},
              absl::StatusCode::kFailedPrecondition, resp);
    return;
  }
  std::vector<std::string> errors;
  Values values = resolveConfig(def_.schema, req.config(), &errors);
  if (!errors.empty()) {
    addErrors(errors, absl::StatusCode::kInvalidArgument, resp);
    return;
  }
  // Set only once the values are accepted, so a configuration refused above may be sent again,
  // while one whose callback failed may not.
  configureRan_ = true;
  ResourceData rd(&def_.schema, std::move(values), "");
  auto meta = runConfigure(def_.configure, rd);
  if (!meta.ok()) {
    resp->add_errors(std::string(meta.status().message()));
    detailToProto(meta.status(), resp->add_error_details());
    return;
  }
  // The value must be in place before the flag is stored; in the other order a concurrent meta()
  // could hand out a half-assigned object.
  meta_ = *std::move(meta);
  configured_.store(true, std::memory_order_release);
}

// Does not ask for meta(), so it works before the provider is configured. For an unknown type the
// only error is that one, as there is no schema to check against.
void Engine::ValidateResourceConfig(const pb::ValidateResourceConfigRequest& req,
                                    pb::ValidateResourceConfigResponse* resp) const {
  std::vector<std::string> errors;
  if (const Resource* res = findResource(req.type_name(), &errors)) {
    Values values = resolveConfig(res->schema, req.config(), &errors);
    checkConfig(*res, req.config(), std::move(values), &errors);
  }
  for (auto& e : errors) resp->add_errors(e);
}

void Engine::checkConfig(const Resource& res, const pb::AttributeValues& config, Values values,
                         std::vector<std::string>* errors) const {
  // A value still unknown may be anything; the appliance judges it.
  if (!res.CheckConfig || !errors->empty() || config.unknown_size() > 0) return;
  // The check sees the values with defaults filled in and an empty id, since no object is involved
  // yet.
  const ResourceData rd(&res.schema, std::move(values), "");
  try {
    std::vector<std::string> found = res.CheckConfig(rd);
    errors->insert(errors->end(), found.begin(), found.end());
  } catch (const std::exception& e) {
    errors->push_back(absl::StrCat("check failed: ", e.what()));
  }
}

// Compares configuration and prior state without running the resource's create, read, update or
// delete. There is no replace action: requires_replace goes out with the schema, and a change to
// such an attribute is still planned as UPDATE.
void Engine::PlanResourceChange(const pb::PlanResourceChangeRequest& req,
                                pb::PlanResourceChangeResponse* resp) const {
  std::vector<std::string> errors;
  const Resource* res = findResource(req.type_name(), &errors);
  if (auto m = meta(); !m.ok()) errors.emplace_back(m.status().message());
  if (!errors.empty()) {
    for (auto& e : errors) resp->add_errors(e);
    return;
  }
  const Schema& schema = res->schema;
  // A prior with an empty id counts as no object. Without a configuration that gives NOOP instead
  // of DELETE; with one it gives CREATE.
  bool exists = req.has_prior() && !req.prior().id().empty();
  if (!req.has_config()) {
    resp->set_action(exists ? pb::DELETE : pb::NOOP);
    return;
  }
  Values planned = resolveConfig(schema, req.config(), &errors);
  // Passed as a copy, because the planned values are still needed for the comparison and the
  // answer.
  checkConfig(*res, req.config(), planned, &errors);
  auto [prior, priorErrors] =
      DecodeValues(version_, req.prior().attributes(), schema, Unknown::Drop);
  // The prefix tells errors in the recorded state from those in the configuration, which share the
  // list.
  for (auto& e : priorErrors) errors.push_back("prior state: " + e);
  if (!errors.empty()) {
    for (auto& e : errors) resp->add_errors(e);
    return;
  }
  pb::AttributeValues* out = resp->mutable_planned();
  if (!exists) {
    // For a schema of name, serial (computed) and note (optional) with only name set, name is
    // listed as changed, serial as unknown, and note as neither.
    for (const auto& a : schema) {
      if (planned.count(a.name)) {
        resp->add_changed(a.name);
      } else if (a.computed) {
        out->add_unknown(a.name);
      }
    }
    resp->set_action(pb::CREATE);
    EncodeValues(version_, planned, out);
    return;
  }
  // Unset and empty read alike, so compare what a callback would read.
  const ResourceData priorRd(&schema, prior, req.prior().id());
  const ResourceData configRd(&schema, planned, "");
  for (const auto& a : schema) {
    // A computed attribute the configuration leaves open keeps its prior value and is not a
    // change; otherwise every plan of an existing object would show a difference there.
    if (a.computed && !planned.count(a.name)) {
      if (prior.count(a.name)) planned[a.name] = prior[a.name];
      continue;
    }
    if (configRd.Get(a.name) != priorRd.Get(a.name)) resp->add_changed(a.name);
  }
  // One differing attribute is enough: a port going from 80 to 443 gives UPDATE with "port" in the
  // list, and an empty list gives NOOP.
  resp->set_action(resp->changed().empty() ? pb::NOOP : pb::UPDATE);
  EncodeValues(version_, planned, out);
}

// Keeps new_state right on every way out, since the host records it even beside an error: the
// prior state when nothing ran, the callback's result on success, and for a failed callback
// whatever may still exist.
void Engine::ApplyResourceChange(const pb::ApplyResourceChangeRequest& req,
                                 pb::ApplyResourceChangeResponse* resp) const {
  pb::ResourceState* state = resp->mutable_new_state();
  // The prior is what the host keeps whenever nothing better is known. A
  // delete that succeeds keeps nothing, so its copy waits for a failure.
  const bool deleting = req.action() == pb::DELETE;
  if (!deleting) *state = req.prior();
  absl::StatusOr<CallTarget> target = callTarget(req.type_name());
  if (!target.ok()) {
    if (deleting) *state = req.prior();
    setError(target.status(), resp);
    return;
  }
  const auto [res, meta] = *target;
  const Schema& schema = res->schema;
  auto [planned, plannedErrors] = DecodeValues(version_, req.planned(), schema);
  auto [prior, priorErrors] =
      DecodeValues(version_, req.prior().attributes(), schema, Unknown::Drop);
  for (auto& e : priorErrors) plannedErrors.push_back("prior state: " + e);
  if (!plannedErrors.empty()) {
    if (deleting) *state = req.prior();
    setError(absl::InvalidArgumentError(joinErrors(plannedErrors)), resp);
    return;
  }
  switch (req.action()) {
    case pb::CREATE: {
      // The planned values are copied into rd, not moved, because the failure path below encodes
      // them.
      ResourceData rd(&schema, planned, "");
      absl::Status err = runCallback(res->Create, "create", rd, *meta);
      // The id is what marks an object as existing: a state without one would be planned as CREATE
      // again, so a create that sets none counts as failed.
      if (err.ok() && rd.Id().empty()) {
        err = absl::InternalError(req.type_name() + ": create reported success but set no id");
      }
      if (!err.ok()) {
        // The object may exist once the callback set an id: keep it.
        state->Clear();
        state->set_id(rd.Id());
        // With an id the planned values are recorded, not those the callback changed in rd.
        // Without an id the state stays empty, and the next plan is a CREATE.
        if (!rd.Id().empty()) EncodeValues(version_, planned, state->mutable_attributes());
        setError(err, resp);
        return;
      }
      encodeState(schema, rd, state);
      return;
    }
    case pb::UPDATE: {
      ResourceData rd(&schema, std::move(planned), req.prior().id());
      if (absl::Status err = runCallback(res->Update, "update", rd, *meta); !err.ok()) {
        // Only the id follows the callback; the attributes stay those of the prior state, so the
        // next plan compares with the old values and can show the unfinished change again.
        state->set_id(rd.Id());
        setError(err, resp);
        return;
      }
      encodeState(schema, rd, state);
      return;
    }
    case pb::DELETE: {
      // The delete callback reads the prior values, not the planned ones. On success new_state was
      // never filled, and its empty id says the object is gone.
      ResourceData rd(&schema, std::move(prior), req.prior().id());
      if (absl::Status err = runCallback(res->Delete, "delete", rd, *meta); !err.ok()) {
        *state = req.prior();
        setError(err, resp);
      }
      return;
    }
    case pb::NOOP:
      // The prior copied at the start is already the answer.
      return;
    default:
      // An enum field can carry a number this build has no case for; the prior state goes back
      // with the error.
      setError(absl::InvalidArgumentError("unknown action " + std::to_string(req.action())), resp);
  }
}

// The current state is copied into the answer first, so each failure below returns it unchanged
// and a failed read does not make the host forget an object.
void Engine::ReadResource(const pb::ReadResourceRequest& req,
                          pb::ReadResourceResponse* resp) const {
  pb::ResourceState* state = resp->mutable_new_state();
  *state = req.current();
  absl::StatusOr<CallTarget> target = callTarget(req.type_name());
  if (!target.ok()) {
    setError(target.status(), resp);
    return;
  }
  const auto [res, meta] = *target;
  // Nothing to look up without an id. The target is checked earlier, so an unknown type is an
  // error even then.
  if (req.current().id().empty()) return;
  auto [current, decodeErrors] =
      DecodeValues(version_, req.current().attributes(), res->schema, Unknown::Drop);
  if (!decodeErrors.empty()) {
    setError(absl::InvalidArgumentError(joinErrors(decodeErrors)), resp);
    return;
  }
  ResourceData rd(&res->schema, std::move(current), req.current().id());
  if (req.importing() && res->CheckImport) {
    const ImportCheckFunc& checkImport = res->CheckImport;
    // Wraps the import check, which takes no meta, in a ResourceFunc so that runCallback turns its
    // exceptions into errors as well. The captured reference is used only within this block.
    const ResourceFunc check = [&checkImport](ResourceData& d, const Meta&) {
      return checkImport(d);
    };
    // Runs before Read, so a refused import ends without reading the object.
    if (absl::Status err = runCallback(check, "import check", rd, *meta); !err.ok()) {
      setError(err, resp);
      return;
    }
  }
  if (absl::Status err = runCallback(res->Read, "read", rd, *meta); !err.ok()) {
    setError(err, resp);
    return;
  }
  encodeState(res->schema, rd, state);
}

void Engine::Stop(const pb::StopRequest&, pb::StopResponse*) {
  // Repeated or concurrent calls run onStop_ once; a caller that arrives while it runs waits for
  // it to finish.
  std::call_once(stopOnce_, [this] {
    if (onStop_) onStop_();
  });
}

}  // namespace plugin
