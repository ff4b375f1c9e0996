/*
 * Turns HTTP requests into store operations and adds what tests need around them: sessions,
 * injected faults, a journal and counters. HttpsServer calls handle on several worker threads at
 * once; handle sends /_sim paths to hooks and takes the others through admit, serve and record. A
 * delay fault splits that path, and serve and record then run later from the response's resume
 * callback. Journal, faults and sessions each have their own mutex, while the store does its own
 * locking. Start loads the seed and the certificate before it binds, so the first request already
 * finds both in place.
 */
#include "simulator/server.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/escaping.h"
#include "common/mutex.h"
#include "common/read_file.h"
#include "simulator/https_server.h"
#include "simulator/tls.h"

namespace ulexsim {

using json = nlohmann::json;

namespace {

constexpr const char* kCookieName = "ulexsession";
// Clients that never send the cookie back get a new one on every answer; the oldest sessions
// are forgotten beyond this many.
constexpr size_t kMaxSessions = 10000;
constexpr const char* kAuthFailed = R"({"Error":"UlexProtoError: Authorization failed"})";
// Stands in for a real answer when a fault cuts one short.
constexpr const char* kSampleBody =
    R"([{"_ref":"network/c2ltdWxhdGVk:10.0.0.0/24/default","network":"10.0.0.0/24",)"
    R"("network_view":"default"}])";

// JSON text that never throws: invalid UTF-8 from the wire is replaced.
std::string toText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns -1 for anything but a hex digit, which decodeComponent tests before it combines two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding; `plusIsBlank` for values (form style), not for names, so that
// "_return_fields+" keeps its plus.
std::string decodeComponent(std::string_view s, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a "%" with two hex digits after it is an escape: "%41" becomes 4 * 16 + 1 = 65, "A". A
    // broken one such as "%4" at the end or "%zz" is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped %26 or %3D stays inside its value. Order
// and duplicates are kept, empty parts are skipped, and a name without "=" gets an empty value:
// "a=1&&b" gives (a, 1) and (b, "").
Params parseQuery(std::string_view q) {
  Params out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(decodeComponent(name, false), decodeComponent(value, true));
  }
  return out;
}

// Brings a text of any length to 32 bytes, which lets authorized compare two credentials without
// looking at their lengths.
std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string& s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Writes 16 random bytes as 32 hex digits, high half first: the byte 0x3f gives "3f". The result
// is empty if the generator fails.
std::string randomToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// The value of the session cookie in a Cookie header, or empty.
std::string sessionCookie(const std::string* header) {
  // A missing header, a missing cookie and a cookie with an empty value all give the same empty
  // result.
  if (!header) return {};
  std::string_view s = *header;
  const std::string prefix = std::string(kCookieName) + "=";
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The prefix includes "=", so a cookie whose name merely starts the same way does not match.
    // The first match wins.
    if (part.substr(0, prefix.size()) == prefix) return std::string(part.substr(prefix.size()));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return {};
}

// One rule posted to /_sim/faults. The list entry holds the live `remaining` and `hits`; requests
// work on a copy that takeFault hands out, so they need no lock while they apply it.
struct Fault {
  uint64_t id = 0;
  std::string method;
  std::string pattern;
  std::regex re;
  int64_t remaining = 1;  // -1: without end
  std::string action;
  int status = 500;
  std::string body;
  int delayMs = 1000;
  double probability = 1.0;  // chance that a matching request gets the fault
  uint64_t hits = 0;         // requests that got it
};

// Nesting depth of a JSON text (brackets outside strings). Deep documents are refused before
// parsing, since writing them back out recurses once per level.
size_t nestingDepth(std::string_view text) {
  // Only counts, without checking that brackets pair up: a closing bracket too many is ignored,
  // and the JSON parser judges the text afterwards. The text [{"a":"]"}] gives 2, because the
  // bracket inside the string does not count.
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
// A body exactly 64 levels deep still passes in route; 65 is refused.
constexpr size_t kMaxDepth = 64;

// A JSON string is used as its bare text, without quotes, which allows a fault body that is not
// JSON. Any other value is written out as JSON.
std::string bodyText(const json& v) { return v.is_string() ? v.get<std::string>() : toText(v); }

// Runs a handler step; an exception becomes a 500 answer.
template <class Step>
void guarded(HttpResponse& res, Step step) {
  // The response is replaced as a whole on an exception, so headers, a resume callback or a cut
  // set before the throw do not leak into the 500 answer.
  try {
    step();
  } catch (const std::exception& e) {
    res = HttpResponse();
    res.status = 500;
    res.body = toText(json{{"Error", std::string("UlexProtoError: internal error: ") + e.what()}});
  }
}

// The steady clock never jumps back, so differences between journal times are reliable, but the
// values are not times of day.
int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class Server::Impl {
 public:
  // options_ is declared before store_ and so is initialized first; that order is what lets store_
  // read options_.user after `o` was moved from. The expected credentials are hashed in the form a
  // client sends them, Base64 of "user:password".
  explicit Impl(Options o) : options_(std::move(o)), store_(options_.user) {
    expectedAuth_ = digest(absl::Base64Escape(options_.user + ":" + options_.password));
  }

  absl::Status Start();
  void Stop() {
    if (http_) http_->Stop();
  }

  Options options_;
  Store store_;
  std::string certPath_;
  // Null until Start has a TLS context. The mutexes and lists below are destroyed before this
  // member, so the threads must already be joined by then; Server's destructor sees to that by
  // calling Stop.
  std::unique_ptr<HttpsServer> http_;

  bool awaitFaultsUsedUp(absl::Duration timeout) {
    // The condition is evaluated with faultMu_ held. It is true at once when no fault was ever
    // added, and also after DELETE /_sim/faults empties the list.
    common::MutexLock lock(&faultMu_);
    auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(faultMu_) { return faults_.empty(); };
    return faultMu_.AwaitWithTimeout(common::Condition(&none), timeout);
  }

 private:
  void handle(const HttpRequest& req, HttpResponse& res);
  // Authentication and the choice of a fault; false when the request is refused (the answer
  // is in `res`). `session` is the valid session cookie brought, or empty.
  bool admit(const HttpRequest& req, HttpResponse& res, json& entry, std::string& session,
             std::optional<Fault>& fault);
  void serve(const HttpRequest& req, HttpResponse& res, const std::string& session,
             const std::optional<Fault>& fault);
  void record(json& entry, const HttpResponse& res);
  void hooks(const HttpRequest& req, HttpResponse& res);
  bool authorized(const HttpRequest& req) const;
  void route(const HttpRequest& req, HttpResponse& res, const std::string& session);
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);
  bool applyFault(const Fault& f, HttpResponse& res);
  void addFault(const HttpRequest& req, HttpResponse& res);
  json journalEntry(const HttpRequest& req) const;
  absl::Status prepareCertificate(std::string& certFile, std::string& keyFile);

  // Written in the constructor and only read afterwards, so the handlers share it without a lock.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> expectedAuth_{};
  // Counted in admit: refused requests are included, calls to the /_sim hooks are not.
  std::atomic<uint64_t> requests_{0};
  common::Mutex journalMu_;
  std::deque<json> journal_ ABSL_GUARDED_BY(journalMu_);
  common::Mutex faultMu_;
  std::vector<Fault> faults_ ABSL_GUARDED_BY(faultMu_);
  uint64_t nextFaultId_ ABSL_GUARDED_BY(faultMu_) = 1;
  // Drawing a number changes the generator's state, so it shares the lock of the faults it decides
  // on.
  std::mt19937_64 faultDice_ ABSL_GUARDED_BY(faultMu_){std::random_device{}()};
  common::Mutex sessionMu_;
  // The set answers whether a token is valid; the deque beside it knows which one to forget first.
  std::unordered_set<std::string> sessions_ ABSL_GUARDED_BY(sessionMu_);
  // Oldest first, for the bound below.
  std::deque<std::string> sessionOrder_ ABSL_GUARDED_BY(sessionMu_);
};

// ---- start ----

absl::Status Server::Impl::prepareCertificate(std::string& certFile, std::string& keyFile) {
  // Giving either file selects the caller's certificate, and then both are required; falling back
  // to a generated one would hide a forgotten option.
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    if (options_.tlsCert.empty() || options_.tlsKey.empty()) {
      return absl::InvalidArgumentError("--tls-cert and --tls-key must be given together");
    }
    certFile = options_.tlsCert;
    keyFile = options_.tlsKey;
  } else {
    // A directory named by the caller is created with access for its owner only, or used as it is
    // when it already exists. Its parent must exist, since mkdir makes one level.
    std::string dir = options_.certOut;
    if (dir.empty()) {
      // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
      // literal.
      char tmpl[] = "/tmp/ulex-sim-XXXXXX";
      if (!::mkdtemp(tmpl)) {
        return absl::Status(absl::ErrnoToStatusCode(errno), "cannot create a temporary directory");
      }
      dir = tmpl;
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return absl::Status(absl::ErrnoToStatusCode(errno), "cannot create the directory " + dir);
    }
    if (absl::Status err = WriteSelfSignedCertificate(dir); !err.ok()) return err;
    certFile = dir + "/cert.pem";
    keyFile = dir + "/key.pem";
  }
  // An absolute path stays valid for readers with another working directory. realpath also fails
  // on a missing file, so a wrong --tls-cert is reported here, before the TLS context is made.
  char abs[PATH_MAX];
  if (!::realpath(certFile.c_str(), abs))
    return absl::Status(absl::ErrnoToStatusCode(errno), "cannot find the certificate " + certFile);
  certPath_ = abs;
  return absl::OkStatus();
}

// Every step that can fail comes before http_->Start(), so an error return leaves no serving
// threads behind.
absl::Status Server::Impl::Start() {
  // Writing to a peer that has gone must fail the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!options_.seedFile.empty()) {
    // A seed holds test objects: far below this.
    constexpr uint64_t kMaxSeedBytes = uint64_t{256} << 20;
    absl::StatusOr<std::string> text = common::ReadRegularFile(options_.seedFile, kMaxSeedBytes);
    if (!text.ok()) {
      return absl::Status(text.status().code(), "cannot read the seed file " + options_.seedFile +
                                                    ": " + std::string(text.status().message()));
    }
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    json seed = json::parse(*text, nullptr, false);
    if (seed.is_discarded())
      return absl::InvalidArgumentError("the seed file " + options_.seedFile + " is not JSON");
    if (absl::Status err = store_.LoadSeed(seed); !err.ok()) {
      return absl::Status(err.code(), "cannot load the seed file " + options_.seedFile + ": " +
                                          std::string(err.message()));
    }
  }
  std::string certFile, keyFile;
  if (absl::Status err = prepareCertificate(certFile, keyFile); !err.ok()) return err;
  absl::StatusOr<SslCtxPtr> ctx = MakeServerContext(certFile, keyFile);
  if (!ctx.ok()) return ctx.status();
  // The request limit per connection and the I/O timeout keep the defaults of
  // HttpsServer::Options.
  HttpsServer::Options ho;
  ho.threads = options_.threads;
  ho.keepAliveTimeoutMs = options_.keepAliveTimeoutMs;
  // The handler holds a bare `this`, so this Impl must outlive the server's threads.
  http_ = std::make_unique<HttpsServer>(
      std::move(*ctx), ho, [this](const HttpRequest& q, HttpResponse& r) { handle(q, r); });
  if (absl::Status err = http_->Bind(options_.host, options_.port); !err.ok()) return err;
  http_->Start();
  return absl::OkStatus();
}

