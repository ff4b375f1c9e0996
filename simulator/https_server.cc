#include "simulator/https_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace ulexsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Longer targets are refused (414), which also keeps regular expressions off huge inputs.
constexpr size_t kMaxTargetBytes = 8192;
constexpr const char* kMalformed = R"({"Error":"UlexProtoError: Malformed HTTP request"})";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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

// The answer to a request that cannot be parsed, or 0 when the connection just ends (the peer
// went away, a timeout, a TLS failure).
int failureStatus(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }

std::chrono::milliseconds ms(int n) { return std::chrono::milliseconds(n); }

// The worker's own executor type rather than Asio's type-erased default: every step of a
// request goes through it, and the erasure showed in profiles.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return &v;
  }
  return nullptr;
}

class HttpsServer::Impl {
 public:
  class Session;
  struct Worker {
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    std::atomic<size_t> sessions{0};  // open connections on this worker
    std::thread thread;
  };

  Impl(SslCtxPtr ctx, Options options, HttpHandler handler)
      : options_(options),
        tick_(std::clamp(std::min(options.keepAliveTimeoutMs, options.ioTimeoutMs) / 4, 5, 500)),
        handler_(std::move(handler)),
        ssl_(ctx.release()),  // the Asio context frees it
        acceptor_(acceptIo_) {
    for (size_t i = 0; i < options_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
  }

  absl::Status Bind(const std::string& host, int port);
  void Start();
  void Stop();
  void accept();
  void add(Session* s, std::weak_ptr<Session> w);
  void remove(Session* s);

  // Declared before the workers: handlers that their io_contexts destroy may end sessions,
  // which unregister themselves.
  Options options_;
  std::chrono::milliseconds tick_;  // how often a connection's deadline is looked at
  HttpHandler handler_;
  ssl::context ssl_;
  common::Mutex sessionsMu_;
  // Open connections.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_ ABSL_GUARDED_BY(sessionsMu_);
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> handshakes_{0};
  // One io_context and thread per worker: a connection stays on the worker with the fewest
  // connections when it was accepted, and its steps never contend with other workers'.
  std::vector<std::unique_ptr<Worker>> workers_;
  net::io_context acceptIo_{1};
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  absl::once_flag stopOnce_;
};

// One accepted connection. Every step runs on its worker's thread, the handler too,
// synchronously, so one connection has at most one request in work at a time.
class HttpsServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, Worker& worker, Socket socket)
      : server_(server),
        worker_(worker),
        stream_(std::move(socket), server.ssl_),
        deadlineTimer_(worker.io.get_executor()),
        deferTimer_(worker.io.get_executor()) {
    worker_.sessions.fetch_add(1);
    // Asio asks OpenSSL to free its record buffers whenever they are empty, which costs two
    // large allocations per request on a kept-alive connection; keep them instead.
    SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }
  ~Session() {
    worker_.sessions.fetch_sub(1);
    server_.remove(this);
  }

  void Run() {
    server_.add(this, weak_from_this());
    if (server_.stopping_.load()) return;
    beast::error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    expireIn(server_.options_.ioTimeoutMs);
    watchDeadline();
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code e) {
                              if (e) return;
                              self->server_.handshakes_.fetch_add(1);
                              self->readHeader();
                            });
  }

  // Ends the connection at once unless a request is in work, and cuts a deferred answer's
  // wait short; posted by Stop.
  void StopIdle() {
    net::post(worker_.io, [self = shared_from_this()] {
      self->deferTimer_.cancel();
      if (!self->busy_) self->close();
    });
  }

 private:
  Socket& socket() { return beast::get_lowest_layer(stream_); }

  void close() {
    beast::error_code ec;
    socket().close(ec);
  }

  // Every step sets its deadline; one timer per connection looks at it now and then, which is
  // cheaper than a timer per read and write. A passed deadline closes the socket, which ends
  // the step in work with an error. The timer keeps no session alive.
  void expireIn(int limitMs) { deadline_ = std::chrono::steady_clock::now() + ms(limitMs); }

  void watchDeadline() {
    deadlineTimer_.expires_after(server_.tick_);
    deadlineTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->socket().is_open()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->close();
      self->watchDeadline();
    });
  }

  void readHeader() {
    if (server_.stopping_.load()) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    expireIn(server_.options_.keepAliveTimeoutMs);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(failureStatus(ec));
    const auto& req = parser_->get();
    if (req.version() != 11 && req.version() != 10) return fail(400);
    if (req.target().empty() || req.target()[0] != '/') return fail(400);
    if (req.target().size() > kMaxTargetBytes) return fail(414);
    busy_ = true;
    expireIn(server_.options_.ioTimeoutMs);
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && equalsNoCase(text(expect->value()), "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code e, size_t) {
                         if (!e) self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return serve();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->fail(failureStatus(ec));
                       self->serve();
                     });
  }

  HttpRequest toRequest() {
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = text(msg.method_string());
    req.target = text(msg.target());
    size_t q = req.target.find('?');
    req.path = decodePath(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.emplace_back(text(f.name_string()), text(f.value()));
    req.body = std::move(msg.body());
    return req;
  }

  // Runs a handler step; an exception becomes a 500 answer.
  template <class Step>
  static void guarded(HttpResponse& res, Step step) {
    try {
      step();
    } catch (const std::exception&) {
      res = HttpResponse();
      res.status = 500;
      res.body = R"({"Error":"UlexProtoError: internal error"})";
    }
  }

  void serve() {
    bool keepAlive = parser_->get().keep_alive();
    HttpRequest req = toRequest();
    parser_.reset();
    ++served_;
    close_ = !keepAlive || served_ >= server_.options_.keepAliveMaxCount;
    res_ = HttpResponse();
    guarded(res_, [&] { server_.handler_(req, res_); });
    if (!res_.resume) return write();
    // The wait holds no thread; the deadline is off meanwhile.
    deadline_ = std::chrono::steady_clock::time_point::max();
    deferTimer_.expires_after(ms(res_.deferMs));
    deferTimer_.async_wait([self = shared_from_this()](beast::error_code) {
      auto resume = std::move(self->res_.resume);
      self->res_.resume = nullptr;
      guarded(self->res_, [&] { resume(self->res_); });
      self->write();
    });
  }

  void write() {
    HttpResponse& in = res_;
    // The request was carried out, but the peer "dies" before a byte of the answer.
    if (in.noAnswer) {
      busy_ = false;
      return close();
    }
    busy_ = true;
    bool close = close_ || in.partialBytes.has_value();
    auto status = static_cast<unsigned>(in.status);
    msg_ = {};
    msg_.version(11);
    msg_.result(status);
    if (http::int_to_status(status) == http::status::unknown) msg_.reason("Unknown");
    msg_.set(http::field::content_type, in.contentType);
    msg_.content_length(in.body.size());
    for (auto& [k, v] : in.headers) msg_.insert(k, v);
    if (close) {
      msg_.set(http::field::connection, "close");
    } else {
      msg_.set(http::field::keep_alive,
               "timeout=" + std::to_string(server_.options_.keepAliveTimeoutMs / 1000) +
                   ", max=" + std::to_string(server_.options_.keepAliveMaxCount - served_));
    }
    bool cut = in.partialBytes.has_value();
    if (cut) in.body.resize(std::min(*in.partialBytes, in.body.size()));
    msg_.body() = std::move(in.body);
    expireIn(server_.options_.ioTimeoutMs);
    http::async_write(stream_, msg_,
                      [self = shared_from_this(), close, cut](beast::error_code ec, size_t) {
                        self->busy_ = false;
                        // A cut answer ends without a TLS close, as a peer that dies would.
                        if (ec || cut || self->server_.stopping_.load()) return self->close();
                        if (close) return self->shutdown();
                        self->readHeader();
                      });
  }

  // Answers a request that cannot be served with `status` and closes; 0 closes at once.
  void fail(int status) {
    if (status == 0) return;
    close_ = true;
    res_ = HttpResponse();
    res_.status = status;
    res_.body = kMalformed;
    write();
  }

  // A TLS close, then the end of the connection once the peer answers it or goes.
  void shutdown() {
    expireIn(server_.options_.ioTimeoutMs);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  Impl& server_;
  Worker& worker_;
  beast::ssl_stream<Socket> stream_;
  Timer deadlineTimer_;
  Timer deferTimer_;
  std::chrono::steady_clock::time_point deadline_;  // of the step in work
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse res_;                       // the answer in work
  http::response<http::string_body> msg_;  // its wire form while it is written
  size_t served_ = 0;
  bool close_ = false;  // the connection ends after the answer in work
  bool busy_ = false;   // between a request's head and the end of its answer
};

void HttpsServer::Impl::add(Session* s, std::weak_ptr<Session> w) {
  common::MutexLock lock(&sessionsMu_);
  sessions_.emplace(s, std::move(w));
}

void HttpsServer::Impl::remove(Session* s) {
  common::MutexLock lock(&sessionsMu_);
  sessions_.erase(s);
}

absl::Status HttpsServer::Impl::Bind(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(acceptIo_);
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
  if (ec || found.empty())
    return absl::NotFoundError("cannot resolve " + host + ": " + ec.message());
  tcp::endpoint at = found.begin()->endpoint();
  auto listenError = [&] {
    return absl::Status(
        absl::ErrnoToStatusCode(ec.value()),
        "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  };
  acceptor_.open(at.protocol(), ec);
  if (ec) return listenError();
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(1024, ec);
  if (ec) {
    absl::Status err = listenError();
    acceptor_.close(ec);
    return err;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return absl::OkStatus();
}

void HttpsServer::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket accepted) {
    if (ec == net::error::operation_aborted || stopping_.load()) return;
    if (!ec) {
      connections_.fetch_add(1);
      // The worker is chosen now, by the connections it has at this moment; the descriptor
      // moves to that worker's event loop.
      Worker& w = **std::min_element(workers_.begin(), workers_.end(), [](auto& x, auto& y) {
        return x->sessions.load() < y->sessions.load();
      });
      beast::error_code moveErr;
      Socket s(w.io.get_executor());
      s.assign(tcp::v4(), accepted.release(moveErr), moveErr);
      if (!moveErr) {
        auto session = std::make_shared<Session>(*this, w, std::move(s));
        net::post(w.io, [session] { session->Run(); });
      }
    }
    accept();
  });
}

namespace {

// One write, so lines of several workers do not mix.
void reportEscaped(std::string_view what) {
  std::cerr << "ulex-sim: a server step ended with an exception, serving on: " + std::string(what) +
                   "\n";
}

}  // namespace

// Runs an io_context until it runs out of work. A throwing handler does not end the thread; it
// is reported, and the connection it served ends.
void runToEnd(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      reportEscaped(e.what());
    } catch (...) {
      reportEscaped("unknown exception");
    }
  }
}

