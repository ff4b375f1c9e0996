#include "simulator/https_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

namespace ulexsim {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Longer targets are refused (414), which also keeps regular expressions off huge inputs.
constexpr size_t kMaxTargetBytes = 8192;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path; a "%" without two hex digits stays as it is.
std::string decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return &v;
  }
  return nullptr;
}

// One accepted socket with its TLS session. At any time it belongs to exactly one party: the
// pending queue, one worker, or the poller (while parked).
class HttpsServer::Connection {
 public:
  enum class Next { Close, Park };

  Connection(HttpsServer& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() {
    if (ssl_) {
      if (clean_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
    ERR_clear_error();
  }

  int fd() const { return fd_; }
  bool registered = false;  // known to the poller's epoll set

  // Runs the handshake on first use, then serves requests for as long as the peer keeps
  // sending; answers whether to close the connection or to park it while it is idle.
  Next Run() {
    if (!ssl_ && !handshake()) return Next::Close;
    for (;;) {
      if (buf_.empty() && SSL_pending(ssl_) == 0) {
        if (Wait w = waitForRequest(); w != Wait::Ready) {
          return w == Wait::Park ? Next::Park : Next::Close;
        }
      }
      HttpRequest req;
      int failStatus = 0;
      if (!readRequest(req, failStatus)) {
        if (failStatus != 0) {
          HttpResponse res;
          res.status = failStatus;
          res.body = R"({"Error":"UlexProtoError: Malformed HTTP request"})";
          writeResponse(res, true, 0);
        }
        return Next::Close;
      }
      ++served_;
      bool close = wantsClose(req) || served_ >= server_.options_.keepAliveMaxCount;
      HttpResponse res;
      server_.handler_(req, res);
      if (res.noAnswer) {
        clean_ = false;
        return Next::Close;
      }
      if (!writeResponse(res, close || res.partialBytes.has_value(), served_)) {
        return Next::Close;
      }
      if (res.partialBytes) {
        clean_ = false;
        return Next::Close;
      }
      if (close || server_.Stopping()) return Next::Close;
    }
  }

 private:
  enum class Wait { Ready, Park, Close };

  bool handshake() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeouts(fd_, server_.options_.ioTimeoutMs);
    ssl_ = SSL_new(server_.ctx_.get());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) return false;
    server_.handshakes_.fetch_add(1);
    clean_ = true;
    return true;
  }

  // Waits for the next request in short slices; gives the connection up (Park) as soon as
  // another connection is waiting for a worker, and closes it after the keep-alive timeout.
  Wait waitForRequest() {
    constexpr int kSliceMs = 10;
    for (int waited = 0; waited < server_.options_.keepAliveTimeoutMs; waited += kSliceMs) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, kSliceMs);
      if (n < 0 && errno != EINTR) return Wait::Close;
      if (n > 0) {
        if (fds[1].revents & POLLIN) return Wait::Close;
        if (fds[0].revents) return Wait::Ready;
      }
      if (server_.othersWaiting()) return Wait::Park;
    }
    return Wait::Close;
  }

  static bool wantsClose(const HttpRequest& req) {
    const std::string* c = req.Header("Connection");
    if (req.version == "HTTP/1.0") return !(c && equalsNoCase(*c, "keep-alive"));
    return c && equalsNoCase(*c, "close");
  }

  // Waits until the socket (or TLS buffer) has data; false on timeout, stop or error.
  bool waitReadable(int timeoutMs) {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wakeFd_, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // Appends the next bytes from the peer to the buffer.
  bool fill(int timeoutMs) {
    if (!waitReadable(timeoutMs)) return false;
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_ZERO_RETURN) clean_ = false;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool readLine(std::string& line) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes || !fill(server_.options_.ioTimeoutMs)) return false;
    }
    line = buf_.substr(0, eol);
    buf_.erase(0, eol + 2);
    return true;
  }

  bool readBytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill(server_.options_.ioTimeoutMs)) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  bool readChunked(std::string& body, int& failStatus) {
    for (;;) {
      std::string line;
      if (!readLine(line)) return false;
      size_t size = 0;
      size_t i = 0;
      for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
        size = size * 16 + static_cast<size_t>(hexValue(line[i]));
        if (size > kMaxBodyBytes) {
          failStatus = 413;
          return false;
        }
      }
      if (i == 0) {
        failStatus = 400;
        return false;
      }
      if (size == 0) break;
      if (body.size() + size > kMaxBodyBytes) {
        failStatus = 413;
        return false;
      }
      std::string crlf;
      if (!readBytes(size, body) || !readBytes(2, crlf)) return false;
      if (crlf != "\r\n") {
        failStatus = 400;
        return false;
      }
    }
    for (std::string trailer;;) {  // trailers end with an empty line
      if (!readLine(trailer)) return false;
      if (trailer.empty()) return true;
    }
  }

  bool readRequest(HttpRequest& req, int& failStatus) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes) {
        failStatus = 431;
        return false;
      }
      if (!fill(server_.options_.ioTimeoutMs)) return false;
    }
    if (end > kMaxHeaderBytes) {
      failStatus = 431;
      return false;
    }
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (!parseHead(head, req)) {
      failStatus = 400;
      return false;
    }
    if (req.target.size() > kMaxTargetBytes) {
      failStatus = 414;
      return false;
    }
    if (const std::string* expect = req.Header("Expect");
        expect && equalsNoCase(*expect, "100-continue")) {
      if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    if (const std::string* te = req.Header("Transfer-Encoding")) {
      if (!equalsNoCase(trim(*te), "chunked")) {
        failStatus = 400;
        return false;
      }
      return readChunked(req.body, failStatus);
    }
    if (const std::string* cl = req.Header("Content-Length")) {
      size_t n = 0;
      if (cl->empty() || cl->size() > 12 ||
          !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        failStatus = 400;
        return false;
      }
      n = std::stoull(*cl);
      if (n > kMaxBodyBytes) {
        failStatus = 413;
        return false;
      }
      return readBytes(n, req.body);
    }
    return true;
  }

  static bool parseHead(const std::string& head, HttpRequest& req) {
    size_t eol = head.find("\r\n");
    std::string_view line(head.data(), eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return false;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (req.method.empty() || req.target.empty() || req.target[0] != '/' ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
      return false;
    }
    size_t q = req.target.find('?');
    req.path = decodePath(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      std::string_view h(head.data() + pos, next - pos);
      pos = next + 2;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(trim(h.substr(colon + 1))));
    }
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) {
        clean_ = false;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool writeResponse(const HttpResponse& res, bool close, size_t served) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) +
                      "\r\nContent-Type: " + res.contentType +
                      "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    if (close) {
      out += "Connection: close\r\n";
    } else {
      out += "Keep-Alive: timeout=" + std::to_string(server_.options_.keepAliveTimeoutMs / 1000) +
             ", max=" + std::to_string(server_.options_.keepAliveMaxCount - served) + "\r\n";
    }
    out += "\r\n";
    if (res.partialBytes) {
      out.append(res.body, 0, std::min(*res.partialBytes, res.body.size()));
    } else {
      out += res.body;
    }
    return writeAll(out);
  }

  HttpsServer& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool clean_ = false;  // whether a TLS close_notify may be sent at the end
  size_t served_ = 0;
  std::string buf_;
};

