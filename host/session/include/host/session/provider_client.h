// The provider protocol's calls, one typed method each, over a provider's
// stub (a connected plugin's, or an in-process one in tests).
//
// The quick calls (schema, validate, plan) carry a deadline: the plugin
// answers them from its schema and its settings, so one that does not
// answer in time hangs, and the host would hang with it. Configure (which
// may log in), reads and changes may take as long as the appliance does and
// carry none: the plugin's own time limits bound them.
// CancelQueries (an interrupt) cancels the quick calls, configure and reads
// under way and fails later ones at once; changes are never cancelled, as
// their outcome must reach the state.
//
// Threading: every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/mutex.h"
#include "proto/provider.grpc.pb.h"

namespace host {

class ProviderClient {
 public:
  ProviderClient(veldmark::plugin::Provider::StubInterface& stub, std::chrono::seconds quickTimeout)
      : stub_(stub), quickTimeout_(quickTimeout) {}
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  grpc::Status GetSchema(veldmark::plugin::GetSchemaResponse* resp);
  grpc::Status Configure(const veldmark::plugin::ConfigureProviderRequest& req,
                         veldmark::plugin::ConfigureProviderResponse* resp);
  grpc::Status Validate(const veldmark::plugin::ValidateResourceConfigRequest& req,
                        veldmark::plugin::ValidateResourceConfigResponse* resp);
  grpc::Status Plan(const veldmark::plugin::PlanResourceChangeRequest& req,
                    veldmark::plugin::PlanResourceChangeResponse* resp);
  grpc::Status Read(const veldmark::plugin::ReadResourceRequest& req,
                    veldmark::plugin::ReadResourceResponse* resp);
  grpc::Status Apply(const veldmark::plugin::ApplyResourceChangeRequest& req,
                     veldmark::plugin::ApplyResourceChangeResponse* resp);

  void CancelQueries();
  // Whether a call's deadline passed: the plugin is stuck, and will not
  // stop soon when asked either. (A call an interrupt cancelled is most
  // likely just slow; the plugin gets the usual time to stop.)
  bool Abandoned() const;

  // A failed call as the host reports it.
  std::string Describe(const grpc::Status& st) const;

 private:
  enum class Kind { Quick, Read, Change };
  template <class Req, class Resp, class Method>
  grpc::Status call(Kind kind, Method method, const Req& req, Resp* resp);

  veldmark::plugin::Provider::StubInterface& stub_;
  const std::chrono::seconds quickTimeout_;
  mutable common::Mutex mu_;
  std::set<grpc::ClientContext*> cancellable_ ABSL_GUARDED_BY(mu_);
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool abandoned_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace host
