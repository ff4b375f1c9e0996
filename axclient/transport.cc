// The libcurl transport of UlexHttpRequestor.
//
// libcurl cannot share one connection cache between threads that transfer at
// the same time, so each idle connection lives inside its own easy handle
// (CURLOPT_MAXCONNECTS 1) in a pool: a request checks a handle out, uses it
// alone and puts it back. Only cookies and DNS answers are shared, through a
// share handle whose lock callbacks take one mutex per kind of shared data.
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "axclient/logger.h"
#include "axclient/transport.h"
#include "common/mutex.h"
#include "common/read_file.h"

namespace axclient {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

using SlistAppend = UlexHttpRequestor::SlistAppendFn;

// False when libcurl could not grow the list (out of memory); the list is
// then left as it was.
bool appendSlist(Slist& list, const std::string& line, SlistAppend append) {
  curl_slist* grown = append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Fails whole when a line cannot be added: a request without one of its
// headers (its Authorization among them) must not go out.
absl::StatusOr<Slist> headerList(const HeaderLines& lines, SlistAppend append) {
  Slist list;
  bool complete = true;
  for (const auto& [name, value] : lines) {
    // "Name;" is libcurl's way to send a header with an empty value.
    complete =
        complete && appendSlist(list, value.empty() ? name + ";" : name + ": " + value, append);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  complete = complete && appendSlist(list, "Expect:", append);
  if (!complete) {
    return absl::ResourceExhaustedError("cannot build the request's headers: out of memory");
  }
  return list;
}

// Set once the process is stopping: transfers in flight end and no new one
// starts.
std::atomic<bool> transfersCancelled{false};

constexpr const char* kCancelledText = "request cancelled: the plugin is stopping";
constexpr const char* kReplayRefusedText =
    "Empty reply from server (a reused connection closed without an answer)";

// A kept-alive connection idle for longer is not reused: it may be closed by
// the appliance at the moment the request goes out, which fails a request
// that never arrived. Below the usual idle limits of HTTPS servers (5 s and
// up).
constexpr long kMaxIdleReuseSeconds = 4;

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  std::string body;
  std::string statusText;  // "404 Not Found": the last status line after the protocol
  bool headersDone = false;
  int sends = 0;               // times the request went out in this transfer
  bool answerStarted = false;  // a status line came since the last send
  bool replayRefused = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx) starts over.
    ex->headersDone = false;
    ex->answerStarted = true;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    ex->statusText.assign(rest);
  } else if (line == "\r\n" || line == "\n") {
    ex->headersDone = true;
  }
  return size * n;
}

// Runs before every send of a request, libcurl's own replay included: when a
// reused connection closes without a byte of answer, libcurl sends the
// request again on a new connection by itself, although the appliance may
// have carried it out. The connector's repeat rules decide instead, so a
// second send with no answer since the first is refused. A redirect brings
// an answer first and goes on.
int onPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sends > 0 && !ex->answerStarted) {
    ex->replayRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++ex->sends;
  ex->answerStarted = false;
  return CURL_PREREQFUNC_OK;
}

// Whether the connection a handle keeps from its last transfer has something
// to read (a close alert, an end of stream) while no request is out.
bool idleConnectionClosed(CURL* h) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return false;
  }
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// Called about once a second while waiting, more often while data moves.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return transfersCancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

// Errors that can end a transfer after the headers arrived, while the body
// was being read.
bool failedWhileReadingBody(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// The causes of a failed exchange that a setting mends, for the caller's hint.
ExchangeFailure mendableCause(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return ExchangeFailure::kCertificate;
    case CURLE_COULDNT_CONNECT:
      return ExchangeFailure::kRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ExchangeFailure::kUnresolved;
    default:
      return ExchangeFailure::kNone;
  }
}

// The code of a failed exchange: a time-out, a cancel, or any other failure
// to get an answer.
absl::Status exchangeError(CURLcode rc, bool cancelled, const std::string& text) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return MarkExchangeFailure(absl::DeadlineExceededError(text), ExchangeFailure::kTimedOut);
  }
  if (cancelled) return absl::CancelledError(text);
  return MarkExchangeFailure(absl::UnavailableError(text), mendableCause(rc));
}

// The largest CA file taken: a system bundle is well under a megabyte.
constexpr uint64_t kMaxCaFileBytes = uint64_t{16} << 20;

// Why the CA file at path cannot be given to libcurl ("not found", "a
// directory, not a file", "not a regular file", ...); none when it is a
// regular file within the limit. OpenSSL would block on a FIFO and read a
// device or a huge file without end, so this is checked before any request.
std::optional<std::string> caFileProblem(const std::string& path) {
  absl::StatusOr<int> fd = common::OpenRegularFile(path, kMaxCaFileBytes);
  if (fd.ok()) {
    ::close(*fd);
    return std::nullopt;
  }
  if (absl::IsNotFound(fd.status())) return "not found";
  if (absl::IsPermissionDenied(fd.status())) return "permission denied";
  return std::string(fd.status().message());
}

