// nginx as a reverse proxy in front of a ulex-sim, for end-to-end tests of
// what a front end's own answers do to a run. One nginx process (a child of
// the test, no daemon, no worker processes) listens on three loopback ports,
// one per Route, terminates TLS with the simulator's certificate (so whoever
// trusts the simulator trusts the proxy) and passes requests on to the
// simulator over https without verifying it.
//
// Threading: one proxy per test, used from the test's thread only.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace testing_support {

class ReverseProxy {
 public:
  // What a port does with the requests for an object reference (a path
  // ulex/vVERSION/TYPE/...): reads, updates and deletes of one object.
  // Searches, creates and everything else go to the simulator on every port.
  enum class Route {
    Through,       // to the simulator
    Misrouted,     // nginx's own 404 page
    UpstreamDown,  // to an upstream that is not there: nginx's own 502 page
  };

  // The nginx binary (/usr/sbin/nginx, else the first on PATH); empty when
  // none is installed.
  static std::string FindNginx();

  // Starts `nginx` with its configuration, logs and temporary files in
  // `dir`, in front of the simulator on 127.0.0.1:`upstreamPort`. Returns
  // none and sets `error` when it does not come up.
  static std::unique_ptr<ReverseProxy> Start(const std::string& nginx, const std::string& dir,
                                             int upstreamPort, const std::string& certFile,
                                             const std::string& keyFile, std::string* error);
  // Stops nginx (SIGTERM, then SIGKILL).
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  int port(Route r) const { return ports_[static_cast<int>(r)]; }

 private:
  ReverseProxy() = default;
  std::unique_ptr<Process> process_;
  int ports_[3] = {0, 0, 0};
};

}  // namespace testing_support
