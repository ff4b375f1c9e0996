/*
 * Drives one plugin for a run: connect, load the schemas, configure, then validate, plan and
 * translate state. Connect must come before the calls that use calls_, and LoadSchema before those
 * that encode or decode, since the schema maps and version_ decide the form of the values. While a
 * session is connected, stop_ holds a hook that cancels its running queries. Failed calls mostly
 * pass through Failure, which tells an interrupt, a dead plugin and a plain call error apart.
 */
#include "host/session/session.h"

#include <algorithm>

namespace host {

namespace pb = veldmark::plugin;

std::unique_ptr<Session> Session::Launch(const PluginOptions& plugin, std::chrono::seconds quick,
                                         StopRequest& stop) {
  return std::unique_ptr<Session>(new Session(PluginClient::Launch(plugin), quick, stop));
}

Session::Session(std::unique_ptr<PluginClient> plugin, std::chrono::seconds quick,
                 StopRequest& stop)
    : plugin_(std::move(plugin)), quick_(quick), stop_(stop) {}

// Works on a stub that is already connected: plugin_ stays null and calls_ is set, so Connect
// returns at once.
Session::Session(pb::Provider::StubInterface& stub, int version, std::chrono::seconds quick,
                 StopRequest& stop)
    : quick_(quick), stop_(stop), version_(version) {
  calls_ = std::make_unique<ProviderClient>(stub, quick_);
  // The hook holds a raw pointer to the client that calls_ owns. The destructor clears it in its
  // body, which runs before the members are destroyed.
  stop_.SetCancel([calls = calls_.get()] { calls->CancelQueries(); });
}

Session::~Session() { stop_.SetCancel(nullptr); }

absl::Status Session::Connect() {
  if (calls_) return absl::OkStatus();
  if (absl::Status err = plugin_->Connect(); !err.ok()) {
    // With plugin_ gone, a later Shutdown returns OK and RequestStop has nobody to ask.
    plugin_.reset();
    return err;
  }
  version_ = plugin_->version();
  calls_ = std::make_unique<ProviderClient>(plugin_->stub(), quick_);
  stop_.SetCancel([calls = calls_.get()] { calls->CancelQueries(); });
  return absl::OkStatus();
}

absl::Status Session::LoadSchema() {
  pb::GetSchemaResponse resp;
  grpc::Status st = calls_->GetSchema(&resp);
  if (!st.ok()) {
    // gRPC and absl number their status codes alike, so the cast keeps the meaning: 14 is
    // UNAVAILABLE in both.
    return absl::Status(static_cast<absl::StatusCode>(st.error_code()),
                        "cannot read the plugin's schema: " + calls_->Describe(st));
  }
  providerSchema_ = MakeSchemaInfo(resp.provider());
  endpoint_ = EndpointParts(resp.provider());
  providerName_ = resp.provider_name();
  providerVersion_ = resp.provider_version();
  for (const auto& [type, schema] : resp.resources()) {
    schemas_[type] = MakeSchemaInfo(schema);
    if (!schema.cannot_replace_reason().empty()) {
      cannotReplace_[type] = schema.cannot_replace_reason();
    }
    if (schema.delete_keeps_object()) keepsObject_.insert(type);
    if (!schema.identity().empty()) {
      identity_[type] = {schema.identity().begin(), schema.identity().end()};
    }
  }
  return absl::OkStatus();
}

absl::Status Session::Configure(const Json& settings) {
  pb::ConfigureProviderRequest req;
  pb::ConfigureProviderResponse resp;
  EncodeValues(version_, providerSchema_, settings, {}, req.mutable_config());
  grpc::Status st = calls_->Configure(req, &resp);
  if (!st.ok()) return Failure(st);
  std::vector<PluginError> errors;
  for (int i = 0; i < resp.errors_size(); ++i) {
    // errors and error_details are matched by index; an error past the end of the details gets an
    // empty hint and remote message.
    const pb::ErrorDetail detail =
        i < resp.error_details_size() ? resp.error_details(i) : pb::ErrorDetail();
    errors.push_back({resp.errors(i), detail.hint(), detail.remote_message()});
  }
  // The first detail's code stands for the whole answer. A code of 7 becomes kPermissionDenied,
  // while 0, 42 or no details at all fall back to kFailedPrecondition.
  const int code = resp.error_details_size() > 0 ? resp.error_details(0).code() : 0;
  return PluginErrorsStatus(errors, code > 0 && code <= 16 ? static_cast<absl::StatusCode>(code)
                                                           : absl::StatusCode::kFailedPrecondition);
}

void Session::RequestStop() {
  stop_.SetCancel(nullptr);
  if (plugin_) plugin_->RequestStop();
}

// Without a plugin process there is nothing to stop. Otherwise the plugin gets 5 s to end, or half
// a second if an earlier call ran into its deadline.
absl::Status Session::Shutdown() {
  stop_.SetCancel(nullptr);
  if (!plugin_) return absl::OkStatus();
  // A plugin stuck in a call does not stop when asked either.
  const auto grace = calls_ && calls_->Abandoned() ? std::chrono::milliseconds(500)
                                                   : std::chrono::milliseconds(5000);
  return plugin_->Shutdown(grace);
}

std::vector<std::string> Session::Types() const {
  std::vector<std::string> out;
  for (const auto& [type, schema] : schemas_) out.push_back(type);
  // Sorted, so the result does not depend on the order in which the map is walked.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a reference, so the empty result has to be a static that outlives the call. Empty means
// either an unknown type or a type whose schema names no identity.
const std::vector<std::string>& Session::IdentityOf(const std::string& type) const {
  static const std::vector<std::string> kNone;
  auto it = identity_.find(type);
  return it == identity_.end() ? kNone : it->second;
}

// Empty both for an unknown type and for one without a reason, as LoadSchema stores only non-empty
// reasons.
std::string Session::CannotReplaceReason(const std::string& type) const {
  auto it = cannotReplace_.find(type);
  return it == cannotReplace_.end() ? "" : it->second;
}

std::vector<std::string> Session::SensitiveOf(const std::string& type) const {
  std::vector<std::string> out;
  auto it = schemas_.find(type);
  if (it == schemas_.end()) return out;
  for (const auto& [name, info] : it->second) {
    if (info.sensitive) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Session::IsSensitive(const std::string& type, const std::string& attr) const {
  auto schema = schemas_.find(type);
  if (schema == schemas_.end()) return false;
  auto it = schema->second.find(attr);
  return it != schema->second.end() && it->second.sensitive;
}

// Carries the id and the attributes only; dependencies, sensitive names and the tainted mark stay
// on the host's side.
void Session::EncodeState(const StateResource& r, pb::ResourceState* out) const {
  out->set_id(r.id);
  EncodeValues(version_, SchemaOf(r.type), r.attributes, {}, out->mutable_attributes());
}

StateResource Session::DecodeState(const std::string& type, const std::string& name,
                                   const std::vector<std::string>& dependencies,
                                   const std::string& id, const pb::AttributeValues& values) const {
  StateResource r;
  r.type = type;
  r.name = name;
  r.id = id;
  r.attributes = DecodeValues(version_, SchemaOf(type), values);
  r.dependencies = dependencies;
  // Taken from the current schema, not from an earlier state entry. tainted is not set here and
  // keeps its default.
  r.sensitive = SensitiveOf(type);
  return r;
}

namespace {

// The plugin's errors of a validate or plan answer.
absl::Status answered(const google::protobuf::RepeatedPtrField<std::string>& errors) {
  std::vector<PluginError> list;
  for (const auto& e : errors) list.push_back({e, ""});
  return PluginErrorsStatus(list, absl::StatusCode::kInvalidArgument);
}

}  // namespace

absl::Status Session::Validate(const std::string& type, const Json& values) {
  pb::AttributeValues config;
  EncodeValues(version_, SchemaOf(type), values, {}, &config);
  return validateEncoded(type, &config);
}

// Lends config to the request by swapping it in and out, which avoids copying the values. The swap
// back comes before the status check, so the caller has its values again even when the call
// failed.
absl::Status Session::validateEncoded(const std::string& type, pb::AttributeValues* config) {
  pb::ValidateResourceConfigRequest req;
  pb::ValidateResourceConfigResponse resp;
  req.set_type_name(type);
  req.mutable_config()->Swap(config);
  grpc::Status st = calls_->Validate(req, &resp);
  config->Swap(req.mutable_config());
  if (!st.ok()) return Failure(st);
  return answered(resp.errors());
}

// Plan is called only if validation passed. A null prior leaves that field of the request unset.
// Errors the plugin reports in its plan come back as a status, with resp already filled.
absl::Status Session::ValidateAndPlan(const std::string& type, const StateResource* prior,
                                      const Json& values, pb::PlanResourceChangeResponse* resp) {
  // Both calls carry the same values: encoded once.
  pb::PlanResourceChangeRequest req;
  EncodeValues(version_, SchemaOf(type), values, {}, req.mutable_config());
  if (absl::Status err = validateEncoded(type, req.mutable_config()); !err.ok()) return err;
  req.set_type_name(type);
  if (prior) EncodeState(*prior, req.mutable_prior());
  grpc::Status st = calls_->Plan(req, resp);
  if (!st.ok()) return Failure(st);
  return answered(resp->errors());
}

absl::Status Session::Failure(const grpc::Status& st) const {
  // Both conditions are needed: a CANCELLED that arrives without a requested stop is reported as
  // an ordinary failure.
  if (st.error_code() == grpc::StatusCode::CANCELLED && stop_.Requested()) {
    return InterruptedStatus();
  }
  // A plugin that died breaks the connection first; its exit status
  // follows within moments.
  const int waitMs = st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1000 : 0;
  // UNAVAILABLE allows up to 1000 ms for the exit status, other codes do not wait. If the plugin
  // has ended, that replaces the gRPC error as the reported cause.
  std::optional<std::string> end = plugin_ ? plugin_->Ended(waitMs) : std::nullopt;
  if (end) return PluginEndedStatus(*end);
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), calls_->Describe(st));
}

}  // namespace host