absl::Status checkCaFile(const std::string& path) {
  const std::optional<std::string> problem = caFileProblem(path);
  if (!problem) return absl::OkStatus();
  return absl::UnavailableError("error setting certificate file: " + path + " (" + *problem + ")");
}

// Why libcurl could not load the CA file at path, which passed the checks
// above: it holds no usable certificate, unless it changed since.
std::string caFileReason(const std::string& path) {
  return caFileProblem(path).value_or("it holds no certificate that can be read");
}

// One easy handle of the pool. The exchange, the error buffer and the header
// list live here, so libcurl's pointers to them stay valid for the handle's
// life. Used by one thread at a time.
struct Pooled {
  std::thread::id lastUser;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist resolve;  // test hook entries, loaded by the handle's first transfer
  Slist headers;  // of the current request
  // Last, so it is cleaned up first, while the lists and buffers it points to
  // still exist.
  EasyHandle easy;

  // Sets what differs from request to request. The body is the caller's;
  // libcurl reads it only during the transfer. POST and a plain GET are
  // libcurl's own methods; any other is named. On failure the handle is left
  // as the last request set it.
  absl::Status setRequest(const HttpRequest& req, std::string_view method, SlistAppend append) {
    absl::StatusOr<Slist> lines = headerList(req.headers, append);
    if (!lines.ok()) return lines.status();
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    headers = std::move(*lines);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    bool named = method != "POST";
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      named = method != "GET";
    }
    // libcurl copies the text; null goes back to the method set above.
    const std::string custom(named ? method : std::string_view());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, named ? custom.c_str() : nullptr);
    return absl::OkStatus();
  }
};

}  // namespace

struct UlexHttpRequestor::Client {
  TransportConfig cfg;
  std::optional<std::string> caFile;
  absl::Status caError;  // why caFile cannot be used: every request fails with it, unsent
  int maxIdle = 2;       // < 0: no reuse
  std::vector<std::string> resolve;
  SlistAppend slistAppend = &curl_slist_append;  // of request headers; a test hook

  ShareHandle share;
  // One lock per kind of shared data, taken and released by libcurl through
  // lock() and unlock().
  common::Mutex shareLocks[CURL_LOCK_DATA_LAST];

  common::Mutex poolMu;
  std::vector<std::unique_ptr<Pooled>> idle ABSL_GUARDED_BY(poolMu);

  explicit Client(const TransportConfig& c) : cfg(c) {
    if (cfg.certPool) {
      caFile = cfg.certPool;
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
      caFile = std::string(env);
    }
    if (caFile) caError = checkCaFile(*caFile);
    maxIdle = cfg.HttpPoolConnections == 0 ? 2 : cfg.HttpPoolConnections;
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Client::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Client::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      // TLS sessions are not shared: with OpenSSL, libcurl hands a cached
      // session to one handshake while another thread replaces it, a data
      // race ThreadSanitizer reports. Pooled handles keep their connections,
      // so resumption would save little.
    }
  }

  ~Client() {
    // Easy handles go first: they still refer to the share handle.
    idle.clear();
    share.reset();
  }

  // libcurl pairs each lock with an unlock of the same data, which the
  // analysis cannot follow across the two callbacks.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Client*>(user)->shareLocks[data % CURL_LOCK_DATA_LAST].Lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Client*>(user)->shareLocks[data % CURL_LOCK_DATA_LAST].Unlock();
  }

  // Prefers the handle this thread used last: its buffers were allocated by
  // this thread and are still in its caches.
  std::unique_ptr<Pooled> checkOut() {
    const std::thread::id self = std::this_thread::get_id();
    {
      common::MutexLock l(&poolMu);
      if (!idle.empty()) {
        size_t pick = idle.size() - 1;
        for (size_t i = idle.size(); i-- > 0;) {
          if (idle[i]->lastUser == self) {
            pick = i;
            break;
          }
        }
        std::unique_ptr<Pooled> h = std::move(idle[pick]);
        idle[pick] = std::move(idle.back());
        idle.pop_back();
        h->lastUser = self;
        return h;
      }
    }
    std::unique_ptr<Pooled> h = create();
    if (h) h->lastUser = self;
    return h;
  }

  void checkIn(std::unique_ptr<Pooled> h) {
    if (maxIdle < 0) return;  // closes the connection with the handle
    common::MutexLock l(&poolMu);
    if (idle.size() < static_cast<size_t>(maxIdle)) idle.push_back(std::move(h));
  }

  std::unique_ptr<Pooled> create() const;
  HttpResponse send(const HttpRequest& req);
};

