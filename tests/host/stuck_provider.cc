// stuck-provider: a plugin that never answers one call, for the host's
// tests of plugins that hang. It speaks protocol 5, offers one resource
// type "stuck_object" (attribute "name") and stays silent in the call named
// by STUCK_ON: "configure", "validate", "plan" or "read" (see hangIf for
// STUCK_NOTE and STUCK_FOR_MS). Every other call
// is answered at once: validation passes, a plan creates, an apply sets the
// id "stuck-1". Stop ends the process at once, stuck call or not.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/provider.grpc.pb.h"

namespace {

namespace pb = veldmark::plugin;

std::string socketDir;

bool stuckOn(const char* call) {
  const char* v = std::getenv("STUCK_ON");
  return v && std::string(v) == call;
}

// Stays in `call` when it is the one named, after writing "stuck in CALL"
// to the file STUCK_NOTE names (when set) so that tests wait for that line,
// not for a time. STUCK_FOR_MS set: answers after that long; else never.
void hangIf(const char* call) {
  if (!stuckOn(call)) return;
  if (const char* note = std::getenv("STUCK_NOTE")) {
    if (FILE* f = std::fopen(note, "a")) {
      std::fprintf(f, "stuck in %s\n", call);
      std::fclose(f);
    }
  }
  if (const char* ms = std::getenv("STUCK_FOR_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class Stuck final : public pb::Provider::Service {
  grpc::Status GetSchema(grpc::ServerContext*, const pb::GetSchemaRequest*,
                         pb::GetSchemaResponse* resp) override {
    pb::AttributeSchema* a = (*resp->mutable_resources())["stuck_object"].add_attributes();
    a->set_name("name");
    a->set_type(pb::STRING);
    a->set_optional(true);
    resp->set_protocol_version(5);
    return grpc::Status::OK;
  }
  grpc::Status ConfigureProvider(grpc::ServerContext*, const pb::ConfigureProviderRequest*,
                                 pb::ConfigureProviderResponse*) override {
    hangIf("configure");
    return grpc::Status::OK;
  }
  grpc::Status ValidateResourceConfig(grpc::ServerContext*,
                                      const pb::ValidateResourceConfigRequest*,
                                      pb::ValidateResourceConfigResponse*) override {
    hangIf("validate");
    return grpc::Status::OK;
  }
  grpc::Status PlanResourceChange(grpc::ServerContext*, const pb::PlanResourceChangeRequest* req,
                                  pb::PlanResourceChangeResponse* resp) override {
    hangIf("plan");
    resp->set_action(req->has_prior() ? pb::NOOP : pb::CREATE);
    *resp->mutable_planned() = req->config();
    return grpc::Status::OK;
  }
  grpc::Status ApplyResourceChange(grpc::ServerContext*, const pb::ApplyResourceChangeRequest* req,
                                   pb::ApplyResourceChangeResponse* resp) override {
    if (req->action() != pb::DELETE) {
      resp->mutable_new_state()->set_id("stuck-1");
      *resp->mutable_new_state()->mutable_attributes() = req->planned();
    }
    return grpc::Status::OK;
  }
  grpc::Status ReadResource(grpc::ServerContext*, const pb::ReadResourceRequest* req,
                            pb::ReadResourceResponse* resp) override {
    hangIf("read");
    *resp->mutable_new_state() = req->current();
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext*, const pb::StopRequest*, pb::StopResponse*) override {
    // Ended at once: a stuck call would keep an orderly shutdown waiting.
    unlink((socketDir + "/plugin.sock").c_str());
    rmdir(socketDir.c_str());
    std::fflush(nullptr);
    _exit(0);
  }
};

}  // namespace

int main() {
  const char* cookie = std::getenv("VELDMARK_PLUGIN_MAGIC_COOKIE");
  if (!cookie) return 1;
  char dirTemplate[] = "/tmp/stuck-provider-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  socketDir = dirTemplate;
  const std::string socket = socketDir + "/plugin.sock";
  Stuck service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("5|unix|%s|grpc\n", socket.c_str());
  std::fflush(stdout);
  server->Wait();
  return 0;
}
