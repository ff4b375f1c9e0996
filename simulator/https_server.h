// A small HTTP/1.1-over-TLS server: one poller thread (accepting, and watching idle keep-alive
// connections) and a fixed pool of worker threads that run handshakes and requests. A worker
// keeps its connection while the client goes on sending; when another connection waits for a
// worker, an idle connection is handed back to the poller, so more clients than threads never
// wait for a keep-alive timeout. It exists because the simulator must read request bodies of
// GET requests (searches carry their criteria there), which cpp-httplib 0.11 does not, and
// because its fault injection needs to cut an answer short on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/error.h"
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
  // then the connection is dropped, as by a peer that dies in the middle of an answer.
  std::optional<size_t> partialBytes;
  // When set, nothing at all is sent: the connection is dropped, as by a peer that carried the
  // request out and died before answering.
  bool noAnswer = false;
};

// Called on a worker thread for every request; must be safe to run on several at once.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpsServer {
 public:
  struct Options {
    size_t threads = 8;
    size_t keepAliveMaxCount = 100000;  // requests per connection
    int keepAliveTimeoutMs = 5000;      // idle time before a kept-alive connection is closed
    int ioTimeoutMs = 10000;            // limit for one read or write inside a request
  };

  HttpsServer(SslCtxPtr ctx, Options options, HttpHandler handler);
  ~HttpsServer();

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds and listens on an IPv4 address; port 0 picks a free port (see Port()).
  Error Bind(const std::string& host, int port);
  int Port() const { return port_; }

  // Starts the accept thread and the workers; returns at once.
  void Start();
  // Stops accepting, ends every connection (idle ones at once, busy ones after their current
  // request) and joins all threads. Safe to call more than once and from any thread.
  void Stop();
  // True once Stop has begun; long waits (injected delays) should end early then.
  bool Stopping() const { return stopping_.load(); }

  uint64_t Connections() const { return connections_.load(); }
  uint64_t Handshakes() const { return handshakes_.load(); }
  void ResetCounters();

 private:
  class Connection;

  void pollLoop();
  void workerLoop();
  void enqueue(Connection* c);
  // Hands an idle connection to the poller until the peer sends again or it times out.
  void park(Connection* c);
  void sweepIdle();
  bool othersWaiting();

  SslCtxPtr ctx_;
  Options options_;
  HttpHandler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;   // eventfd, readable once stopping
  int epollFd_ = -1;  // the listening socket, the wake eventfd and parked connections
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Connection*> pending_;  // connections waiting for a worker
  std::mutex parkMu_;
  std::map<Connection*, std::chrono::steady_clock::time_point> parked_;  // idle since
  std::thread pollThread_;
  std::vector<std::thread> workers_;
  std::once_flag stopOnce_;
};

}  // namespace ulexsim