// Sets the options that stay the same for every exchange of a client, once
// per handle. Handles are not reset between requests: libcurl 7.88 loses the
// cookie-file list on curl_easy_reset, and a reset handle would need the
// cookie engine switched on again.
std::unique_ptr<Pooled> UlexHttpRequestor::Client::create() const {
  auto p = std::make_unique<Pooled>();
  p->easy.reset(curl_easy_init());
  if (!p->easy) return nullptr;
  CURL* h = p->easy.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, cfg.SslVerify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, cfg.SslVerify ? 2L : 0L);
  if (caFile) curl_easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());

  if (cfg.HttpRequestTimeout > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(cfg.HttpRequestTimeout));
  }
  // Straight to the appliance, whatever the proxy variables say.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleReuseSeconds);
  if (maxIdle < 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // References are opaque: a view named ".." must not climb the path.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &p->ex);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &p->ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p->errbuf);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &p->ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  for (const std::string& entry : resolve) {
    if (!appendSlist(p->resolve, entry, &curl_slist_append)) return nullptr;
  }
  if (p->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, p->resolve.get());
  return p;
}

HttpResponse UlexHttpRequestor::Client::send(const HttpRequest& req) {
  HttpResponse resp;
  if (transfersCancelled.load()) {
    resp.error = absl::CancelledError(kCancelledText);
    return resp;
  }
  if (!caError.ok()) {
    resp.error = caError;
    return resp;
  }
  std::unique_ptr<Pooled> p = checkOut();
  if (!p) {
    resp.error = absl::ResourceExhaustedError("cannot create an HTTP client handle");
    return resp;
  }
  CURL* h = p->easy.get();

  const std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  if (absl::Status set = p->setRequest(req, method, slistAppend); !set.ok()) {
    checkIn(std::move(p));
    resp.error = std::move(set);
    return resp;
  }
  p->errbuf[0] = '\0';
  Exchange& ex = p->ex;
  ex = Exchange();

  // The connection the handle keeps may have been closed by the appliance
  // while it was idle. libcurl 7.88 takes one whose TLS close alert is
  // waiting to be read as alive and writes the request into it; then the
  // request fails without having arrived. Nothing may be readable on an idle
  // HTTP/1.1 connection, so anything that is means it is done with.
  const bool stale = idleConnectionClosed(h);
  if (stale) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (stale) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Exchange done = std::move(ex);
  ex = Exchange();
  std::string curlText;
  if (rc != CURLE_OK) curlText = p->errbuf[0] != '\0' ? p->errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_SSL_CACERT_BADFILE && caFile) curlText += " (" + caFileReason(*caFile) + ")";
  const bool cancelled = rc == CURLE_ABORTED_BY_CALLBACK && !done.replayRefused;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    curlText = done.replayRefused ? kReplayRefusedText : kCancelledText;
  }
  checkIn(std::move(p));

  if (rc != CURLE_OK && (!done.headersDone || !failedWhileReadingBody(rc))) {
    // No complete answer (connection, certificate, time limit before the
    // headers, too many redirects): the exchange itself failed. Without any
    // answer to a request that went out, it may still have taken effect.
    resp.error = exchangeError(rc, cancelled, curlText);
    if (done.sends > 0 && !done.headersDone) resp.error = MarkOutcomeUnknown(std::move(resp.error));
    return resp;
  }
  if (rc != CURLE_OK && (status == 200 || (status == 201 && method == "POST"))) {
    Log("Failed to read the answer body, err: '" + curlText + "'\n");
  }
  resp.status = static_cast<int>(status);
  resp.statusText = std::move(done.statusText);
  resp.body = std::move(done.body);
  // Headers came and the body was cut off: what was read is kept with the
  // error, and a success's reference may be lost with the rest.
  if (rc != CURLE_OK) resp.error = MarkOutcomeUnknown(exchangeError(rc, cancelled, curlText));
  return resp;
}

void CancelTransfers() { transfersCancelled.store(true); }

void ResumeTransfersForTesting() { transfersCancelled.store(false); }

UlexHttpRequestor::UlexHttpRequestor() = default;

UlexHttpRequestor::~UlexHttpRequestor() = default;

namespace {

// curl_global_init once per process, before the first handle; its outcome
// is kept for every later Init.
const absl::Status& globalInit() {
  static const absl::Status status = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc == CURLE_OK) return absl::OkStatus();
    return absl::InternalError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  }();
  return status;
}

}  // namespace

void UlexHttpRequestor::Init(const TransportConfig& cfg) {
  client.reset();
  loadError = globalInit();
  if (loadError.ok()) client = std::make_unique<Client>(cfg);
}

void UlexHttpRequestor::SetResolveForTesting(std::vector<std::string> entries) {
  if (client) client->resolve = std::move(entries);
}

void UlexHttpRequestor::SetSlistAppendForTesting(SlistAppendFn append) {
  if (client) client->slistAppend = append != nullptr ? append : &curl_slist_append;
}

HttpResponse UlexHttpRequestor::SendRequest(const HttpRequest& req) const {
  if (!client) {
    HttpResponse resp;
    resp.error = !loadError.ok() ? loadError
                                 : absl::FailedPreconditionError("HTTP requestor used before Init");
    return resp;
  }
  return client->send(req);
}

}  // namespace axclient
