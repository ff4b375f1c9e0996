// The libcurl transport against a real local TLS server with a self-signed
// certificate made for the test (the simulator's server and generator).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "axclient/connector.h"
#include "common/mutex.h"
#include "simulator/https_server.h"
#include "simulator/server.h"
#include "simulator/tls.h"
#include "support/bad_inputs.h"
#include "support/outcome.h"
#include "support/status_macros.h"

namespace axclient {

using testing_support::Split;
namespace {

namespace fs = std::filesystem;

// One exchange as the connector takes it: the body (none without a usable
// answer) and the error, a refused status included.
std::pair<std::optional<std::string>, absl::Status> send(const HttpRequestor& r,
                                                         const HttpRequest& req) {
  // An empty method is judged as GET, because whether a status counts as success depends on the
  // method: the status test below accepts 201 for POST and refuses it for PUT.
  Answer a = TakeResponse(r.SendRequest(req), req.method.empty() ? "GET" : req.method);
  return {std::move(a.body), std::move(a.status)};
}

// The simulator's HTTPS server and certificate with handlers of this test's own. Reads carry
// a body ("{}"), which the server reads for every method, GET included.
class TlsServer {
 public:
  // Failure is reported only through port: each early return leaves it at -1, so valid() is false
  // and the suite's setup stops there. Binding to port 0 lets the system pick a free port, which
  // is why port is read back from the server at the end.
  explicit TlsServer(const fs::path& dir) {
    if (!ulexsim::WriteSelfSignedCertificate(dir.string()).ok()) return;
    auto ctx = ulexsim::MakeServerContext((dir / "cert.pem").string(), (dir / "key.pem").string());
    if (!ctx.ok()) return;
    ulexsim::HttpsServer::Options options;
    options.threads = 4;
    // The handler captures this, so the object must stay in place and outlive the request
    // handling; the destructor stops the server for that reason.
    http_ = std::make_unique<ulexsim::HttpsServer>(
        std::move(*ctx), options,
        [this](const ulexsim::HttpRequest& req, ulexsim::HttpResponse& res) { handle(req, res); });
    if (!http_->Bind("127.0.0.1", 0).ok()) return;
    http_->Start();
    port = http_->Port();
  }

  // Sets both flags before Stop, so that a handler still waiting in /hang or /stall wakes up
  // instead of sitting out its ten seconds. Stop has to be called here: members are destroyed in
  // reverse order, so mu_ and the flags the handlers use would be gone before http_.
  ~TlsServer() {
    {
      // The lock lives in its own block because release() takes mu_ itself.
      common::MutexLock l(&mu_);
      stopping_ = true;
    }
    release();
    if (http_) http_->Stop();
  }

  bool valid() const { return port > 0; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
  // Lets /stall answer. Nothing sets released_ back to false, so from the first call on, /stall
  // answers at once for as long as this server lives.
  void release() {
    common::MutexLock l(&mu_);
    released_ = true;
  }
  // Blocks until a request to /hang has arrived and waits for its answer.
  void awaitHanging() {
    common::MutexLock l(&mu_);
    auto arrived = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return hanging_ > 0; };
    // The result of the wait is dropped: after ten seconds the caller goes on even if no request
    // came. hanging_ is never counted down, so once a request to /hang has arrived, later calls
    // return immediately.
    mu_.AwaitWithTimeout(common::Condition(&arrived), absl::Seconds(10));
  }
  // Accepted TCP connections.
  int connections() const { return static_cast<int>(http_->Connections()); }

  // Stays -1 until the server is bound and started; valid() tests for a positive value.
  int port = -1;
  std::atomic<int> vanished{0};  // requests to /vanish received

 private:
  // A header that is absent and one that is empty both give "", so the cookie field of /echo is
  // simply blank when no cookie was sent.
  static std::string header(const ulexsim::HttpRequest& req, const char* name) {
    const std::string* v = req.Header(name);
    return v ? *v : "";
  }

