// The provider side of the host protocol, independent of gRPC: each method
// answers one call of the Provider service for one agreed protocol version.
//
// Threading: every method may be called from several threads at once. The
// only shared mutable state is the metadata, written once by a successful
// ConfigureProvider before any resource call reads it.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "plugin/plugin.h"
#include "plugin/values.h"
#include "proto/provider.pb.h"

namespace plugin {

// The values a configure step gets when the host sends no configuration:
// each attribute's variable (an empty one counts as unset), else its
// fallback, else its default. The error joins, by "; ", the texts that do not
// convert and the required attributes left without a value. For tools that
// read a provider's settings the way the provider does.
absl::StatusOr<Values> ValuesFromEnvironment(const Schema& schema);

class Engine {
 public:
  // `onStop` runs (at most once) when the host calls Stop; it must not block
  // on the calls in flight.
  Engine(ProviderDef def, int version, std::function<void()> onStop = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int version() const { return version_; }

  void GetSchema(const veldmark::plugin::GetSchemaRequest& req,
                 veldmark::plugin::GetSchemaResponse* resp) const;
  // Applies defaults and environment defaults, converts, checks required
  // attributes, then runs the configure callback. The callback runs at most
  // once per process; a later call is refused.
  void ConfigureProvider(const veldmark::plugin::ConfigureProviderRequest& req,
                         veldmark::plugin::ConfigureProviderResponse* resp)
      ABSL_LOCKS_EXCLUDED(configureMu_);
  void ValidateResourceConfig(const veldmark::plugin::ValidateResourceConfigRequest& req,
                              veldmark::plugin::ValidateResourceConfigResponse* resp) const;
  void PlanResourceChange(const veldmark::plugin::PlanResourceChangeRequest& req,
                          veldmark::plugin::PlanResourceChangeResponse* resp) const;
  void ApplyResourceChange(const veldmark::plugin::ApplyResourceChangeRequest& req,
                           veldmark::plugin::ApplyResourceChangeResponse* resp) const;
  void ReadResource(const veldmark::plugin::ReadResourceRequest& req,
                    veldmark::plugin::ReadResourceResponse* resp) const;
  void Stop(const veldmark::plugin::StopRequest& req, veldmark::plugin::StopResponse* resp);

 private:
  // The configured metadata, or FailedPrecondition when configuration has
  // not succeeded.
  absl::StatusOr<const Meta*> meta() const;
  const Resource* findResource(const std::string& type, std::vector<std::string>* errors) const;
  // The definition and metadata a resource callback needs.
  struct CallTarget {
    const Resource* resource;  // never null
    const Meta* meta;          // never null
  };
  // The call's target, or the joined errors that keep it from running: an
  // unknown type (InvalidArgument) or no configuration (FailedPrecondition).
  absl::StatusOr<CallTarget> callTarget(const std::string& type) const;
  // Decodes a configuration, applies defaults and checks it; errors are appended.
  Values resolveConfig(const Schema& schema, const veldmark::plugin::AttributeValues& config,
                       std::vector<std::string>* errors) const;
  // Appends the resource's own findings on a configuration that passed the
  // schema's checks and holds no unknown value.
  void checkConfig(const Resource& res, const veldmark::plugin::AttributeValues& config,
                   Values values, std::vector<std::string>* errors) const;
  void encodeState(const Schema& schema, const ResourceData& rd,
                   veldmark::plugin::ResourceState* out) const;

  const ProviderDef def_;
  const int version_;
  std::function<void()> onStop_;
  std::once_flag stopOnce_;

  common::Mutex configureMu_;  // serialises ConfigureProvider
  bool configureRan_ ABSL_GUARDED_BY(configureMu_) = false;
  std::atomic<bool> configured_{false};  // set (release) after meta_ is written
  Meta meta_;                            // written once before configured_ is set
};

}  // namespace plugin
