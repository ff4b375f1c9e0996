/*
 * Runs the host's blocking gRPC calls to a plugin through call(), where the Kind picks the rules:
 * Quick has a deadline and can be cancelled, Read can be cancelled but has no deadline, and Change
 * has neither. mu_ guards the set of running contexts and both flags, so CancelQueries can come
 * from another thread while a call blocks. After it has run, new Quick and Read calls are refused,
 * while Apply still goes out.
 */
#include "host/session/provider_client.h"

namespace host {

namespace pb = veldmark::plugin;

template <class Req, class Resp, class Method>
grpc::Status ProviderClient::call(Kind kind, Method method, const Req& req, Resp* resp) {
  grpc::ClientContext ctx;
  if (kind == Kind::Quick) ctx.set_deadline(std::chrono::system_clock::now() + quickTimeout_);
  if (kind != Kind::Change) {
    // The check and the insert share one lock, so a context is either refused here or seen by
    // CancelQueries. The lock ends with this block: held across the blocking call, it would keep
    // CancelQueries out.
    common::MutexLock lock(&mu_);
    if (cancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, "the run was interrupted");
    cancellable_.insert(&ctx);
  }
  grpc::Status st = (stub_.*method)(&ctx, req, resp);
  common::MutexLock lock(&mu_);
  // ctx dies on return, so its pointer must leave the set first. For a Change, which was not
  // inserted, this does nothing.
  cancellable_.erase(&ctx);
  // Not reset by later successful calls; Session::Shutdown reads it to shorten its grace period.
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) abandoned_ = true;
  return st;
}

grpc::Status ProviderClient::GetSchema(pb::GetSchemaResponse* resp) {
  return call(Kind::Quick, &pb::Provider::StubInterface::GetSchema, pb::GetSchemaRequest(), resp);
}

grpc::Status ProviderClient::Configure(const pb::ConfigureProviderRequest& req,
                                       pb::ConfigureProviderResponse* resp) {
  // Configure may log in to the appliance: it waits as long as the plugin
  // works, which bounds it with its own connection time limits.
  return call(Kind::Read, &pb::Provider::StubInterface::ConfigureProvider, req, resp);
}

grpc::Status ProviderClient::Validate(const pb::ValidateResourceConfigRequest& req,
                                      pb::ValidateResourceConfigResponse* resp) {
  return call(Kind::Quick, &pb::Provider::StubInterface::ValidateResourceConfig, req, resp);
}

grpc::Status ProviderClient::Plan(const pb::PlanResourceChangeRequest& req,
                                  pb::PlanResourceChangeResponse* resp) {
  return call(Kind::Quick, &pb::Provider::StubInterface::PlanResourceChange, req, resp);
}

grpc::Status ProviderClient::Read(const pb::ReadResourceRequest& req,
                                  pb::ReadResourceResponse* resp) {
  return call(Kind::Read, &pb::Provider::StubInterface::ReadResource, req, resp);
}

grpc::Status ProviderClient::Apply(const pb::ApplyResourceChangeRequest& req,
                                   pb::ApplyResourceChangeResponse* resp) {
  return call(Kind::Change, &pb::Provider::StubInterface::ApplyResourceChange, req, resp);
}

void ProviderClient::CancelQueries() {
  common::MutexLock lock(&mu_);
  cancelled_ = true;
  for (grpc::ClientContext* ctx : cancellable_) ctx->TryCancel();
}

bool ProviderClient::Abandoned() const {
  common::MutexLock lock(&mu_);
  return abandoned_;
}

std::string ProviderClient::Describe(const grpc::Status& st) const {
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return "the plugin did not answer within " + std::to_string(quickTimeout_.count()) + " s";
  }
  return "plugin call failed: " + st.error_message();
}

}  // namespace host