// ---- requests ----

bool Server::Impl::authorized(const HttpRequest& req) const {
  // A missing header or another scheme leaves `given` empty, and the digest is computed and
  // compared all the same. The scheme name is matched without regard to case; the six characters
  // are "Basic" and its blank.
  const std::string* h = req.Header("Authorization");
  std::string given;
  if (h && h->size() > 6 && strncasecmp(h->c_str(), "Basic ", 6) == 0) given = h->substr(6);
  // Digests of equal length, compared in constant time, so timing tells nothing.
  auto d = digest(given);
  return CRYPTO_memcmp(d.data(), expectedAuth_.data(), d.size()) == 0 && h != nullptr;
}

// Paths under /_sim bypass the request counter, sessions, faults and journal, so a test can
// inspect the server without changing what it measures.
void Server::Impl::handle(const HttpRequest& req, HttpResponse& res) {
  guarded(res, [&] {
    if (req.path == "/_sim" || req.path.rfind("/_sim/", 0) == 0) return hooks(req, res);
    json entry = journalEntry(req);
    // Taken before the fault is chosen, so the wait of a delay fault lies between start_us and
    // end_us.
    entry["start_us"] = monotonicMicros();
    std::string session;
    std::optional<Fault> fault;
    // A refused request is journaled too, with its 401.
    if (!admit(req, res, entry, session, fault)) return record(entry, res);
    if (fault && fault->action == "delay") {
      // The server waits without holding a worker thread, then the request is served.
      res.deferMs = fault->delayMs;
      // The callback runs after this handler has returned, so it owns copies of the request and
      // session and takes over the entry and fault. It must be mutable because record moves the
      // entry out. Its own guarded call is needed, as the outer one has ended by then.
      res.resume = [this, req, entry = std::move(entry), session,
                    fault = std::move(fault)](HttpResponse& later) mutable {
        guarded(later, [&] {
          serve(req, later, session, fault);
          record(entry, later);
        });
      };
      return;
    }
    serve(req, res, session, fault);
    record(entry, res);
  });
}

