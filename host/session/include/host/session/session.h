// A session with one provider: the plugin process (when the host started
// one), the provider client over its stub, the agreed protocol version and
// the schemas. Everything that talks to the provider for the planner and
// the applier goes through here, as do the failures of those calls.
//
// Threading: after LoadSchema, every const method and the call methods may
// be used from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"
#include "host/base/json.h"
#include "host/base/stop_request.h"
#include "host/run/run_report.h"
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
                                         StopRequest& stop, RunReport& report);
  // A session over a provider already there (no process of its own).
  Session(veldmark::plugin::Provider::StubInterface& stub, int version, std::chrono::seconds quick,
          StopRequest& stop, RunReport& report);
  // Takes the provider client off the stop request.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Completes the handshake (a no-op without a process); the error is
  // printed.
  bool Connect();
  // Reads the schemas; the error is printed.
  bool LoadSchema();
  // Configures the provider with the configuration's settings (literal
  // values) for the provider named so in messages; errors are reported with
  // their hints.
  bool Configure(const std::string& providerName, const Json& settings);
  // Asks the plugin to stop without waiting for it: no call may follow.
  void RequestStop();
  // Asks the plugin to stop and waits for it; a trouble is a warning.
  void Shutdown();

  int version() const { return version_; }
  ProviderClient& calls() { return *calls_; }
  bool Knows(const std::string& type) const { return schemas_.count(type) != 0; }
  const SchemaInfo& SchemaOf(const std::string& type) const { return schemas_.at(type); }
  const SchemaInfo& ProviderSchema() const { return providerSchema_; }
  // The resource types the plugin offers, sorted.
  std::vector<std::string> Types() const;
  // Non-empty: the type's objects cannot be replaced, and why.
  std::string CannotReplaceReason(const std::string& type) const;
  std::vector<std::string> SensitiveOf(const std::string& type) const;
  // Whether the schema of type marks attr sensitive (false for an unknown
  // type).
  bool IsSensitive(const std::string& type, const std::string& attr) const;

  void EncodeState(const StateResource& r, veldmark::plugin::ResourceState* out) const;
  StateResource DecodeState(const std::string& type, const std::string& name,
                            const std::vector<std::string>& dependencies,
                            const veldmark::plugin::ResourceState& s) const;

  // The plugin's validation of values for a resource of type at addr;
  // false, reported, on an error.
  bool Validate(const std::string& addr, const std::string& type, const Json& values);
  // Validates values and plans the resource at addr from prior (none: a
  // new one); false, reported, on an error.
  bool ValidateAndPlan(const std::string& addr, const std::string& type, const StateResource* prior,
                       const Json& values, veldmark::plugin::PlanResourceChangeResponse* resp);

  // A call that failed as a call: an interrupt's cancellation is counted as
  // not done, a plugin that ended is reported once (then the change under
  // way, when `changing`, is named at the end), anything else is an error
  // of addr.
  void CallFailed(const std::string& addr, const grpc::Status& st, bool changing = false);

 private:
  Session(std::unique_ptr<PluginClient> plugin, std::chrono::seconds quick, StopRequest& stop,
          RunReport& report);

  std::unique_ptr<PluginClient> plugin_;  // none over a given stub
  const std::chrono::seconds quick_;
  StopRequest& stop_;
  RunReport& report_;
  std::unique_ptr<ProviderClient> calls_;  // once connected
  int version_ = 0;
  SchemaInfo providerSchema_;
  std::unordered_map<std::string, SchemaInfo> schemas_;
  std::unordered_map<std::string, std::string> cannotReplace_;
};

}  // namespace host