  void handle(const ulexsim::HttpRequest& req, ulexsim::HttpResponse& res) {
    const std::string& path = req.path;
    res.contentType = "text/plain";
    if (path == "/echo") {
      // Four fields joined by bars: method, version, body, cookie. A GET without a body but with a
      // stored cookie reads "GET|HTTP/1.1||sid=abc123"; the tests compare this whole string.
      res.body = req.method + "|" + req.version + "|" + req.body + "|" + header(req, "Cookie");
    } else if (path == "/headers") {
      for (const auto& [name, value] : req.headers) {
        // Host holds the port chosen at run time and Accept is added by libcurl on its own.
        // Without these two, a request that names no headers must give an empty answer.
        if (name != "Host" && name != "Accept") res.body += name + ": " + value + "\n";
      }
    } else if (path == "/ulex/v2.7/userprofile") {
      // Serves the connector's connection check and the GetObject calls in the connection-count
      // test, which expect exactly one item. The 2.7 in the path must match the version in their
      // HostConfig.
      res.body = R"([{"_ref":"userprofile/x:admin","name":"admin"}])";
    } else if (path.starts_with("/status/")) {
      // "/status/" is eight characters long, so "/status/404" leaves "404". std::stoi throws on
      // anything that does not start with a number, so tests must put digits there.
      res.status = std::stoi(path.substr(8));
      // HTTP allows no body with a 204, so the error text expected for it has nothing under
      // "Contents:".
      if (res.status != 204) res.body = "answer 100%";
    } else if (path == "/setcookie") {
      res.headers = {{"Set-Cookie", "sid=abc123; Path=/; Secure; HttpOnly"}};
      res.body = "\"ok\"";
    } else if (path == "/psl") {
      // co.uk is a public suffix, under which unrelated owners register names, while example.co.uk
      // belongs to one owner. A client that knows the suffix list keeps only the second cookie.
      res.headers = {{"Set-Cookie", "suffix=1; Domain=co.uk; Path=/"},
                     {"Set-Cookie", "site=2; Domain=example.co.uk; Path=/"}};
      res.body = "\"ok\"";
    } else if (path == "/loop") {
      res.status = 302;
      // The redirect points back to itself, so a client that follows it ends only at its own
      // redirect limit.
      res.headers = {{"Location", "/loop"}};
    } else if (path == "/stall") {
      common::MutexLock l(&mu_);
      // Holds the answer until release(), or for ten seconds at the longest, so that a client with
      // a shorter limit times out first.
      mu_.AwaitWithTimeout(common::Condition(&released_), absl::Seconds(10));
      res.body = "late";
    } else if (path == "/vanish") {
      // Counted on arrival, before the connection is dropped, so a silent second sending shows up
      // as a difference of 2 instead of 1.
      ++vanished;
      res.noAnswer = true;
    } else if (path == "/hang") {
      common::MutexLock l(&mu_);
      ++hanging_;
      // Waits on stopping_ and not on released_, since an earlier test may already have called
      // release() and the request would then not hang. The wait gives up mu_, which lets
      // awaitHanging() see the new count.
      mu_.AwaitWithTimeout(common::Condition(&stopping_), absl::Seconds(10));
      res.body = "late";
    } else if (path.find("/echo-target") != std::string::npos) {
      // Returns the target as it came over the wire. The match is on a part of the path because
      // built references arrive with "/ulex/v2.7/" in front.
      res.body = req.target;
    } else if (path == "/truncated") {
      // Announces more bytes than are sent, then closes.
      res.body = "[{\"name\":" + std::string(100, ' ');
      // Nine bytes are exactly [{"name": and none of the hundred spaces, which is the partial body
      // the truncation test expects.
      res.partialBytes = 9;
    } else {
      res.status = 404;
    }
  }

  std::unique_ptr<ulexsim::HttpsServer> http_;
  common::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool released_ ABSL_GUARDED_BY(mu_) = false;
  int hanging_ ABSL_GUARDED_BY(mu_) = 0;  // requests to /hang received
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied into a string first, because the
  // pointer from getenv may not survive the change.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // An empty old_ means the variable did not exist, which is different from existing with an empty
  // value, so it is removed again rather than set to "".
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

// One directory and one server serve the whole suite. Connection counts, vanished and the flags
// therefore carry over from test to test, and tests must compare counts before and after instead
// of expecting absolute values.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // certificate files.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("axclient-transport-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the test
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
  // Verification is off because the certificate is self-signed. As the connection-count test
  // shows, a pool of 0 or 1 reuses the connection between sequential requests, and -1 opens a new
  // one for each.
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
  // The last step of this test shows that the variable is honoured, so a value inherited from the
  // caller's environment could change what the default configuration accepts.
  ScopedEnv noCertFile("SSL_CERT_FILE", nullptr);
  const HttpRequest req = request("GET", "/echo");