// Completes the entry and moves it into the journal, so the caller must not use it afterwards.
// Entries stand in the order in which requests finished, not arrived. For the faults that cut or
// drop an answer, the body kept here is the one prepared, not what reached the client.
void Server::Impl::record(json& entry, const HttpResponse& res) {
  entry["status"] = res.status;
  // The answer and the times let a benchmark replay the requests with the same
  // order, concurrency and references.
  entry["end_us"] = monotonicMicros();
  // Kept answers are capped: 10,000 error pages of megabytes each would hold
  // gigabytes and make every read of the journal slow.
  constexpr size_t kKeptAnswerBytes = 64 * 1024;
  // The limit is 65536 bytes; answer_bytes appears only on a shortened entry and gives the full
  // length. The cut may split a UTF-8 character, which toText replaces when the journal is read.
  if (res.body.size() > kKeptAnswerBytes) {
    entry["answer"] = res.body.substr(0, kKeptAnswerBytes);
    entry["answer_bytes"] = res.body.size();
  } else {
    entry["answer"] = res.body;
  }
  common::MutexLock lock(&journalMu_);
  // Appending first and trimming after keeps the newest entries; a limit of 0 keeps none.
  journal_.push_back(std::move(entry));
  while (journal_.size() > options_.journalLimit) journal_.pop_front();
}

