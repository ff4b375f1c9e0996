// A session with one provider: the plugin process (when the host started
// one), the provider client over its stub, the agreed protocol version and
// the schemas. Everything that talks to the provider for the planner and
// the applier goes through here. A failure comes back as an absl::Status
// with a code (host/run/call_failure.h says what its payloads add); the
// session prints nothing, and the caller decides what to report.
//
// Threading: after LoadSchema, every const method and the call methods may
// be used from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"
#include "host/base/json.h"
#include "host/base/stop_request.h"
#include "host/run/call_failure.h"
#include "host/session/endpoint.h"
#include "host/session/plugin_client.h"
#include "host/session/provider_client.h"
#include "host/session/values.h"
#include "host/state/state.h"
#include "proto/provider.grpc.pb.h"

namespace host {

class Session {
 public:
  // Starts the plugin process, which starts up while the caller reads its
  // inputs; Connect completes the handshake.
  static std::unique_ptr<Session> Launch(const PluginOptions& plugin, std::chrono::seconds quick,
                                         StopRequest& stop);
  // A session over a provider already there (no process of its own).
  Session(veldmark::plugin::Provider::StubInterface& stub, int version, std::chrono::seconds quick,
          StopRequest& stop);
  // Takes the provider client off the stop request.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Completes the handshake (a no-op without a process).
  absl::Status Connect();
  // Reads the schemas: "cannot read the plugin's schema: ..." on failure.
  absl::Status LoadSchema();
  // Configures the provider with the configuration's settings (literal
  // values): the call's failure (see Failure), or the plugin's errors with
  // their hints (PluginErrorsOf).
  absl::Status Configure(const Json& settings);
  // Asks the plugin to stop without waiting for it: no call may follow.
  void RequestStop();
  // Asks the plugin to stop and waits for it; the trouble it had, if any.
  absl::Status Shutdown();

  int version() const { return version_; }
  // The plugin's own version, as its schema reports it (after LoadSchema);
  // empty when it reports none.
  const std::string& providerVersion() const { return providerVersion_; }
  ProviderClient& calls() { return *calls_; }
  bool Knows(const std::string& type) const { return schemas_.count(type) != 0; }
  const SchemaInfo& SchemaOf(const std::string& type) const { return schemas_.at(type); }
  const SchemaInfo& ProviderSchema() const { return providerSchema_; }
  // The resource types the plugin offers, sorted.
  std::vector<std::string> Types() const;
  // The name the configuration's provider block must carry; empty: any.
  const std::string& ProviderName() const { return providerName_; }
  // Where the provider connects with these settings ("10.0.0.1:443"), as
  // the schema's endpoint settings say; empty when it does not tell.
  std::string Endpoint(const Json& settings) const { return EndpointOf(endpoint_, settings); }
  // Whether deleting a resource of `type` only drops it from the state,
  // leaving the object on the appliance (the schema's mark).
  bool DeleteKeepsObject(const std::string& type) const { return keepsObject_.count(type) != 0; }
  // The attributes whose values together name a resource's object (the
  // schema's identity); empty when the schema names none.
  const std::vector<std::string>& IdentityOf(const std::string& type) const;
  // Non-empty: the type's objects cannot be replaced, and why.
  std::string CannotReplaceReason(const std::string& type) const;
  std::vector<std::string> SensitiveOf(const std::string& type) const;
  // Whether the schema of type marks attr sensitive (false for an unknown
  // type).
  bool IsSensitive(const std::string& type, const std::string& attr) const;

  void EncodeState(const StateResource& r, veldmark::plugin::ResourceState* out) const;
  // The resource whose object is id with values, as the plugin reports it.
  StateResource DecodeState(const std::string& type, const std::string& name,
                            const std::vector<std::string>& dependencies, const std::string& id,
                            const veldmark::plugin::AttributeValues& values) const;

  // The plugin's validation of values for a resource of type: the call's
  // failure, or the plugin's errors (PluginErrorsOf).
  absl::Status Validate(const std::string& type, const Json& values);
  // Validates values and plans a resource of type from prior (none: a new
  // one); failures as Validate's.
  absl::Status ValidateAndPlan(const std::string& type, const StateResource* prior,
                               const Json& values,
                               veldmark::plugin::PlanResourceChangeResponse* resp);

  // A call that failed as a call, as a status: InterruptedStatus when the
  // run's interrupt cancelled it, PluginEndedStatus when the plugin ended
  // (waiting a moment for a broken connection's plugin to end), else the
  // call's own code with what happened.
  absl::Status Failure(const grpc::Status& st) const;

 private:
  Session(std::unique_ptr<PluginClient> plugin, std::chrono::seconds quick, StopRequest& stop);
  // Validate with the values already encoded: *config goes out with the
  // call and is given back as it was.
  absl::Status validateEncoded(const std::string& type, veldmark::plugin::AttributeValues* config);

  std::unique_ptr<PluginClient> plugin_;  // none over a given stub
  const std::chrono::seconds quick_;
  StopRequest& stop_;
  std::unique_ptr<ProviderClient> calls_;  // once connected
  int version_ = 0;
  std::string providerVersion_;
  SchemaInfo providerSchema_;
  std::unordered_map<std::string, SchemaInfo> schemas_;
  std::unordered_map<std::string, std::string> cannotReplace_;
  std::set<std::string> keepsObject_;
  std::unordered_map<std::string, std::vector<std::string>> identity_;
  std::vector<EndpointPart> endpoint_;
  std::string providerName_;
};

}  // namespace host
