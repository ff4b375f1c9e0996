// The one connection to the appliance: request building, HTTPS transport and
// the generic create, get, update and delete operations.
//
// Threading: a Connector is built once by NewConnector and then only read;
// any number of threads may use it at once. The requestor's connection pool
// and cookie store are the only shared mutable state and lock internally.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "axclient/error.h"
#include "axclient/objects.h"

namespace axclient {

struct HostConfig {
  std::string Host;
  std::string Version;
  std::string Port;
  std::string Username;
  std::string Password;
};

struct TransportConfig {
  bool SslVerify = true;
  // PEM file of trusted CA certificates; absent: the system's trusted roots
  // (the file named by SSL_CERT_FILE when that variable is set).
  std::optional<std::string> certPool;
  int64_t HttpRequestTimeout = 0;  // seconds per whole exchange; <= 0: no limit
  int HttpPoolConnections = 0;     // idle connections kept; 0: 2; < 0: no reuse
};

struct QueryParams {
  bool forceProxy = false;
};

enum RequestType : int {
  RequestCreate = 0,
  RequestGet = 1,
  RequestDelete = 2,
  RequestUpdate = 3,
};

// An error unless port is decimal digits naming a port from 1 to 65535.
absl::Status CheckPort(const std::string& port);

// "POST", "GET", "DELETE", "PUT"; empty for any other value.
std::string MethodOf(RequestType t);

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::optional<std::string> body;                           // none: no body
};

// What came back for one request, kept apart as the transport saw it.
struct HttpResponse {
  int status = 0;          // the HTTP status; 0: no complete answer came
  std::string statusText;  // "404 Not Found": the last status line after the protocol
  std::string body;        // what was read of the answer body
  // The exchange itself failed: no complete answer (status 0), or a body cut
  // off after the headers. Unavailable, DeadlineExceeded or Cancelled,
  // marked IsOutcomeUnknown when the request went out.
  absl::Status error;
};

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

class HttpRequestBuilder {
 public:
  virtual ~HttpRequestBuilder() = default;
  virtual std::string BuildBody(RequestType t, const AXObject& obj) const = 0;
  virtual absl::StatusOr<HttpRequest> BuildRequest(RequestType t, const AXObject* obj,
                                                   const std::string& ref,
                                                   QueryParams qp) const = 0;
  virtual std::string BuildUrl(RequestType t, const std::string& objectType, const std::string& ref,
                               const std::vector<std::string>& returnFields,
                               QueryParams qp) const = 0;
  virtual void Init(const HostConfig& cfg) = 0;
};

// Must be safe for concurrent SendRequest calls after Init.
class HttpRequestor {
 public:
  virtual ~HttpRequestor() = default;
  virtual void Init(const TransportConfig& cfg) = 0;
  // The status, body and transport error of one exchange; a refused status
  // is no transport error (the connector judges statuses).
  virtual HttpResponse SendRequest(const HttpRequest& req) const = 0;
};

class UlexRequestBuilder final : public HttpRequestBuilder {
 public:
  axclient::HostConfig HostConfig;

  std::string BuildBody(RequestType t, const AXObject& obj) const override;
  absl::StatusOr<HttpRequest> BuildRequest(RequestType t, const AXObject* obj,
                                           const std::string& ref, QueryParams qp) const override;
  std::string BuildUrl(RequestType t, const std::string& objectType, const std::string& ref,
                       const std::vector<std::string>& returnFields, QueryParams qp) const override;
  void Init(const axclient::HostConfig& cfg) override;

 private:
  // Set by Init and only read afterwards, so concurrent BuildRequest calls
  // are safe. A URL's validity depends only on its host and port (the path
  // and query are escaped), so a host and port that passed the check in Init
  // are not parsed again for every request; any other pair is.
  std::string checkedHost;
  std::string checkedPort;
  // The Authorization value for these credentials, so base64 is not redone
  // for every request.
  std::string authUser;
  std::string authPassword;
  std::string authValue;
};

// libcurl transport: a pool of idle easy handles (one connection each) and a
// locked share handle for cookies. The first Init in the process runs
// curl_global_init; if that fails, every SendRequest returns the error.
class UlexHttpRequestor final : public HttpRequestor {
 public:
  UlexHttpRequestor();
  ~UlexHttpRequestor() override;
  void Init(const TransportConfig& cfg) override;
  HttpResponse SendRequest(const HttpRequest& req) const override;

  // Test hook: "host:port:address" entries that bypass name resolution, so a
  // test can reach a local server under any host name. Call before sending.
  void SetResolveForTesting(std::vector<std::string> entries);

  struct Client;  // the HTTP client: pool, share handle, settings

 private:
  std::unique_ptr<Client> client;
  absl::Status loadError;  // why Init could not set up the client
};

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

// Ends every transfer in flight with an error (within about a second) and
// makes every later request fail without being sent: for a process that is
// stopping and whose results nobody will record. Thread-safe; not undone.
void CancelTransfers();
// Test hook: lets requests go out again after CancelTransfers.
void ResumeTransfersForTesting();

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
