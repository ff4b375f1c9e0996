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
  bool unsent = false;   // the request could not be built: nothing went out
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
  // Posts a batch of requests; the answer body as it came, undecoded.
  virtual absl::StatusOr<std::string> SendBatch(const MultiRequest& batch) const = 0;
};

class Connector;

// What NewConnector gives: the Connector and its connection check's error.
// Both halves are meant: a Connector whose check failed still exists, and
// the caller decides whether to keep it.
struct NewConnectorResult {
  std::shared_ptr<Connector> connector;  // none without a builder or requestor
  absl::Status status;                   // the check's error, or why there is no Connector
};

// A connection check: run once by NewConnector over the new Connector.
using ConnectionCheck = std::function<absl::Status(const Connector&)>;

// The connection check NewConnector runs by default: one search of
// "userprofile".
absl::Status validateConnector(const Connector& c);

// The appliance connection. Its settings, builder and requestor are fixed
// when NewConnector builds it, so the builder's checks of the host, port and
// credentials ran once and no request repeats them.
class Connector final : public AXConnector {
 public:
  absl::StatusOr<std::string> CreateObject(const AXObject& obj) const override;
  absl::StatusOr<std::string> DeleteObject(const std::string& ref) const override;
  absl::Status GetObject(const AXObject& obj, const std::string& ref,
                         Decodable& out) const override;
  absl::StatusOr<std::string> UpdateObject(const AXObject& obj,
                                           const std::string& ref) const override;
  absl::StatusOr<std::string> SendBatch(const MultiRequest& batch) const override;
  absl::Status Logout() const;

  const axclient::HostConfig& HostConfig() const { return hostConfig; }
  const axclient::TransportConfig& TransportConfig() const { return transportConfig; }
  const HttpRequestor& Requestor() const { return *requestor; }

 private:
  friend NewConnectorResult NewConnector(const axclient::HostConfig&,
                                         const axclient::TransportConfig&,
                                         std::shared_ptr<HttpRequestBuilder>,
                                         std::shared_ptr<HttpRequestor>, const ConnectionCheck&);

  Connector(const axclient::HostConfig& host, const axclient::TransportConfig& transport,
            std::shared_ptr<const HttpRequestBuilder> builder,
            std::shared_ptr<const HttpRequestor> requestor);

  // Builds, sends and, on failure, sends once more with forceProxy set.
  Answer makeRequest(RequestType t, const AXObject* obj, const std::string& ref,
                     QueryParams qp) const;

  const axclient::HostConfig hostConfig;
  const axclient::TransportConfig transportConfig;
  const std::shared_ptr<const HttpRequestBuilder> builder;
  const std::shared_ptr<const HttpRequestor> requestor;
};

// Initialises builder and requestor with copies of the configs, then runs
// check (none when empty). Returns the Connector together with the check's
// error, whatever it is; without a builder or requestor, no Connector.
// The builder and requestor belong to this Connector from now on: Init is
// not to be called on them again.
NewConnectorResult NewConnector(const axclient::HostConfig& hostCfg,
                                const axclient::TransportConfig& transportCfg,
                                std::shared_ptr<HttpRequestBuilder> builder,
                                std::shared_ptr<HttpRequestor> requestor,
                                const ConnectionCheck& check = validateConnector);

// The longest part of an answer quoted in an error text or a log line: a
// multi-megabyte error page would otherwise be copied into every message
// that carries it.
inline constexpr size_t kQuotedAnswerMax = 64 * 1024;

// The answer as quoted in errors and logs: whole up to kQuotedAnswerMax
// bytes, else its start (cut at a character boundary) and a marker with the
// number of bytes left out.
std::string QuoteAnswer(std::string_view body);

// The error of a failed answer: "ULEX request error: %d('%s')\nContents:\n%s\n"
// (the body as QuoteAnswer gives it), coded by the status: NotFound for a 404
// whose body is the appliance's error document for a missing reference (the
// object is gone), Unauthenticated for a 401, FailedPrecondition for every
// other status, a 404 with any other body (a front end's page) included.
// Logs the text verbatim.
absl::Status getHTTPResponseError(int status, const std::string& statusText,
                                  const std::string& body);

}  // namespace axclient
