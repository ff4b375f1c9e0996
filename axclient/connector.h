// The one connection to the appliance: the generic create, get, update and
// delete operations over a request builder (request_builder.h) and a
// transport (transport.h), with the rules for repeating a request.
//
// Threading: a Connector is built once by NewConnector and then only read;
// any number of threads may use it at once. The requestor's connection pool
// and cookie store are the only shared mutable state and lock internally.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "axclient/error.h"
#include "axclient/objects.h"
#include "axclient/request_builder.h"
#include "axclient/transport.h"

namespace axclient {

// One exchange as the connector takes it: the body (none when no complete
// answer came or its status refused the request; the part read when a
// success was cut off) and the error (a refused status as
// getHTTPResponseError gives it, logged there). 200 succeeds, and 201 for a
// POST.
struct Answer {
  std::optional<std::string> body;
  absl::Status status;
  bool refused = false;  // a status refused the request
};
Answer TakeResponse(HttpResponse resp, std::string_view method);

class AXConnector {
 public:
  virtual ~AXConnector() = default;
  virtual absl::StatusOr<std::string> CreateObject(const AXObject& obj) const = 0;
  virtual absl::StatusOr<std::string> DeleteObject(const std::string& ref) const = 0;
  virtual absl::Status GetObject(const AXObject& obj, const std::string& ref,
                                 Decodable& out) const = 0;
  virtual absl::StatusOr<std::string> UpdateObject(const AXObject& obj,
                                                   const std::string& ref) const = 0;
};

class Connector final : public AXConnector {
 public:
  axclient::HostConfig HostConfig;
  axclient::TransportConfig TransportConfig;
  std::shared_ptr<HttpRequestBuilder> RequestBuilder;
  std::shared_ptr<HttpRequestor> Requestor;

  absl::StatusOr<std::string> CreateObject(const AXObject& obj) const override;
  absl::StatusOr<std::string> DeleteObject(const std::string& ref) const override;
  absl::Status GetObject(const AXObject& obj, const std::string& ref,
                         Decodable& out) const override;
  absl::StatusOr<std::string> UpdateObject(const AXObject& obj,
                                           const std::string& ref) const override;
  absl::Status Logout() const;

  // Builds, sends and, on failure, sends once more with forceProxy set.
  // Internal to the library (the batch operation uses it directly).
  Answer makeRequest(RequestType t, const AXObject* obj, const std::string& ref,
                     QueryParams qp) const;
};

// The connection check run by NewConnector: one search of "userprofile".
absl::Status validateConnector(const Connector& c);

// Process-wide, replaceable reference to the connection check.
extern std::function<absl::Status(const Connector&)> connectorValidator;

// Copies the configs, initialises builder and requestor, runs the check.
// Returns the Connector together with the check's error, whatever it is.
std::pair<std::shared_ptr<Connector>, absl::Status> NewConnector(
    const axclient::HostConfig& hostCfg, const axclient::TransportConfig& transportCfg,
    std::shared_ptr<HttpRequestBuilder> builder, std::shared_ptr<HttpRequestor> requestor);

// The longest part of an answer quoted in an error text or a log line: a
// multi-megabyte error page would otherwise be copied into every message
// that carries it.
inline constexpr size_t kQuotedAnswerMax = 64 * 1024;

// The answer as quoted in errors and logs: whole up to kQuotedAnswerMax
// bytes, else its start (cut at a character boundary) and a marker with the
// number of bytes left out.
std::string QuoteAnswer(std::string_view body);

// The error of a failed answer: "ULEX request error: %d('%s')\nContents:\n%s\n"
// (the body as QuoteAnswer gives it), coded by the status (404 NotFound, 401
// Unauthenticated, others FailedPrecondition). Logs the text verbatim.
absl::Status getHTTPResponseError(int status, const std::string& statusText,
                                  const std::string& body);

}  // namespace axclient
