#include "host/session/session.h"

#include <algorithm>

namespace host {

namespace pb = veldmark::plugin;

std::unique_ptr<Session> Session::Launch(const PluginOptions& plugin, std::chrono::seconds quick,
                                         StopRequest& stop, RunReport& report) {
  return std::unique_ptr<Session>(new Session(PluginClient::Launch(plugin), quick, stop, report));
}

Session::Session(std::unique_ptr<PluginClient> plugin, std::chrono::seconds quick,
                 StopRequest& stop, RunReport& report)
    : plugin_(std::move(plugin)), quick_(quick), stop_(stop), report_(report) {}

Session::Session(pb::Provider::StubInterface& stub, int version, std::chrono::seconds quick,
                 StopRequest& stop, RunReport& report)
    : quick_(quick), stop_(stop), report_(report), version_(version) {
  calls_ = std::make_unique<ProviderClient>(stub, quick_);
  stop_.SetCancel([calls = calls_.get()] { calls->CancelQueries(); });
}

Session::~Session() { stop_.SetCancel(nullptr); }

bool Session::Connect() {
  if (calls_) return true;
  if (absl::Status err = plugin_->Connect(); !err.ok()) {
    report_.Error(std::string(err.message()));
    plugin_.reset();
    return false;
  }
  version_ = plugin_->version();
  calls_ = std::make_unique<ProviderClient>(plugin_->stub(), quick_);
  stop_.SetCancel([calls = calls_.get()] { calls->CancelQueries(); });
  return true;
}

bool Session::LoadSchema() {
  pb::GetSchemaResponse resp;
  grpc::Status st = calls_->GetSchema(&resp);
  if (!st.ok()) {
    report_.Error("cannot read the plugin's schema: " + calls_->Describe(st));
    return false;
  }
  providerSchema_ = MakeSchemaInfo(resp.provider());
  for (const auto& [type, schema] : resp.resources()) {
    schemas_[type] = MakeSchemaInfo(schema);
    if (!schema.cannot_replace_reason().empty()) {
      cannotReplace_[type] = schema.cannot_replace_reason();
    }
  }
  return true;
}

bool Session::Configure(const std::string& providerName, const Json& settings) {
  pb::ConfigureProviderRequest req;
  pb::ConfigureProviderResponse resp;
  EncodeValues(version_, providerSchema_, settings, {}, req.mutable_config());
  grpc::Status st = calls_->Configure(req, &resp);
  const std::string who = "provider \"" + providerName + "\"";
  if (!st.ok()) {
    // Interrupted: the host's notice says so; there is no resource to count.
    if (st.error_code() == grpc::StatusCode::CANCELLED && stop_.Requested()) {
      report_.MarkFailed();
    } else {
      CallFailed(who, st);
    }
    return false;
  }
  for (int i = 0; i < resp.errors_size(); ++i) {
    const std::string hint = i < resp.error_details_size() ? resp.error_details(i).hint() : "";
    report_.Fail(who, resp.errors(i), hint);
  }
  return resp.errors().empty();
}

void Session::RequestStop() {
  stop_.SetCancel(nullptr);
  if (plugin_) plugin_->RequestStop();
}

void Session::Shutdown() {
  stop_.SetCancel(nullptr);
  if (!plugin_) return;
  // A plugin stuck in a call does not stop when asked either.
  const auto grace = calls_ && calls_->Abandoned() ? std::chrono::milliseconds(500)
                                                   : std::chrono::milliseconds(5000);
  if (absl::Status err = plugin_->Shutdown(grace); !err.ok()) {
    report_.Warning(std::string(err.message()));
  }
}

std::vector<std::string> Session::Types() const {
  std::vector<std::string> out;
  for (const auto& [type, schema] : schemas_) out.push_back(type);
  std::sort(out.begin(), out.end());
  return out;
}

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

void Session::EncodeState(const StateResource& r, pb::ResourceState* out) const {
  out->set_id(r.id);
  EncodeValues(version_, SchemaOf(r.type), r.attributes, {}, out->mutable_attributes());
}

StateResource Session::DecodeState(const std::string& type, const std::string& name,
                                   const std::vector<std::string>& dependencies,
                                   const pb::ResourceState& s) const {
  StateResource r;
  r.type = type;
  r.name = name;
  r.id = s.id();
  r.attributes = DecodeValues(version_, SchemaOf(type), s.attributes());
  r.dependencies = dependencies;
  r.sensitive = SensitiveOf(type);
  return r;
}

bool Session::Validate(const std::string& addr, const std::string& type, const Json& values) {
  pb::ValidateResourceConfigRequest req;
  pb::ValidateResourceConfigResponse resp;
  req.set_type_name(type);
  EncodeValues(version_, SchemaOf(type), values, {}, req.mutable_config());
  grpc::Status st = calls_->Validate(req, &resp);
  if (!st.ok()) {
    CallFailed(addr, st);
    return false;
  }
  for (const auto& e : resp.errors()) report_.Fail(addr, e);
  return resp.errors().empty();
}

bool Session::ValidateAndPlan(const std::string& addr, const std::string& type,
                              const StateResource* prior, const Json& values,
                              pb::PlanResourceChangeResponse* resp) {
  if (!Validate(addr, type, values)) return false;
  const SchemaInfo& schema = SchemaOf(type);
  pb::PlanResourceChangeRequest req;
  req.set_type_name(type);
  if (prior) EncodeState(*prior, req.mutable_prior());
  EncodeValues(version_, schema, values, {}, req.mutable_config());
  grpc::Status st = calls_->Plan(req, resp);
  if (!st.ok()) {
    CallFailed(addr, st);
    return false;
  }
  for (const auto& e : resp->errors()) report_.Fail(addr, e);
  return resp->errors().empty();
}

void Session::CallFailed(const std::string& addr, const grpc::Status& st, bool changing) {
  if (st.error_code() == grpc::StatusCode::CANCELLED && stop_.Requested()) {
    report_.NotDone(addr, kInterrupted, true);
    return;
  }
  // A plugin that died breaks the connection first; its exit status
  // follows within moments.
  const int waitMs = st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1000 : 0;
  std::optional<std::string> end = plugin_ ? plugin_->Ended(waitMs) : std::nullopt;
  if (!end) {
    report_.Fail(addr, calls_->Describe(st));
    return;
  }
  report_.PluginEnded(*end);
  report_.NotDone(addr, kPluginEnded, false);  // named at the end when it was a change
  if (changing) report_.Unrecorded(addr);
}

}  // namespace host
