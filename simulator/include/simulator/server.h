// The appliance simulator as a library: the HTTPS server with the Ulex endpoints, the test
// hooks under /_sim/ (journal, counters, faults, objects) and the object store behind them.
// Tests start it in-process; ulex-sim's main only parses options and waits for a signal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "simulator/store.h"

namespace ulexsim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string user;
  std::string password;
  std::string tlsCert;  // PEM files to serve; both empty means a generated certificate
  std::string tlsKey;
  std::string certOut;  // where the generated certificate goes; empty: a new temporary directory
  size_t threads = 8;   // worker threads, each serving one connection at a time
  std::string seedFile;
  int keepAliveTimeoutMs = 5000;
  size_t journalLimit = 10000;  // oldest journal entries are dropped beyond this
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops the server

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the certificate, loads the seed, binds and starts serving in background threads.
  absl::Status Start();
  // Ends serving and joins every thread; safe to call twice.
  void Stop();

  int Port() const;
  // Absolute path of the certificate that the server presents.
  const std::string& CertPath() const;
  // "https://HOST:PORT"
  std::string Url() const;

  Store& GetStore();

  // For tests that wait for an event instead of a time. Each blocks until the event or the
  // timeout; true on the event.
  // No connection is open (the server closed its idle ones, or the clients left).
  bool AwaitNoOpenConnections(absl::Duration timeout) const;
  // No injected fault is left: every one was used up by the requests it matched (or removed).
  bool AwaitFaultsUsedUp(absl::Duration timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulexsim
