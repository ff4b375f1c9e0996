// The HTTPS transport: the transport settings, what one exchange returns
// (status, body and transport error apart), and the libcurl requestor.
//
// Threading: Init once, then any number of threads may send at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "axclient/error.h"
#include "axclient/request_builder.h"

struct curl_slist;

namespace axclient {

struct TransportConfig {
  bool SslVerify = true;
  // PEM file of trusted CA certificates; absent: the system's trusted roots
  // (the file named by SSL_CERT_FILE when that variable is set).
  std::optional<std::string> certPool;
  int64_t HttpRequestTimeout = 0;  // seconds per whole exchange; <= 0: no limit
  int HttpPoolConnections = 0;     // idle connections kept; 0: 2; < 0: no reuse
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

// Must be safe for concurrent SendRequest calls after Init.
class HttpRequestor {
 public:
  virtual ~HttpRequestor() = default;
  virtual void Init(const TransportConfig& cfg) = 0;
  // The status, body and transport error of one exchange; a refused status
  // is no transport error (the connector judges statuses).
  virtual HttpResponse SendRequest(const HttpRequest& req) const = 0;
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
  // Test hook: what grows the list of request headers in place of
  // curl_slist_append (null: curl_slist_append), so a test can make it run
  // out of memory. Call after Init, before sending.
  using SlistAppendFn = curl_slist* (*)(curl_slist*, const char*);
  void SetSlistAppendForTesting(SlistAppendFn append);

  struct Client;  // the HTTP client: pool, share handle, settings

 private:
  std::unique_ptr<Client> client;
  absl::Status loadError;  // why Init could not set up the client
};

// Ends every transfer in flight with an error (within about a second) and
// makes every later request fail without being sent: for a process that is
// stopping and whose results nobody will record. Thread-safe; not undone.
void CancelTransfers();
// Test hook: lets requests go out again after CancelTransfers.
void ResumeTransfersForTesting();

}  // namespace axclient
