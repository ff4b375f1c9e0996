// The simulator's HTTP/1.1-over-TLS server, on Boost.Beast and Asio's SSL stream. A fixed set
// of worker threads runs the connections asynchronously, so a thread is busy only while it runs
// a request's handler: idle kept-alive connections and deferred answers hold none, and more
// clients than threads never wait for a keep-alive timeout. Accepting has a thread of its own,
// so connections are counted while every worker is busy. The handler sees the body of every
// request, GET included (searches carry their criteria there), and an answer can be cut short on
// the wire for fault injection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "simulator/tls.h"

namespace ulexsim {

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query, still escaped
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query text after "?", empty when none
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // The first header of that name (compared without regard to case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the headers announce the whole body but only this many bytes of it are sent, and
  // then the connection is dropped without a TLS close, as by a peer that dies in the middle of
  // an answer.
  std::optional<size_t> partialBytes;
  // When set, nothing is sent yet: after deferMs, during which no thread is held (Stop cuts the
  // wait short), the server calls it on the connection's worker to complete this response.
  std::function<void(HttpResponse&)> resume;
  int deferMs = 0;
  // When set, nothing at all is sent: the connection is dropped, as by a peer that carried the
  // request out and died before answering.
  bool noAnswer = false;
};

// Called on a worker thread for every request; must be safe to run on several at once. While it
// runs, that worker serves no other connection: waits belong in HttpResponse::resume.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpsServer {
 public:
  struct Options {
    size_t threads = 8;
    size_t keepAliveMaxCount = 100000;  // requests per connection
    int keepAliveTimeoutMs = 5000;      // idle time before a kept-alive connection is closed
    int ioTimeoutMs = 10000;            // limit for the handshake, one request body or answer
  };

  HttpsServer(SslCtxPtr ctx, Options options, HttpHandler handler);
  ~HttpsServer();

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds and listens on an IPv4 address; port 0 picks a free port (see Port()).
  absl::Status Bind(const std::string& host, int port);
  int Port() const;

  // Starts the accept thread and the workers; returns at once.
  void Start();
  // Stops accepting, ends every connection (idle ones at once, busy ones after their current
  // request) and joins all threads. Safe to call more than once and from any thread.
  void Stop();
  // True once Stop has begun; long waits (injected delays) should end early then.
  bool Stopping() const;

  uint64_t Connections() const;
  uint64_t Handshakes() const;
  void ResetCounters();

  // Blocks until no connection is open (every one has ended, on either side) or timeout has
  // passed; true when none is open. For tests that wait for the server to close idle ones.
  bool AwaitNoOpenConnections(absl::Duration timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulexsim
