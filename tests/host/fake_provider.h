// A small provider in the test's own process, served over gRPC's in-process
// channel, for the planner and applier tests. Protocol version 5 (typed
// values). Its types:
//   box:  name (required), size, zone (changing it replaces the box; the
//         update refuses it), secret (sensitive), serial (computed)
//   item: box_id, value, count, color (default "red"), owner (from the
//         environment); deleting a box deletes the items whose
//         box_id is its id, as an appliance deletes what a network holds
//   view: name (required); cannot be replaced
// An update to the name "refuse" fails; a box named "half" is made, but its
// create fails. Objects live in a map; every apply is logged as "create
// box", "update box-1", "delete item-2".
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/mutex.h"
#include "proto/provider.grpc.pb.h"

namespace host::testing_fake {

namespace pb = veldmark::plugin;

class FakeProvider final : public pb::Provider::Service {
 public:
  // A read of a missing object answers NotFound (as the real provider
  // does) instead of an empty id.
  bool goneAsNotFound = true;
  // The hint sent with a failed configure.
  std::string configureError;
  // Read only when configureError is not empty; set alone, it has no effect.
  std::string configureHint;

  FakeProvider() {
    auto attr = [](pb::Schema* s, const std::string& name, pb::AttributeType type) {
      pb::AttributeSchema* a = s->add_attributes();
      a->set_name(name);
      a->set_type(type);
      a->set_optional(true);
      return a;
    };
    pb::Schema& box = (*schema_.mutable_resources())["box"];
    attr(&box, "name", pb::STRING)->set_required(true);
    attr(&box, "size", pb::INTEGER);
    attr(&box, "zone", pb::STRING)->set_requires_replace(true);
    attr(&box, "secret", pb::STRING)->set_sensitive(true);
    pb::AttributeSchema* serial = attr(&box, "serial", pb::INTEGER);
    serial->set_optional(false);
    serial->set_computed(true);
    pb::Schema& item = (*schema_.mutable_resources())["item"];
    attr(&item, "box_id", pb::STRING);
    // A literal value may name a box's name: the host asks for the reference.
    pb::ObjectReference* names = attr(&item, "value", pb::STRING)->mutable_refers_to();
    names->set_type_name("box");
    names->set_attribute("name");
    names->add_scope("zone");
    attr(&item, "zone", pb::STRING);
    attr(&item, "count", pb::INTEGER);
    pb::AttributeSchema* color = attr(&item, "color", pb::STRING);
    color->set_has_default(true);
    color->set_default_text("red");
    attr(&item, "owner", pb::STRING)->set_env_var("FAKE_OWNER");
    pb::Schema& view = (*schema_.mutable_resources())["view"];
    attr(&view, "name", pb::STRING)->set_required(true);
    view.set_cannot_replace_reason("a deleted view stays on the appliance");
    schema_.set_provider_version("1.4.2");
  }

  std::vector<std::string> Log() {
    common::MutexLock lock(&mu_);
    return log_;
  }
  std::set<std::string> Ids() {
    common::MutexLock lock(&mu_);
    std::set<std::string> ids;
    for (const auto& [id, o] : objects_) ids.insert(id);
    return ids;
  }
  void Forget(const std::string& id) {
    common::MutexLock lock(&mu_);
    objects_.erase(id);
  }
  // Changes an object behind the host's back.
  void SetInteger(const std::string& id, const std::string& name, int64_t value) {
    common::MutexLock lock(&mu_);
    (*objects_.at(id).mutable_attributes()->mutable_typed())[name].set_int_value(value);
  }

