// A scripted HttpRequestor for tests: records every request it is given and
// answers from a queue of scripted answers (the last one repeats when the
// queue runs dry, so "always fails" needs one entry).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axclient/connector.h"
#include "axclient/error.h"

namespace testing_support {

struct FakeAnswer {
  std::optional<std::string> body;  // none: the exchange or status failed
  std::string error;                // empty: success
  bool outcomeUnknown = false;      // the request went out and no answer came

  static FakeAnswer Ok(std::string body) { return {std::move(body), ""}; }
  static FakeAnswer Fail(std::string error) { return {std::nullopt, std::move(error)}; }
  static FakeAnswer NoAnswer(std::string error) { return {std::nullopt, std::move(error), true}; }
};

class FakeRequestor final : public axclient::HttpRequestor {
 public:
  void Init(const axclient::TransportConfig& cfg) override {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = cfg;
    initialised_ = true;
  }

  std::pair<std::optional<std::string>, axclient::Error> SendRequest(
      const axclient::HttpRequest& req) const override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    FakeAnswer a = answers_.empty() ? FakeAnswer::Ok("[]") : answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    axclient::Error err(a.error);
    if (a.outcomeUnknown) err = std::move(err).OutcomeUnknown();
    return {a.body, std::move(err)};
  }

  // Queues answers in order.
  FakeRequestor& Then(FakeAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(a));
    return *this;
  }
  FakeRequestor& ThenOk(std::string body) { return Then(FakeAnswer::Ok(std::move(body))); }
  FakeRequestor& ThenFail(std::string error) { return Then(FakeAnswer::Fail(std::move(error))); }

  std::vector<axclient::HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  axclient::TransportConfig Config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }
  bool Initialised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return initialised_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<FakeAnswer> answers_;
  mutable std::vector<axclient::HttpRequest> requests_;
  axclient::TransportConfig config_;
  bool initialised_ = false;
};

// The value of a header of a recorded request, or none.
inline std::optional<std::string> HeaderOf(const axclient::HttpRequest& r,
                                           const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace testing_support
