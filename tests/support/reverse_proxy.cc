/*
 * Writes an nginx configuration, runs nginx on it as a child process and waits until it listens.
 * Start picks three free ports, has configText write one server block for each, and takes nginx's
 * startup notices on standard error as the sign that it is ready. If a port was taken in the
 * meantime, it tries again with new ones, three times at most. The proxy owns the child, and its
 * destructor ends it.
 */
#include "support/reverse_proxy.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace testing_support {
namespace {

// A loopback port that was free a moment ago; 0 when none could be had.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The port in `addr` is 0, so the kernel picks a free one and getsockname tells which. Closing
  // the socket frees it for nginx.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The location of a port's object-reference paths, by route.
std::string objectPaths(ReverseProxy::Route r, const std::string& dir) {
  // nginx prefers a matching regex location to the plain "/" one, so these paths leave the normal
  // route. The pattern needs a slash after the type: /ulex/v1/T/5 matches, while /ulex/v1/T still
  // goes to the simulator.
  switch (r) {
    case ReverseProxy::Route::Through:
      return "";
    case ReverseProxy::Route::Misrouted:
      return "    location ~ ^/ulex/v[^/]+/[^/]+/ { return 404; }\n";
    case ReverseProxy::Route::UpstreamDown:
      return "    location ~ ^/ulex/v[^/]+/[^/]+/ { proxy_pass https://unix:" + dir +
             "/no-upstream.sock; }\n";
  }
  return "";
}

std::string configText(const std::string& dir, const int (&ports)[3], int upstreamPort,
                       const std::string& certFile, const std::string& keyFile) {
  std::ostringstream c;
  // The startup notices go to standard error, where Start waits for them;
  // the requests' errors go to a file, so a full pipe never stalls nginx.
  c << "master_process off;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log stderr notice;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  error_log " << dir << "/http-error.log warn;\n"
    << "  access_log " << dir << "/access.log;\n";
  // All five temporary folders are named, so that nginx does not fall back on its built-in paths,
  // which the test's user may not be able to write.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
  c << "  ssl_certificate " << certFile << ";\n"
    << "  ssl_certificate_key " << keyFile << ";\n"
    << "  proxy_http_version 1.1;\n";
  // The index is both the position in `ports` and the Route's value, the same cast that port()
  // uses, so the enumerators have to stay numbered 0 to 2.
  for (int r = 0; r < 3; ++r) {
    c << "  server {\n"
      << "    listen 127.0.0.1:" << ports[r] << " ssl;\n"
      << "    location / { proxy_pass https://127.0.0.1:" << upstreamPort << "; }\n"
      << objectPaths(static_cast<ReverseProxy::Route>(r), dir) << "  }\n";
  }
  c << "}\n";
  return c.str();
}

}  // namespace

std::string ReverseProxy::FindNginx() {
  std::vector<std::string> candidates{"/usr/sbin/nginx"};
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Empty entries are skipped: "/a::/b" adds /a/nginx and /b/nginx. The fixed path stands first
    // and so wins over PATH.
    if (!entry.empty()) candidates.push_back(std::string(entry) + "/nginx");
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  for (const std::string& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

std::unique_ptr<ReverseProxy> ReverseProxy::Start(const std::string& nginx, const std::string& dir,
                                                  int upstreamPort, const std::string& certFile,
                                                  const std::string& keyFile, std::string* error) {
  const std::string conf = dir + "/nginx.conf";
  // A port picked free may be taken before nginx binds it: then nginx ends
  // at once, and the next try picks others.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ReverseProxy> p(new ReverseProxy());
    for (int& port : p->ports_) port = freeLoopbackPort();
    std::ofstream out(conf, std::ios::trunc);
    out << configText(dir, p->ports_, upstreamPort, certFile, keyFile);
    // Closed before the check, so that an error in the final flush is seen too, and before nginx
    // reads the file.
    out.close();
    if (!out) {
      *error = "cannot write " + conf;
      return nullptr;
    }
    // "daemon off" keeps nginx in the process started here; otherwise it would fork away and the
    // signals to this pid would miss it. "-e stderr" sends messages from before the configuration
    // is read to the pipe as well.
    p->process_ = std::make_unique<Process>(
        std::vector<std::string>{nginx, "-p", dir, "-c", conf, "-e", "stderr", "-g", "daemon off;"},
        ChildEnvironment(), Sink::ToNothing(), Sink::ToPipe());
    if (!p->process_->started()) {
      *error = "cannot start " + nginx;
      return nullptr;
    }
    // Its last startup notice follows the opening of its listening sockets.
    if (p->process_->WaitForText(Process::Stream::Err, "getrlimit(RLIMIT_NOFILE)", 1,
                                 std::chrono::seconds(15))) {
      // `error` may still hold the text of an earlier attempt here, so callers go by the returned
      // pointer.
      return p;
    }
    *error = nginx + " did not start: " + p->process_->Text(Process::Stream::Err);
    // Only a taken port is worth another try; other failures would come back with the same
    // configuration. On a retry, `p` goes out of scope and its destructor reaps the old child.
    if (p->process_->Text(Process::Stream::Err).find("Address already in use") ==
        std::string::npos) {
      return nullptr;
    }
  }
  return nullptr;
}

ReverseProxy::~ReverseProxy() {
  // There is no process when Start gave up before creating one.
  if (!process_) return;
  process_->Signal(SIGTERM);
  // Wait sends SIGKILL itself if nginx has not ended after 10 s.
  process_->Wait(std::chrono::seconds(10));
}

}  // namespace testing_support