namespace {
// epoll tags of the two descriptors that are not connections.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
}  // namespace

HttpsServer::HttpsServer(SslCtxPtr ctx, Options options, HttpHandler handler)
    : ctx_(std::move(ctx)), options_(options), handler_(std::move(handler)) {
  if (options_.threads == 0) options_.threads = 1;
  if (options_.keepAliveMaxCount == 0) options_.keepAliveMaxCount = 1;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
}

HttpsServer::~HttpsServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Error HttpsServer::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
    return Error("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(std::string("cannot create a socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    Error err("cannot listen on " + host + ":" + std::to_string(port) + ": " +
              std::strerror(errno));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  return Error();
}

void HttpsServer::Start() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  for (size_t i = 0; i < options_.threads; ++i) workers_.emplace_back([this] { workerLoop(); });
  pollThread_ = std::thread([this] { pollLoop(); });
}

void HttpsServer::Stop() {
  std::call_once(stopOnce_, [this] {
    stopping_.store(true);
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(mu_);  // no worker misses the notification
    }
    cv_.notify_all();
    if (pollThread_.joinable()) pollThread_.join();
    for (auto& t : workers_) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (Connection* c : pending_) delete c;
    pending_.clear();
    std::lock_guard<std::mutex> parkLock(parkMu_);
    for (auto& [c, since] : parked_) delete c;
    parked_.clear();
  });
}

void HttpsServer::ResetCounters() {
  connections_.store(0);
  handshakes_.store(0);
}

void HttpsServer::enqueue(Connection* c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(c);
  }
  cv_.notify_one();
}

bool HttpsServer::othersWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_.empty();
}

void HttpsServer::park(Connection* c) {
  // Under the lock, so the poller cannot hand the connection on before it is fully parked.
  std::lock_guard<std::mutex> lock(parkMu_);
  parked_[c] = std::chrono::steady_clock::now();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c->registered = true;
  if (::epoll_ctl(epollFd_, op, c->fd(), &ev) != 0) {
    parked_.erase(c);
    delete c;
  }
}

void HttpsServer::sweepIdle() {
  auto limit = std::chrono::milliseconds(options_.keepAliveTimeoutMs);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(parkMu_);
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (now - it->second < limit) {
      ++it;
      continue;
    }
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->first->fd(), nullptr);
    delete it->first;
    it = parked_.erase(it);
  }
}

void HttpsServer::pollLoop() {
  epoll_event events[64];
  auto lastSweep = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    int n = ::epoll_wait(epollFd_, events, 64, 200);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) return;
      if (tag == kListenTag) {
        for (;;) {
          int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          connections_.fetch_add(1);
          enqueue(new Connection(*this, fd));
        }
        continue;
      }
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      {
        std::lock_guard<std::mutex> lock(parkMu_);
        if (parked_.erase(c) == 0) continue;
      }
      enqueue(c);
    }
    if (std::chrono::steady_clock::now() - lastSweep > std::chrono::milliseconds(500)) {
      sweepIdle();
      lastSweep = std::chrono::steady_clock::now();
    }
  }
}

void HttpsServer::workerLoop() {
  for (;;) {
    Connection* c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_.load() || !pending_.empty(); });
      if (stopping_.load()) return;
      c = pending_.front();
      pending_.pop_front();
    }
    if (c->Run() == Connection::Next::Park && !stopping_.load()) {
      park(c);
    } else {
      delete c;
    }
  }
}

}  // namespace ulexsim