  // Needs no lock: schema_ is filled in the constructor and only read afterwards.
  grpc::Status GetSchema(grpc::ServerContext*, const pb::GetSchemaRequest*,
                         pb::GetSchemaResponse* resp) override {
    *resp = schema_;
    return grpc::Status::OK;
  }
  grpc::Status ConfigureProvider(grpc::ServerContext*, const pb::ConfigureProviderRequest*,
                                 pb::ConfigureProviderResponse* resp) override {
    // The failure travels in the response while the call itself ends OK.
    if (!configureError.empty()) {
      resp->add_errors(configureError);
      pb::ErrorDetail* d = resp->add_error_details();
      d->set_code(16);  // UNAUTHENTICATED
      d->set_hint(configureHint);
    }
    return grpc::Status::OK;
  }
  grpc::Status ValidateResourceConfig(grpc::ServerContext*,
                                      const pb::ValidateResourceConfigRequest*,
                                      pb::ValidateResourceConfigResponse*) override {
    return grpc::Status::OK;
  }

  // Reads of this id wait until ReleaseReads.
  void HoldReadsOf(const std::string& id) {
    common::MutexLock lock(&mu_);
    // One id is held at a time: a second call replaces the first, and reads waiting on the first
    // id go on.
    held_ = id;
  }
  void ReleaseReads() {
    common::MutexLock lock(&mu_);
    held_.clear();
  }
  // Waits (up to a minute) for a plan call for the resource named `name`.
  bool WaitForPlanOf(const std::string& name) {
    auto planned = [&] {
      // The condition runs with mu_ held; this tells the thread safety analysis so, as it checks a
      // lambda on its own.
      mu_.AssertHeld();
      return std::find(plans_.begin(), plans_.end(), name) != plans_.end();
    };
    common::MutexLock lock(&mu_);
    // plans_ is never cleared, so a plan call made before the wait counts too. False means that
    // the minute ran out.
    return mu_.AwaitWithTimeout(common::Condition(&planned), absl::Minutes(1));
  }

  grpc::Status PlanResourceChange(grpc::ServerContext*, const pb::PlanResourceChangeRequest* req,
                                  pb::PlanResourceChangeResponse* resp) override {
    {
      common::MutexLock lock(&mu_);
      const auto& typed = req->config().typed();
      // A delete has no config, which reads as an empty map here, and an item has no name
      // attribute, so neither is waited for by name.
      auto name = typed.find("name");
      if (name != typed.end()) plans_.push_back(name->second.string_value());
    }
    if (!req->has_config()) {
      resp->set_action(pb::DELETE);
      return grpc::Status::OK;
    }
    pb::AttributeValues planned = req->config();
    if (!req->has_prior()) {
      resp->set_action(pb::CREATE);
      // serial is set only when the box is made, so the plan lists it as unknown instead of giving
      // a value.
      if (req->type_name() == "box") planned.add_unknown("serial");
      *resp->mutable_planned() = planned;
      return grpc::Status::OK;
    }
    const auto& prior = req->prior().attributes().typed();
    // The configuration does not set serial. Without this copy the second loop below would report
    // it as changed, and no box would ever plan as NOOP.
    if (prior.count("serial")) (*planned.mutable_typed())["serial"] = prior.at("serial");
    // With a prior of name a, size 1, serial 1 and a config of name a, size 2, planned gets serial
    // 1 and changed holds just size.
    for (const auto& [name, v] : planned.typed()) {
      auto it = prior.find(name);
      if (it == prior.end() || it->second.SerializeAsString() != v.SerializeAsString()) {
        resp->add_changed(name);
      }
    }
    // An attribute dropped from the configuration is a change too. Names in both maps were
    // compared above, so none is listed twice.
    for (const auto& [name, v] : prior) {
      if (!planned.typed().count(name)) resp->add_changed(name);
    }
    // A changed zone is answered as UPDATE as well; that it calls for a replacement shows only in
    // the schema.
    resp->set_action(resp->changed().empty() ? pb::NOOP : pb::UPDATE);
    *resp->mutable_planned() = planned;
    return grpc::Status::OK;
  }

