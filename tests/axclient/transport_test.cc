// The libcurl transport against a real local TLS server with a self-signed
// certificate made for the test.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "axclient/connector.h"
#include "simulator/server.h"
#include "tests/support/status_pair.h"

namespace axclient {

using testing_support::Split;
namespace {

namespace fs = std::filesystem;

// One exchange as the connector takes it: the body (none without a usable
// answer) and the error, a refused status included.
std::pair<std::optional<std::string>, absl::Status> send(const HttpRequestor& r,
                                                         const HttpRequest& req) {
  Answer a = TakeResponse(r.SendRequest(req), req.method.empty() ? "GET" : req.method);
  return {std::move(a.body), std::move(a.status)};
}

// Writes an EC key and a self-signed certificate for 127.0.0.1, localhost
// and appliance.example.co.uk into dir; returns false on any failure.
bool makeCertificate(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_subject_alt_name,
                    "IP:127.0.0.1,DNS:localhost,DNS:appliance.example.co.uk"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* kf = std::fopen((dir / "key.pem").c_str(), "w");
    FILE* cf = std::fopen((dir / "cert.pem").c_str(), "w");
    ok = kf && cf && PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_X509(cf, cert) == 1;
    if (kf) std::fclose(kf);
    if (cf) std::fclose(cf);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// A small HTTP/1.1 server over TLS with keep-alive. It is written here
// rather than taken from a library because reads carry a body ("{}") and the
// server must consume a GET's body to keep the connection usable.
class TlsServer {
 public:
  struct Request {
    std::string method, target, version, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return "";
    }
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  struct Response {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool truncate = false;  // announce more bytes than are sent, then close
    bool vanish = false;    // close the connection without a byte of answer
  };

  explicit TlsServer(const fs::path& dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_file(ctx_, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsServer() {
    stopping_ = true;
    release();
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }

  bool valid() const { return port > 0; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int port = -1;
  std::atomic<int> connections{0};  // accepted TCP connections
  std::atomic<int> vanished{0};     // requests to /vanish received

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      Request req;
      while (!stopping_ && readRequest(ssl, buf, req)) {
        Response res = handle(req);
        if (res.vanish || !writeResponse(ssl, res) || res.truncate) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  static bool readMore(SSL* ssl, std::string& buf) {
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool readRequest(SSL* ssl, std::string& buf, Request& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(ssl, buf)) return false;
    std::istringstream head(buf.substr(0, end));
    buf.erase(0, end + 4);
    req = Request{};
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target >> req.version;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    std::string lenText = req.header("Content-Length");
    size_t len = lenText.empty() ? 0 : std::stoul(lenText);
    while (buf.size() < len)
      if (!readMore(ssl, buf)) return false;
    req.body = buf.substr(0, len);
    buf.erase(0, len);
    return true;
  }

  static bool writeResponse(SSL* ssl, const Response& res) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
    for (const auto& h : res.headers) out += h + "\r\n";
    const size_t announced = res.truncate ? res.body.size() + 100 : res.body.size();
    if (res.status != 204) out += "Content-Length: " + std::to_string(announced) + "\r\n";
    out += "\r\n" + res.body;
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  Response handle(const Request& req) {
    Response res;
    const std::string path = req.path();
    if (path == "/echo") {
      res.body = req.method + "|" + req.version + "|" + req.body + "|" + req.header("Cookie");
    } else if (path == "/headers") {
      for (const auto& [name, value] : req.headers) {
        if (name != "Host" && name != "Accept") res.body += name + ": " + value + "\n";
      }
    } else if (path == "/ulex/v2.7/userprofile") {
      res.body = R"([{"_ref":"userprofile/x:admin","name":"admin"}])";
    } else if (path.starts_with("/status/")) {
      static const std::map<int, std::string> reasons = {
          {200, "OK"}, {201, "Created"}, {204, "No Content"}, {404, "Not Found"}};
      res.status = std::stoi(path.substr(8));
      res.reason = reasons.count(res.status) ? reasons.at(res.status) : "Other";
      if (res.status != 204) res.body = "answer 100%";
    } else if (path == "/setcookie") {
      res.headers = {"Set-Cookie: sid=abc123; Path=/; Secure; HttpOnly"};
      res.body = "\"ok\"";
    } else if (path == "/psl") {
      res.headers = {"Set-Cookie: suffix=1; Domain=co.uk; Path=/",
                     "Set-Cookie: site=2; Domain=example.co.uk; Path=/"};
      res.body = "\"ok\"";
    } else if (path == "/loop") {
      res.status = 302;
      res.reason = "Found";
      res.headers = {"Location: /loop"};
    } else if (path == "/stall") {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(10), [this] { return released_; });
      res.body = "late";
    } else if (path == "/vanish") {
      ++vanished;
      res.vanish = true;
    } else if (path == "/hang") {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(10), [this] { return stopping_.load(); });
      res.body = "late";
    } else if (path.find("/echo-target") != std::string::npos) {
      res.body = req.target;
    } else if (path == "/truncated") {
      res.body = "[{\"name\":";
      res.truncate = true;
    } else {
      res.status = 404;
      res.reason = "Not Found";
    }
    return res;
  }

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("axclient-transport-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the test
    ASSERT_TRUE(makeCertificate(*dir_));
    server_ = new TlsServer(*dir_);
    ASSERT_TRUE(server_->valid());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string certFile() { return (*dir_ / "cert.pem").string(); }
  static TransportConfig insecure(int pool = 0) {
    TransportConfig c;
    c.SslVerify = false;
    c.HttpPoolConnections = pool;
    return c;
  }
  static HttpRequest request(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt) {
    return HttpRequest{
        method, server_->url(path), {{"Content-Type", "application/json"}}, std::move(body)};
  }

  static fs::path* dir_;
  static TlsServer* server_;
};

fs::path* TransportTest::dir_ = nullptr;
TlsServer* TransportTest::server_ = nullptr;

TEST_F(TransportTest, CertificateVerification) {
  ScopedEnv noCertFile("SSL_CERT_FILE", nullptr);
  const HttpRequest req = request("GET", "/echo");

  UlexHttpRequestor strict;
  strict.Init(TransportConfig{});
  auto [body, err] = send(strict, req);
  EXPECT_FALSE(body.has_value());
  EXPECT_NE(err.message().find("SSL certificate problem"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("ULEX request error"), std::string::npos);

  UlexHttpRequestor off;
  off.Init(insecure());
  EXPECT_TRUE(send(off, req).second.ok());

  TransportConfig pinned;
  pinned.certPool = certFile();
  UlexHttpRequestor withPool;
  withPool.Init(pinned);
  auto [pinnedBody, pinnedErr] = send(withPool, req);
  EXPECT_TRUE(pinnedErr.ok()) << pinnedErr.message();
  EXPECT_EQ(pinnedBody, "GET|HTTP/1.1||");

  ScopedEnv certFileEnv("SSL_CERT_FILE", certFile().c_str());
  UlexHttpRequestor fromEnv;
  fromEnv.Init(TransportConfig{});
  EXPECT_TRUE(send(fromEnv, req).second.ok());
}

TEST_F(TransportTest, MethodsAndBodiesReachTheServer) {
  UlexHttpRequestor r;
  r.Init(insecure());
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", R"({"name":"x"})", R"(GET|HTTP/1.1|{"name":"x"}|)"},
      {"POST", R"({"a":1})", R"(POST|HTTP/1.1|{"a":1}|)"},
      {"POST", std::nullopt, "POST|HTTP/1.1||"},
      {"PUT", R"({"b":2})", R"(PUT|HTTP/1.1|{"b":2}|)"},
      {"DELETE", std::nullopt, "DELETE|HTTP/1.1||"},
      {"GET", std::nullopt, "GET|HTTP/1.1||"},  // the handle forgets the last method
  };
  // Forwards and backwards on the one pooled handle: each request sets only
  // what changed since the last, so every change of method and body counts.
  std::vector<Case> both = cases;
  both.insert(both.end(), cases.rbegin(), cases.rend());
  for (const Case& c : both) {
    auto [body, err] = send(r, request(c.method, "/echo", c.body));
    EXPECT_TRUE(err.ok()) << c.method << ": " << err.message();
    EXPECT_EQ(body, c.want);
  }
}

TEST_F(TransportTest, HeadersFollowEachRequestOnAReusedHandle) {
  UlexHttpRequestor r;
  r.Init(insecure(1));
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const Lines first = {{"Content-Type", "application/json"}, {"Authorization", "Basic YTpi"}};
  const Lines second = {{"Content-Type", "application/json"}, {"Authorization", "Basic Yzpk"}};
  struct Case {
    Lines lines;
    std::string want;
  };
  for (const Case& c : {
           Case{first, "Content-Type: application/json\nAuthorization: Basic YTpi\n"},
           Case{first, "Content-Type: application/json\nAuthorization: Basic YTpi\n"},
           Case{second, "Content-Type: application/json\nAuthorization: Basic Yzpk\n"},
           Case{{}, ""},
           Case{first, "Content-Type: application/json\nAuthorization: Basic YTpi\n"},
       }) {
    auto [body, err] = send(r, HttpRequest{"GET", server_->url("/headers"), c.lines, {}});
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(body, c.want);
  }
}

TEST_F(TransportTest, StatusRule) {
  UlexHttpRequestor r;
  r.Init(insecure());
  EXPECT_EQ(send(r, request("POST", "/status/201", "{}")),
            std::make_pair(std::optional<std::string>("answer 100%"), absl::OkStatus()));
  EXPECT_EQ(send(r, request("GET", "/status/200")).second, absl::OkStatus());

  testing::internal::CaptureStderr();
  auto [putBody, putErr] = send(r, request("PUT", "/status/201", "{}"));
  auto [noContentBody, noContentErr] = send(r, request("GET", "/status/204"));
  auto [missingBody, missingErr] = send(r, request("GET", "/status/404"));
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(putBody.has_value());
  EXPECT_EQ(putErr.message(), "ULEX request error: 201('201 Created')\nContents:\nanswer 100%\n");
  EXPECT_FALSE(noContentBody.has_value());
  EXPECT_EQ(noContentErr.message(), "ULEX request error: 204('204 No Content')\nContents:\n\n");
  EXPECT_FALSE(missingBody.has_value());
  EXPECT_EQ(missingErr.message(),
            "ULEX request error: 404('404 Not Found')\nContents:\nanswer 100%\n");
  EXPECT_NE(log.find(std::string(missingErr.message())), std::string::npos) << log;
}

TEST_F(TransportTest, ExchangeFailuresKeepCurlsText) {
  TransportConfig limited = insecure();
  limited.HttpRequestTimeout = 1;
  UlexHttpRequestor r;
  r.Init(limited);
  auto [stalled, stallErr] = send(r, request("GET", "/stall"));
  server_->release();
  EXPECT_FALSE(stalled.has_value());
  EXPECT_NE(stallErr.message().find("timed out"), std::string::npos) << stallErr.message();
  EXPECT_TRUE(absl::IsDeadlineExceeded(stallErr)) << stallErr;

  auto [looped, loopErr] = send(r, request("GET", "/loop"));
  EXPECT_FALSE(looped.has_value());
  EXPECT_NE(loopErr.message().find("redirects"), std::string::npos) << loopErr.message();
  EXPECT_TRUE(absl::IsUnavailable(loopErr)) << loopErr;

  UlexHttpRequestor closed;
  closed.Init(insecure());
  auto [refused, refusedErr] =
      send(closed, HttpRequest{"GET", "https://127.0.0.1:1/echo", {}, std::nullopt});
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(refusedErr.ok());
}

TEST_F(TransportTest, RequestWithoutAnAnswerIsSentOnceOnAFreshOrReusedConnection) {
  // On a reused connection that closes without a byte of answer libcurl
  // would send the request again by itself on a new connection.
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{"GET", "{}"},
                        {"DELETE", std::nullopt},
                        {"POST", R"({"name":"x"})"},
                        {"POST", std::nullopt},
                        {"PUT", "{}"}};
  for (int pool : {1, -1}) {
    UlexHttpRequestor r;
    r.Init(insecure(pool));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + (c.body ? " with a body" : "") + ", pool " +
                   std::to_string(pool));
      // The connection the next request reuses (when the pool keeps one).
      ASSERT_TRUE(send(r, request("GET", "/echo")).second.ok());
      const int before = server_->vanished.load();
      auto [body, err] = send(r, request(c.method, "/vanish", c.body));
      EXPECT_EQ(server_->vanished.load() - before, 1);
      EXPECT_FALSE(body.has_value());
      EXPECT_TRUE(IsOutcomeUnknown(err)) << err.message();
    }
    // The handle goes on working.
    EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||");
  }
}

TEST_F(TransportTest, PathIsSentAsBuilt) {
  // A view named ".", ".." or "x/../y" ends up in references.
  UlexRequestBuilder b;
  b.Init(HostConfig{"127.0.0.1", "2.7", std::to_string(server_->port), "admin", "secret"});
  UlexHttpRequestor r;
  r.Init(insecure());
  for (const std::string ref : {"echo-target/x:10.0.0.0/24/.", "echo-target/x:10.0.0.0/24/..",
                                "echo-target/x:10.0.0.0/24/x/../y", "echo-target/./a"}) {
    auto [req, buildErr] = Split(b.BuildRequest(RequestDelete, nullptr, ref, QueryParams{}));
    ASSERT_TRUE(buildErr.ok()) << buildErr.message();
    auto [body, err] = send(r, *req);
    EXPECT_EQ(body, "/ulex/v2.7/" + ref) << err.message();
  }
}

TEST_F(TransportTest, CancelEndsTransfersInFlightAndSendsNothingAfterwards) {
  UlexHttpRequestor r;
  r.Init(insecure());
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CancelTransfers();
  });
  auto [hung, hungErr] = send(r, request("GET", "/hang"));
  canceller.join();
  const int connections = server_->connections.load();
  auto [later, laterErr] = send(r, request("POST", "/echo", "{}"));
  ResumeTransfersForTesting();
  EXPECT_FALSE(hung.has_value());
  EXPECT_EQ(hungErr.message(), "request cancelled: the plugin is stopping");
  EXPECT_TRUE(IsOutcomeUnknown(hungErr));
  EXPECT_FALSE(later.has_value());
  EXPECT_EQ(laterErr.message(), "request cancelled: the plugin is stopping");
  EXPECT_EQ(server_->connections.load(), connections);
  EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||");
}

TEST_F(TransportTest, TruncatedBodyReturnsWhatWasReadWithTheError) {
  UlexHttpRequestor r;
  r.Init(insecure());
  testing::internal::CaptureStderr();
  auto [body, err] = send(r, request("GET", "/truncated"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(body, "[{\"name\":");
  EXPECT_NE(log.find("Failed to read the answer body"), std::string::npos) << log;
}

TEST_F(TransportTest, CookiesAreKeptAndSentBackAcrossHandles) {
  // No reuse: every request runs on a fresh handle, so the cookie must come
  // from the shared store.
  UlexHttpRequestor r;
  r.Init(insecure(-1));
  EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||");
  EXPECT_TRUE(send(r, request("GET", "/setcookie")).second.ok());
  EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||sid=abc123");

  UlexHttpRequestor other;  // stores are per requestor
  other.Init(insecure());
  EXPECT_EQ(send(other, request("GET", "/echo")).first, "GET|HTTP/1.1||");
}

TEST_F(TransportTest, CookieForAPublicSuffixIsRefused) {
  ASSERT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_PSL, 0);
  UlexHttpRequestor r;
  r.Init(insecure());
  const std::string host = "appliance.example.co.uk";
  r.SetResolveForTesting({host + ":" + std::to_string(server_->port) + ":127.0.0.1"});
  auto at = [&](const std::string& path) {
    return HttpRequest{"GET", server_->url(path, host), {}, std::nullopt};
  };
  EXPECT_TRUE(send(r, at("/psl")).second.ok());
  EXPECT_EQ(send(r, at("/echo")).first, "GET|HTTP/1.1||site=2");
}

TEST_F(TransportTest, ProxyVariablesAreIgnored) {
  const char* bogus = "http://127.0.0.1:9";
  ScopedEnv a("https_proxy", bogus), b("HTTPS_PROXY", bogus), c("ALL_PROXY", bogus),
      d("all_proxy", bogus), e("http_proxy", bogus), f("NO_PROXY", nullptr), g("no_proxy", nullptr);
  UlexHttpRequestor r;
  r.Init(insecure());
  auto [body, err] = send(r, request("GET", "/echo"));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(body, "GET|HTTP/1.1||");
}

TEST_F(TransportTest, OneConnectionServesSequentialRequests) {
  struct Case {
    int pool, requests, wantConnections;
  };
  // The connection check of NewConnector is the first request.
  for (const Case& c : {Case{0, 200, 1}, Case{1, 200, 1}, Case{-1, 30, 31}}) {
    const int before = server_->connections.load();
    HostConfig host{"127.0.0.1", "2.7", std::to_string(server_->port), "admin", "secret"};
    auto [conn, err] =
        Split(NewConnector(host, insecure(c.pool), std::make_shared<UlexRequestBuilder>(),
                           std::make_shared<UlexHttpRequestor>()));
    ASSERT_TRUE(err.ok()) << err.message();
    for (int i = 0; i < c.requests; ++i) {
      ObjectList<UserProfile> out;
      ASSERT_TRUE((conn->GetObject(NewUserProfile(UserProfile{}), "", out)).ok());
      ASSERT_EQ(out.items.size(), 1u);
    }
    EXPECT_EQ(server_->connections.load() - before, c.wantConnections) << "pool " << c.pool;
  }
}

TEST_F(TransportTest, ConcurrentRequestsThroughOneRequestor) {
  UlexHttpRequestor r;
  r.Init(insecure(2));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto [got, err] = send(r, request("POST", "/echo", body));
        if (!err.ok() || got != "POST|HTTP/1.1|" + body + "|") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The benign case beside a lost answer: the appliance closed a kept-alive
// connection while it was idle, and the next request must not fail for it.
TEST(IdleConnectionClosedByTheAppliance, CreateAfterwardsIsSentOnceAndSucceeds) {
  ulexsim::Options o;
  o.user = "admin";
  o.password = "secret";
  o.keepAliveTimeoutMs = 100;
  o.certOut =
      (fs::temp_directory_path() / ("axclient-idle-" + std::to_string(::getpid()))).string();
  ulexsim::Server sim(o);
  ASSERT_FALSE(sim.Start());
  TransportConfig t;
  t.SslVerify = false;
  t.HttpPoolConnections = 10;
  HostConfig h{"127.0.0.1", "2.7", std::to_string(sim.Port()), "admin", "secret"};
  auto [conn, err] = Split(NewConnector(h, t, std::make_shared<UlexRequestBuilder>(),
                                        std::make_shared<UlexHttpRequestor>()));
  ASSERT_TRUE(err.ok()) << err.message();
  // Idle for longer than the simulator keeps the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  NetworkView view;
  view.Name = "idle";
  auto [ref, createErr] = Split(conn->CreateObject(NewNetworkView(view)));
  EXPECT_TRUE(createErr.ok()) << createErr.message();
  EXPECT_EQ(ref.rfind("networkview/", 0), 0u) << ref;

  auto [journal, journalErr] =
      send(*conn->Requestor, HttpRequest{"GET",
                                         sim.Url() + "/_sim/journal",
                                         {{"Authorization", "Basic YWRtaW46c2VjcmV0"}},
                                         std::nullopt});
  ASSERT_TRUE(journalErr.ok()) << journalErr.message();
  int posts = 0;
  for (size_t at = journal->find(R"("method":"POST")"); at != std::string::npos;
       at = journal->find(R"("method":"POST")", at + 1)) {
    ++posts;
  }
  EXPECT_EQ(posts, 1) << *journal;
  sim.Stop();
  fs::remove_all(o.certOut);
}

}  // namespace
}  // namespace axclient