  UlexHttpRequestor strict;
  strict.Init(TransportConfig{});
  auto [body, err] = send(strict, req);
  EXPECT_FALSE(body.has_value());
  EXPECT_NE(err.message().find("SSL certificate problem"), std::string::npos) << err.message();
  // A failed handshake is no answer from the server, so the text must not look like a refused
  // status, which starts with these words.
  EXPECT_EQ(err.message().find("ULEX request error"), std::string::npos);

  UlexHttpRequestor off;
  off.Init(insecure());
  EXPECT_TRUE(send(off, req).second.ok());

  TransportConfig pinned;
  // A self-signed certificate is its own issuer, so giving it as the CA file is enough for
  // verification to succeed.
  pinned.certPool = certFile();
  UlexHttpRequestor withPool;
  withPool.Init(pinned);
  auto [pinnedBody, pinnedErr] = send(withPool, req);
  EXPECT_TRUE(pinnedErr.ok()) << pinnedErr.message();
  EXPECT_EQ(pinnedBody, "GET|HTTP/1.1||");

  // Set before Init so the new requestor can pick it up. Scoped objects unwind in reverse, so this
  // one restores the unset state before noCertFile restores the caller's value.
  ScopedEnv certFileEnv("SSL_CERT_FILE", certFile().c_str());
  UlexHttpRequestor fromEnv;
  fromEnv.Init(TransportConfig{});
  EXPECT_TRUE(send(fromEnv, req).second.ok());
}

TEST_F(TransportTest, UnusableCaFileNamesItsReason) {
  ScopedEnv noCertFile("SSL_CERT_FILE", nullptr);
  const fs::path unreadable = *dir_ / "unreadable.pem";
  fs::copy_file(certFile(), unreadable, fs::copy_options::overwrite_existing);
  fs::permissions(unreadable, fs::perms::none);
  const fs::path garbage = *dir_ / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string file, reason;
    bool skipAsRoot;  // root reads any file
  };
  const std::vector<Case> cases = {
      {(*dir_ / "missing.pem").string(), "not found", false},
      {unreadable.string(), "permission denied", true},
      {dir_->string(), "a directory, not a file", false},
      {garbage.string(), "it holds no certificate that can be read", false},
      // Checked before OpenSSL sees them: it would block on the FIFO and
      // read the device or the 2 GB file without end.
      {(*dir_ / "fifo.pem").string(), "not a regular file", false},
      {(*dir_ / "zero.pem").string(), "not a regular file", false},
      {(*dir_ / "huge.pem").string(), "larger than 16 MiB", false},
  };
  using testing_support::BadInput;
  // The files are made by position: rows 4, 5 and 6 are the FIFO, the device and the huge file. A
  // row inserted before them shifts these indexes.
  ASSERT_TRUE(testing_support::MakeBadInput(BadInput::kFifo, cases[4].file));
  ASSERT_TRUE(testing_support::MakeBadInput(BadInput::kDevZero, cases[5].file));
  ASSERT_TRUE(testing_support::MakeBadInput(BadInput::kHuge, cases[6].file));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.skipAsRoot && ::geteuid() == 0) continue;
    TransportConfig t;
    t.certPool = c.file;
    UlexHttpRequestor r;
    r.Init(t);
    // Init gives the test nothing to check; the unusable file shows up as the error of the
    // request, with the path and the reason in parentheses.
    auto [body, err] = send(r, request("GET", "/echo"));
    EXPECT_FALSE(body.has_value());
    EXPECT_TRUE(absl::IsUnavailable(err)) << err;
    EXPECT_NE(err.message().find(c.file), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("(" + c.reason + ")"), std::string::npos) << err.message();
  }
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
  // Forwards and backwards on the one pooled handle: whatever the last
  // request left set on it, every change of method and body must take effect.
  std::vector<Case> both = cases;
  // Going forwards, the second POST must drop the body of the first; going backwards, it must gain
  // one. Where the halves meet, the GET without a body is sent twice in a row.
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
  // The order matters: the same lines twice, then changed credentials, then no lines at all, then
  // the first lines again. A line left over from the previous request would appear in the echoed
  // answer.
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