// Builds the entry with status 0, which record overwrites. The credentials and the session token
// are masked because GET /_sim/journal returns these headers.
json Server::Impl::journalEntry(const HttpRequest& req) const {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string value = v;
    if (strcasecmp(k.c_str(), "Authorization") == 0) {
      value = "REDACTED";
    } else if (strcasecmp(k.c_str(), "Cookie") == 0) {
      std::string token = sessionCookie(&v);
      if (!token.empty()) {
        // The search cannot fail, since the token was cut from this same text behind the same
        // prefix. Only the token is replaced: "a=1; ulexsession=ab12" becomes "a=1;
        // ulexsession=REDACTED".
        size_t at = value.find(std::string(kCookieName) + "=" + token);
        value.replace(at + std::strlen(kCookieName) + 1, token.size(), "REDACTED");
      }
    }
    // Repeated headers are joined with ", " in arrival order. Names are compared exactly here, so
    // "X-A" and "x-a" remain two members.
    if (headers.contains(k)) {
      headers[k] = headers[k].get<std::string>() + ", " + value;
    } else {
      headers[k] = value;
    }
  }
  return json{{"method", req.method}, {"path", req.path},   {"query", req.query},
              {"target", req.target}, {"headers", headers}, {"body", req.body},
              {"status", 0}};
}

// A valid session does not stand in for credentials: the Authorization header is checked on every
// request, and the cookie only decides whether serve issues a new one.
bool Server::Impl::admit(const HttpRequest& req, HttpResponse& res, json& entry,
                         std::string& session, std::optional<Fault>& fault) {
  requests_.fetch_add(1);
  session = sessionCookie(req.Header("Cookie"));
  bool validSession = false;
  if (!session.empty()) {
    common::MutexLock lock(&sessionMu_);
    validSession = sessions_.count(session) > 0;
  }
  // An unknown or forgotten token counts as none, so the client is given a fresh one.
  if (!validSession) session.clear();
  entry["session_cookie"] = validSession;
  if (!authorized(req)) {
    res.status = 401;
    res.body = kAuthFailed;
    res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Ulex\"");
    return false;
  }
  // Chosen only after the credentials pass, so a refused request uses up no fault.
  fault = takeFault(req.method, req.path);
  if (fault) entry["fault"] = fault->action;
  return true;
}

