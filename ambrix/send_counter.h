// A requestor that counts what goes out through it, so that the error of a
// connection check that got no answer can say how often it tried.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "axclient/transport.h"

namespace ambrix {

class SendCounter final : public axclient::HttpRequestor {
 public:
  explicit SendCounter(std::shared_ptr<axclient::HttpRequestor> inner) : inner_(std::move(inner)) {}
  void Init(const axclient::TransportConfig& cfg) override { inner_->Init(cfg); }
  axclient::HttpResponse SendRequest(const axclient::HttpRequest& req) const override {
    sends_.fetch_add(1, std::memory_order_relaxed);
    return inner_->SendRequest(req);
  }
  // The requests sent so far.
  int Sends() const { return sends_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<axclient::HttpRequestor> inner_;
  mutable std::atomic<int> sends_{0};
};

}  // namespace ambrix