// Grows a header list as libcurl does, except on the call numbered
// failingAppend, which runs out of memory.
int appendCalls = 0;
// Zero means that no append fails, because appendCalls is raised before the comparison and so is
// at least 1.
int failingAppend = 0;
// A plain function with its state in globals, since it is handed over as a function pointer. On
// failure it returns null and leaves the list untouched, as curl_slist_append does, so the caller
// still owns the list it passed in.
curl_slist* appendFailingOnce(curl_slist* list, const char* line) {
  return ++appendCalls == failingAppend ? nullptr : curl_slist_append(list, line);
}

TEST_F(TransportTest, HeadersThatCannotBeBuiltFailTheRequestAndNothingIsSent) {
  UlexHttpRequestor r;
  r.Init(insecure(1));
  r.SetSlistAppendForTesting(&appendFailingOnce);
  const HttpRequest req{"GET",
                        server_->url("/headers"),
                        {{"Content-Type", "application/json"}, {"Authorization", "Basic YTpi"}},
                        std::nullopt};
  // The first line, the Authorization, and the transport's own "Expect:".
  for (int failing : {1, 2, 3}) {
    SCOPED_TRACE("append " + std::to_string(failing) + " fails");
    appendCalls = 0;
    failingAppend = failing;
    // No request of this requestor has succeeded yet, so there is no open connection to reuse.
    // Anything sent would have to open one and raise the count.
    const int connections = server_->connections();
    auto [body, err] = send(r, req);
    EXPECT_FALSE(body.has_value());
    EXPECT_TRUE(absl::IsResourceExhausted(err)) << err;
    EXPECT_EQ(err.message(), "cannot build the request's headers: out of memory");
    // Nothing left the process, so the caller can know that the request had no effect.
    EXPECT_FALSE(IsOutcomeUnknown(err));
    EXPECT_EQ(server_->connections(), connections);
  }
  // The handle those requests left behind goes on working.
  failingAppend = 0;
  EXPECT_EQ(send(r, req).first, "Content-Type: application/json\nAuthorization: Basic YTpi\n");
}

TEST_F(TransportTest, StatusRule) {
  UlexHttpRequestor r;
  r.Init(insecure());
  EXPECT_EQ(send(r, request("POST", "/status/201", "{}")),
            std::make_pair(std::optional<std::string>("answer 100%"), absl::OkStatus()));
  EXPECT_EQ(send(r, request("GET", "/status/200")).second, absl::OkStatus());

  // A refused status is also logged to stderr, so the output is captured around these three
  // requests and searched for the 404 message afterwards.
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
  // Must stay well below the ten seconds that /stall holds its answer, or the request would
  // succeed with "late".
  limited.HttpRequestTimeout = 1;
  UlexHttpRequestor r;
  r.Init(limited);
  auto [stalled, stallErr] = send(r, request("GET", "/stall"));
  // Frees the handler that is still waiting in /stall after the client has given up.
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
  // Nothing is expected to listen on port 1, so the connection is refused. Only the failure is
  // checked, not its text.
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
  // Pool 1 covers the reused connection, pool -1 the fresh one.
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
      // The server received the request and may have acted on it, so the error must not claim that
      // nothing happened.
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
  // Cancels only once the server holds the request, so the test meets a transfer in flight and not
  // one that has yet to start.
  std::thread canceller([] {
    server_->awaitHanging();
    CancelTransfers();
  });
  auto [hung, hungErr] = send(r, request("GET", "/hang"));
  canceller.join();
  const int connections = server_->connections();
  auto [later, laterErr] = send(r, request("POST", "/echo", "{}"));
  // The cancellation names no requestor and stays in force until it is lifted. Without this call
  // the final request here would be refused as well.
  ResumeTransfersForTesting();
  EXPECT_FALSE(hung.has_value());
  EXPECT_EQ(hungErr.message(), "request cancelled: the plugin is stopping");
  EXPECT_TRUE(IsOutcomeUnknown(hungErr));
  EXPECT_FALSE(later.has_value());
  EXPECT_EQ(laterErr.message(), "request cancelled: the plugin is stopping");
  EXPECT_EQ(server_->connections(), connections);
  EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||");
}