void HttpsServer::Impl::Start() {
  accept();
  for (auto& w : workers_) w->thread = std::thread([&io = w->io] { runToEnd(io); });
  acceptThread_ = std::thread([this] { runToEnd(acceptIo_); });
}

void HttpsServer::Impl::Stop() {
  absl::call_once(stopOnce_, [this] {
    stopping_.store(true);
    net::post(acceptIo_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<Session>> open;
    {
      common::MutexLock lock(&sessionsMu_);
      for (auto& [raw, weak] : sessions_) {
        if (auto s = weak.lock()) open.push_back(std::move(s));
      }
    }
    for (auto& s : open) s->StopIdle();
    open.clear();  // outside the lock: a last reference removes its session from the map
    for (auto& w : workers_) {
      w->work.reset();
      if (w->thread.joinable()) w->thread.join();
    }
  });
}

HttpsServer::HttpsServer(SslCtxPtr ctx, Options options, HttpHandler handler) {
  if (options.threads == 0) options.threads = 1;
  if (options.keepAliveMaxCount == 0) options.keepAliveMaxCount = 1;
  impl_ = std::make_unique<Impl>(std::move(ctx), options, std::move(handler));
}

HttpsServer::~HttpsServer() { Stop(); }

absl::Status HttpsServer::Bind(const std::string& host, int port) {
  return impl_->Bind(host, port);
}
int HttpsServer::Port() const { return impl_->port_; }
void HttpsServer::Start() { impl_->Start(); }
void HttpsServer::Stop() { impl_->Stop(); }
bool HttpsServer::Stopping() const { return impl_->stopping_.load(); }
uint64_t HttpsServer::Connections() const { return impl_->connections_.load(); }
uint64_t HttpsServer::Handshakes() const { return impl_->handshakes_.load(); }

bool HttpsServer::AwaitNoOpenConnections(absl::Duration timeout) const {
  Impl& impl = *impl_;
  common::MutexLock lock(&impl.sessionsMu_);
  auto none = [&impl]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl.sessionsMu_) {
    return impl.sessions_.empty();
  };
  return impl.sessionsMu_.AwaitWithTimeout(common::Condition(&none), timeout);
}

void HttpsServer::ResetCounters() {
  impl_->connections_.store(0);
  impl_->handshakes_.store(0);
}

}  // namespace ulexsim
