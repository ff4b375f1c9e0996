// A scripted HttpRequestor for tests: records every request it is given and
// answers from a queue of scripted answers (the last one repeats when the
// queue runs dry, so "always fails" needs one entry). A failure text of the
// form "ULEX request error: 404('404 Not Found')\nContents:\n<body>\n" is
// answered as that status with that body, so the connector builds the same
// text again; any other failure text is a failed exchange (Unavailable).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "axclient/connector.h"
#include "axclient/error.h"
#include "common/mutex.h"

namespace testing_support {

struct FakeAnswer {
  std::optional<std::string> body;  // with an error: the part read of a cut-off success
  std::string error;                // empty: success
  bool outcomeUnknown = false;      // the request went out and no answer came

  static FakeAnswer Ok(std::string body) { return {std::move(body), ""}; }
  static FakeAnswer Fail(std::string error) { return {std::nullopt, std::move(error)}; }
  static FakeAnswer NoAnswer(std::string error) { return {std::nullopt, std::move(error), true}; }
};

// The appliance's answer to a reference it does not hold (the body of its
// 404), as ulex-sim sends it: the one 404 the connector takes as "gone".
inline constexpr char kMissingReferenceAnswer[] =
    R"json({"Error":"UlexDataError: None (UlexDataNotFoundError: Reference not found)",)json"
    R"json("code":"Client.Ulex.Data.NotFound","text":"Reference not found"})json";

// Fills status, status text and body from a refused-status error text.
inline bool refusedStatus(const std::string& text, axclient::HttpResponse& resp) {
  static const std::string kPrefix = "ULEX request error: ";
  static const std::string kContents = "')\nContents:\n";
  if (text.rfind(kPrefix, 0) != 0 || text.size() < kPrefix.size() + 5) return false;
  const size_t open = text.find("('", kPrefix.size());
  const size_t close = text.find(kContents, kPrefix.size());
  if (open == std::string::npos || close == std::string::npos || close < open ||
      text.back() != '\n') {
    return false;
  }
  resp.status = std::stoi(text.substr(kPrefix.size(), open - kPrefix.size()));
  resp.statusText = text.substr(open + 2, close - open - 2);
  const size_t body = close + kContents.size();
  resp.body = text.substr(body, text.size() - 1 - body);
  return true;
}

class FakeRequestor final : public axclient::HttpRequestor {
 public:
  void Init(const axclient::TransportConfig& cfg) override {
    common::MutexLock lock(&mu_);
    config_ = cfg;
    initialised_ = true;
  }

  axclient::HttpResponse SendRequest(const axclient::HttpRequest& req) const override {
    common::MutexLock lock(&mu_);
    requests_.push_back(req);
    FakeAnswer a = answers_.empty() ? FakeAnswer::Ok("[]") : answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    axclient::HttpResponse resp;
    if (a.error.empty()) {
      resp.status = 200;
      resp.body = a.body.value_or("");
    } else if (!refusedStatus(a.error, resp)) {
      resp.error = absl::UnavailableError(a.error);
      if (a.outcomeUnknown) resp.error = axclient::MarkOutcomeUnknown(std::move(resp.error));
      if (a.body) {  // a success cut off after part of its body
        resp.status = 200;
        resp.body = *a.body;
      }
    }
    return resp;
  }

  // Queues answers in order.
  FakeRequestor& Then(FakeAnswer a) {
    common::MutexLock lock(&mu_);
    answers_.push_back(std::move(a));
    return *this;
  }
  FakeRequestor& ThenOk(std::string body) { return Then(FakeAnswer::Ok(std::move(body))); }
  FakeRequestor& ThenFail(std::string error) { return Then(FakeAnswer::Fail(std::move(error))); }

  std::vector<axclient::HttpRequest> Requests() const {
    common::MutexLock lock(&mu_);
    return requests_;
  }
  void ClearRequests() {
    common::MutexLock lock(&mu_);
    requests_.clear();
  }
  axclient::TransportConfig Config() const {
    common::MutexLock lock(&mu_);
    return config_;
  }
  bool Initialised() const {
    common::MutexLock lock(&mu_);
    return initialised_;
  }

 private:
  mutable common::Mutex mu_;
  mutable std::deque<FakeAnswer> answers_ ABSL_GUARDED_BY(mu_);
  mutable std::vector<axclient::HttpRequest> requests_ ABSL_GUARDED_BY(mu_);
  axclient::TransportConfig config_ ABSL_GUARDED_BY(mu_);
  bool initialised_ ABSL_GUARDED_BY(mu_) = false;
};

// A Connector to host over requestor (the library's request builder, default
// transport settings), built without the connection check.
inline std::shared_ptr<axclient::Connector> ConnectorOver(
    const axclient::HostConfig& host, std::shared_ptr<axclient::HttpRequestor> requestor) {
  return axclient::NewConnector(host, axclient::TransportConfig{},
                                std::make_shared<axclient::UlexRequestBuilder>(),
                                std::move(requestor), nullptr)
      .connector;
}

// One recorded request as tests compare it.
struct Sent {
  std::string method;
  std::string url;
  std::string body;  // "<none>" when the request had no body
  bool operator==(const Sent&) const = default;
};

inline void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.method << " " << s.url << " " << s.body;
}

// Every request the requestor was given, in order.
inline std::vector<Sent> SentBy(const FakeRequestor& fake) {
  std::vector<Sent> out;
  for (const axclient::HttpRequest& r : fake.Requests())
    out.push_back({r.method, r.url, r.body.value_or("<none>")});
  return out;
}

// The value of a header of a recorded request, or none.
inline std::optional<std::string> HeaderOf(const axclient::HttpRequest& r,
                                           const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace testing_support