void Server::Impl::serve(const HttpRequest& req, HttpResponse& res, const std::string& session,
                         const std::optional<Fault>& fault) {
  // A fault that makes up its own answer keeps the request away from the store; the others let
  // route run, and the lines below then spoil the result.
  bool served = fault && applyFault(*fault, res);
  if (!served) route(req, res, session);
  // The request took effect, but its answer never arrives whole, or not at all.
  if (fault && fault->action == "lose") res.partialBytes = res.body.size() / 2;
  if (fault && fault->action == "drop") res.noAnswer = true;
  // No session is opened on an error or on an answer that is cut or dropped, as the client might
  // never see the cookie.
  bool success = res.status >= 200 && res.status < 300 && !res.partialBytes && !res.noAnswer;
  // The 7 is the length of "/logout". Without this test, a logout without a valid session would be
  // handed a new one next to the cookie it clears.
  bool logout = req.method == "POST" && req.path.size() > 7 &&
                req.path.compare(req.path.size() - 7, 7, "/logout") == 0;
  if (success && session.empty() && !logout) {
    std::string token = randomToken();
    {
      common::MutexLock lock(&sessionMu_);
      sessions_.insert(token);
      sessionOrder_.push_back(token);
      // One token is added per call, so removing one is enough to stay within the bound.
      if (sessionOrder_.size() > kMaxSessions) {
        sessions_.erase(sessionOrder_.front());
        sessionOrder_.pop_front();
      }
    }
    res.headers.emplace_back("Set-Cookie",
                             std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; Secure");
  }
}

// For "/ulex/v2.1/network" the prefix is 7 characters long, the next slash is at 10 and the object
// is "network". The version must not be empty but is not otherwise checked.
void Server::Impl::route(const HttpRequest& req, HttpResponse& res, const std::string& session) {
  auto answer = [&res](const Reply& r) {
    res.status = r.status;
    res.body = toText(r.body);
  };
  const std::string prefix = "/ulex/v";
  size_t slash = req.path.find('/', prefix.size());
  if (req.path.rfind(prefix, 0) != 0 || slash == std::string::npos || slash == prefix.size()) {
    answer(MakeError(404, ErrorKind::NotFound, "No such path " + req.path));
    return;
  }
  const std::string object = req.path.substr(slash + 1);
  // Stays null when there is no body, which Store::Handle takes as no data.
  json data;
  if (!req.body.empty()) {
    if (nestingDepth(req.body) > kMaxDepth) {
      answer(MakeError(400, ErrorKind::Proto, "The request body nests too deeply."));
      return;
    }
    data = json::parse(req.body, nullptr, false);
    if (data.is_discarded()) {
      answer(MakeError(400, ErrorKind::Proto, "The request body is not valid JSON."));
      return;
    }
  }
  if (object == "logout" && req.method == "POST") {
    if (!session.empty()) {
      common::MutexLock lock(&sessionMu_);
      // The token stays in sessionOrder_ until its turn comes to be dropped; erasing it from the
      // set a second time then does nothing.
      sessions_.erase(session);
    }
    res.status = 200;
    res.body.clear();
    // Max-Age=0 makes the client delete its cookie.
    res.headers.emplace_back("Set-Cookie",
                             std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; Secure");
    return;
  }
  if (object == "request" && req.method == "POST") {
    answer(store_.Batch(data));
    return;
  }
  // Only this path reads the query; a batch takes everything from its body.
  answer(store_.Handle(req.method, object, data, parseQuery(req.query)));
}

// ---- faults ----

std::optional<Fault> Server::Impl::takeFault(const std::string& method, const std::string& path) {
  // The oldest matching fault wins. Matching and counting happen under one lock, so a fault with
  // count 2 hits exactly two requests even when many arrive together.
  common::MutexLock lock(&faultMu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    // The pattern may match anywhere in the path unless it is anchored, and an empty one matches
    // every path.
    if (!std::regex_search(path, it->re)) continue;
    // A request spared by chance is not matched: later faults may take it.
    if (it->probability < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(faultDice_) >= it->probability) {
      // With a probability of 0.25, draws from 0.25 up to 1 end here, about three in four.
      continue;
    }
    ++it->hits;
    // The copy must be made before the erase below, which invalidates `it`. A fault with
    // `remaining` -1 skips the countdown and stays.
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Shapes the answer for the fault; false when the request is then to be served normally.
bool Server::Impl::applyFault(const Fault& f, HttpResponse& res) {
  // lose and drop: served first, cut afterwards; delay: the wait is over by now.
  if (f.action == "lose" || f.action == "drop" || f.action == "delay") return false;
  res.status = 200;
  if (f.action == "status") {
    res.status = f.status;
    res.body = f.body.empty() ? R"({"Error":"Injected fault"})" : f.body;
  } else if (f.action == "close") {
    res.body = f.body.empty() ? kSampleBody : f.body;
    // The headers still announce the full length, so the client sees the connection end in the
    // middle of the body.
    res.partialBytes = res.body.size() / 2;
  } else if (f.action == "truncate") {
    res.body = f.body.empty() ? kSampleBody : f.body;
    // Here the body itself is shortened, so the HTTP answer is complete and only its content stops
    // halfway.
    res.body.resize(res.body.size() / 2);
  } else {  // nonjson
    res.contentType = "text/html";
    res.body = "<html>not json</html>";
  }
  return true;
}

// The fault is fully checked before faultMu_ is taken, so a request never meets a half-built one
// and a bad one changes nothing.
void Server::Impl::addFault(const HttpRequest& req, HttpResponse& res) {
  auto bad = [&res](const std::string& text) {
    res.status = 400;
    res.body = toText(MakeError(400, ErrorKind::Invalid, text).body);
  };
  json in = json::parse(req.body, nullptr, false);
  // Covers text that is not JSON as well, since a discarded value is no object.
  if (!in.is_object()) return bad("The fault must be a JSON object.");
  Fault f;
  // A missing method means any; one that is not a string becomes empty and is refused below.
  f.method = in.value("method", json("*")).is_string() ? in.value("method", "*") : "";
  f.pattern = in.contains("path") && in["path"].is_string() ? in["path"].get<std::string>() : "";
  f.action =
      in.contains("action") && in["action"].is_string() ? in["action"].get<std::string>() : "";
  static const std::set<std::string> actions = {"status",  "delay", "close", "truncate",
                                                "nonjson", "lose",  "drop"};
  if (f.method.empty()) return bad("Field 'method' must be a method name or \"*\".");
  if (!actions.count(f.action)) {
    return bad(
        "Field 'action' must be one of status, delay, close, truncate, nonjson, lose, drop.");
  }
  // Gives the default for a missing member and nullopt for one that is not an integer, such as 2.5
  // or "3", so each check below can tell the two apart.
  auto number = [&in](const char* key, int64_t def) -> std::optional<int64_t> {
    if (!in.contains(key)) return def;
    if (!in[key].is_number_integer()) return std::nullopt;
    return in[key].get<int64_t>();
  };
  auto count = number("count", 1);
  auto status = number("status", 500);
  auto delay = number("delay_ms", 1000);
  if (!count || *count == 0 || *count < -1) return bad("Field 'count' must be -1 or above 0.");
  if (!status || *status < 100 || *status > 599) return bad("Field 'status' must be 100 to 599.");
  if (!delay || *delay < 0 || *delay > 600000) return bad("Field 'delay_ms' must be 0 to 600000.");
  double probability = 1.0;
  if (in.contains("probability")) {
    if (!in["probability"].is_number())
      return bad("Field 'probability' must be above 0 and at most 1.");
    probability = in["probability"].get<double>();
  }
  // Zero is refused because takeFault would then pass over the fault on every draw and it could
  // never be used up.
  if (!(probability > 0.0 && probability <= 1.0)) {
    return bad("Field 'probability' must be above 0 and at most 1.");
  }
  f.probability = probability;
  f.remaining = *count;
  f.status = static_cast<int>(*status);
  f.delayMs = static_cast<int>(*delay);
  if (in.contains("body")) f.body = bodyText(in["body"]);
  try {
    // Compiled once, here, so that a bad pattern is answered to the caller who sent it and
    // takeFault need not compile it for each request.
    f.re = std::regex(f.pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return bad("Field 'path' is not a valid regular expression.");
  }
  common::MutexLock lock(&faultMu_);
  // Ids only grow and are not reused after the faults are cleared.
  f.id = nextFaultId_++;
  faults_.push_back(f);
  res.body = toText(json{{"id", f.id}});
}

// ---- hooks ----

void Server::Impl::hooks(const HttpRequest& req, HttpResponse& res) {
  if (!authorized(req)) {
    res.status = 401;
    res.body = kAuthFailed;
    return;
  }
  const std::string& p = req.path;
  const std::string& m = req.method;
  // The default answer for hooks that only act; the branches below override it where they have
  // something to say.
  res.status = 200;
  res.body = "{}";
  if (p == "/_sim/journal" && m == "GET") {
    common::MutexLock lock(&journalMu_);
    json out = json::array();
    // The lock is held until the text is written, so requests that finish meanwhile wait in
    // record.
    for (const auto& e : journal_) out.push_back(e);
    res.body = toText(out);
  } else if (p == "/_sim/journal" && m == "DELETE") {
    common::MutexLock lock(&journalMu_);
    journal_.clear();
  } else if (p == "/_sim/counters" && m == "GET") {
    // http_ is set here, since hooks run only on calls from that server.
    res.body = toText(json{{"connections", http_->Connections()},
                           {"handshakes", http_->Handshakes()},
                           {"requests", requests_.load()}});
  } else if (p == "/_sim/counters" && m == "DELETE") {
    http_->ResetCounters();
    requests_.store(0);
  } else if (p == "/_sim/faults" && m == "POST") {
    addFault(req, res);
  } else if (p == "/_sim/faults" && m == "GET") {
    common::MutexLock lock(&faultMu_);
    json out = json::array();
    for (const auto& f : faults_) {
      // "count" is what remains, not what was posted, and is -1 for a fault without end.
      out.push_back({{"id", f.id},
                     {"method", f.method},
                     {"path", f.pattern},
                     {"count", f.remaining},
                     {"action", f.action},
                     {"probability", f.probability},
                     {"hits", f.hits}});
    }
    res.body = toText(out);
  } else if (p == "/_sim/faults" && m == "DELETE") {
    common::MutexLock lock(&faultMu_);
    // A request that already took its copy of a fault still gets it.
    faults_.clear();
  } else if (p == "/_sim/objects" && m == "GET") {
    res.body = toText(store_.Dump());
  } else if (p.rfind("/_sim/objects/", 0) == 0 && m == "DELETE") {
    std::string ref = p.substr(std::strlen("/_sim/objects/"));
    if (store_.Remove(ref)) {
      res.body = toText(json(ref));
    } else {
      Reply r = MakeError(404, ErrorKind::NotFound, "Reference " + ref + " not found");
      res.status = r.status;
      res.body = toText(r.body);
    }
  } else {
    // A known hook called with another method ends here too, with 404.
    Reply r = MakeError(404, ErrorKind::NotFound, "No such hook " + m + " " + p);
    res.status = r.status;
    res.body = toText(r.body);
  }
}

// ---- Server ----

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Joins the threads while every member of Impl is still alive; it also works when Start was never
// called.
Server::~Server() { Stop(); }
absl::Status Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
// Gives 0 before Start has made the server, and Url then ends in ":0".
int Server::Port() const { return impl_->http_ ? impl_->http_->Port() : 0; }
const std::string& Server::CertPath() const { return impl_->certPath_; }
std::string Server::Url() const {
  return "https://" + impl_->options_.host + ":" + std::to_string(Port());
}
Store& Server::GetStore() { return impl_->store_; }

bool Server::AwaitNoOpenConnections(absl::Duration timeout) const {
  // Without a server there are no connections, so the wait is over at once.
  return impl_->http_ ? impl_->http_->AwaitNoOpenConnections(timeout) : true;
}

bool Server::AwaitFaultsUsedUp(absl::Duration timeout) const {
  return impl_->awaitFaultsUsedUp(timeout);
}

}  // namespace ulexsim