  grpc::Status ApplyResourceChange(grpc::ServerContext*, const pb::ApplyResourceChangeRequest* req,
                                   pb::ApplyResourceChangeResponse* resp) override {
    common::MutexLock lock(&mu_);
    const std::string& type = req->type_name();
    if (req->action() == pb::DELETE) {
      const std::string& id = req->prior().id();
      log_.push_back("delete " + id);
      if (!objects_.erase(id)) {
        resp->set_error("DeleteObject: " + id + " not found (404)");
        resp->mutable_error_detail()->set_code(5);  // NOT_FOUND
        return grpc::Status::OK;
      }
      for (auto it = objects_.begin(); it != objects_.end();) {
        const auto& typed = it->second.attributes().typed();
        auto ref = typed.find("box_id");
        it = ref != typed.end() && ref->second.string_value() == id ? objects_.erase(it)
                                                                    : std::next(it);
      }
      return grpc::Status::OK;
    }
    pb::ResourceState state;
    state.mutable_attributes()->mutable_typed()->insert(req->planned().typed().begin(),
                                                        req->planned().typed().end());
    if (req->action() == pb::CREATE) {
      state.set_id(type + "-" + std::to_string(++next_));
      log_.push_back("create " + type);
      if (type == "box")
        (*state.mutable_attributes()->mutable_typed())["serial"].set_int_value(next_);
      auto name = req->planned().typed().find("name");
      if (type == "box" && name != req->planned().typed().end() &&
          name->second.string_value() == "half") {
        objects_[state.id()] = state;
        resp->set_error("the box " + state.id() + " is made only halfway");
        *resp->mutable_new_state() = state;
        return grpc::Status::OK;
      }
    } else {
      state.set_id(req->prior().id());
      log_.push_back("update " + state.id());
      const auto& before = req->prior().attributes().typed();
      const auto& after = req->planned().typed();
      auto zone = [](const auto& m) {
        auto it = m.find("zone");
        return it == m.end() ? std::string() : it->second.string_value();
      };
      auto name = after.find("name");
      if (name != after.end() && name->second.string_value() == "refuse") {
        resp->set_error("the update of " + state.id() + " is refused");
        *resp->mutable_new_state() = req->prior();
        return grpc::Status::OK;
      }
      if (zone(before) != zone(after)) {
        resp->set_error("updating zone is not supported");
        *resp->mutable_new_state() = req->prior();
        return grpc::Status::OK;
      }
    }
    objects_[state.id()] = state;
    *resp->mutable_new_state() = state;
    return grpc::Status::OK;
  }

  grpc::Status ReadResource(grpc::ServerContext*, const pb::ReadResourceRequest* req,
                            pb::ReadResourceResponse* resp) override {
    auto readable = [&] {
      mu_.AssertHeld();
      return held_.empty() || held_ != req->current().id();
    };
    common::MutexLock lock(&mu_);
    // Await gives up mu_ while it waits, so that other calls, and ReleaseReads itself, can get in.
    mu_.Await(common::Condition(&readable));
    // With goneAsNotFound false, a missing object leaves the response with neither state nor
    // error.
    auto it = objects_.find(req->current().id());
    if (it != objects_.end()) {
      *resp->mutable_new_state() = it->second;
    } else if (goneAsNotFound) {
      resp->set_error("GetObject: " + req->current().id() + " not found (404)");
      resp->mutable_error_detail()->set_code(5);  // NOT_FOUND
    }
    return grpc::Status::OK;
  }

 private:
  pb::GetSchemaResponse schema_;
  common::Mutex mu_;
  std::string held_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> plans_ ABSL_GUARDED_BY(mu_);  // the name attribute of each plan call
  std::map<std::string, pb::ResourceState> objects_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> log_ ABSL_GUARDED_BY(mu_);
  int next_ ABSL_GUARDED_BY(mu_) = 0;
};

// The fake served in-process, and a stub over it.
struct InProcessProvider {
  // Declared before the server so that it is destroyed after it: RegisterService keeps a plain
  // pointer and takes no ownership.
  FakeProvider fake;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::Provider::Stub> stub;
  InProcessProvider() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&fake);
    server = builder.BuildAndStart();
    stub = pb::Provider::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  // Shutdown waits for the calls still running, so a read held by HoldReadsOf must be released
  // first.
  ~InProcessProvider() { server->Shutdown(); }
};

}  // namespace host::testing_fake