TEST_F(TransportTest, TruncatedBodyReturnsWhatWasReadWithTheError) {
  UlexHttpRequestor r;
  r.Init(insecure());
  testing::internal::CaptureStderr();
  auto [body, err] = send(r, request("GET", "/truncated"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.ok());
  // Unlike a refused status, a broken transfer returns a body together with the error, so a
  // present body alone does not mean success.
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
  // Only the name and value come back; Path, Secure and HttpOnly stay with the client as rules for
  // when to send the cookie.
  EXPECT_EQ(send(r, request("GET", "/echo")).first, "GET|HTTP/1.1||sid=abc123");

  UlexHttpRequestor other;  // stores are per requestor
  other.Init(insecure());
  EXPECT_EQ(send(other, request("GET", "/echo")).first, "GET|HTTP/1.1||");
}

TEST_F(TransportTest, CookieForAPublicSuffixIsRefused) {
  // Without suffix-list support libcurl cannot tell co.uk from an ordinary domain, and the
  // expectation below would not hold.
  ASSERT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_PSL, 0);
  UlexHttpRequestor r;
  r.Init(insecure());
  const std::string host = "appliance.example.co.uk";
  // Maps the invented name to the local server in the form host:port:address. A real host name is
  // needed because an IP address has no parent domain for a cookie, and the certificate need not
  // match it with verification off.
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
    // With reuse, the check and 200 reads share one connection. With -1 each request opens its
    // own: 1 check plus 30 reads make 31.
    int pool, requests, wantConnections;
  };
  // The connection check of NewConnector is the first request.
  for (const Case& c : {Case{0, 200, 1}, Case{1, 200, 1}, Case{-1, 30, 31}}) {
    const int before = server_->connections();
    HostConfig host{"127.0.0.1", "2.7", std::to_string(server_->port), "admin", "secret"};
    auto [conn, err] = NewConnector(host, insecure(c.pool), std::make_shared<UlexRequestBuilder>(),
                                    std::make_shared<UlexHttpRequestor>());
    ASSERT_TRUE(err.ok()) << err.message();
    for (int i = 0; i < c.requests; ++i) {
      ObjectList<UserProfile> out;
      ASSERT_OK((conn->GetObject(NewUserProfile(UserProfile{}), "", out)));
      ASSERT_EQ(out.items.size(), 1u);
    }
    EXPECT_EQ(server_->connections() - before, c.wantConnections) << "pool " << c.pool;
  }
}

TEST_F(TransportTest, ConcurrentRequestsThroughOneRequestor) {
  UlexHttpRequestor r;
  // Sixteen threads share a pool of 2, so far more requests run at once than the pool keeps.
  r.Init(insecure(2));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each body is unique, such as "3-17", so an answer that reaches the wrong thread counts
        // as a failure.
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
  // Short, so the connection left by NewConnector's check is closed soon after it falls idle.
  o.keepAliveTimeoutMs = 100;
  o.certOut =
      (fs::temp_directory_path() / ("axclient-idle-" + std::to_string(::getpid()))).string();
  ulexsim::Server sim(o);
  ASSERT_OK(sim.Start());
  TransportConfig t;
  t.SslVerify = false;
  t.HttpPoolConnections = 10;
  HostConfig h{"127.0.0.1", "2.7", std::to_string(sim.Port()), "admin", "secret"};
  auto [conn, err] = NewConnector(h, t, std::make_shared<UlexRequestBuilder>(),
                                  std::make_shared<UlexHttpRequestor>());
  ASSERT_TRUE(err.ok()) << err.message();
  // Idle until the simulator has closed the connection.
  ASSERT_TRUE(sim.AwaitNoOpenConnections(absl::Seconds(10)));
  NetworkView view;
  view.Name = "idle";
  auto [ref, createErr] = Split(conn->CreateObject(NewNetworkView(view)));
  EXPECT_TRUE(createErr.ok()) << createErr.message();
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(ref.rfind("networkview/", 0), 0u) << ref;

  auto [journal, journalErr] =
      send(conn->Requestor(), HttpRequest{"GET",
                                          sim.Url() + "/_sim/journal",
                                          {{"Authorization", "Basic YWRtaW46c2VjcmV0"}},
                                          std::nullopt});
  ASSERT_TRUE(journalErr.ok()) << journalErr.message();
  int posts = 0;
  // Counts the POST entries in the journal text. A create that was sent twice would give 2, even
  // if the caller had seen only one success.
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
