// The libcurl transport of UlexHttpRequestor.
//
// libcurl cannot share one connection cache between threads that transfer at
// the same time, so each idle connection lives inside its own easy handle
// (CURLOPT_MAXCONNECTS 1) in a pool: a request checks a handle out, uses it
// alone and puts it back. Only cookies, DNS answers and TLS sessions are
// shared, through a share handle whose lock callbacks take one mutex per kind
// of shared data.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "axclient/connector.h"
#include "axclient/curl_api.h"
#include "axclient/logger.h"

namespace axclient {

namespace {

// Handles exist only once libcurl is loaded, so their deleters can use the
// table.
struct EasyDeleter {
  void operator()(CURL* h) const { LoadedCurl().easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* h) const { LoadedCurl().share_cleanup(h); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { LoadedCurl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist appendSlist(Slist list, const std::string& line) {
  curl_slist* grown = LoadedCurl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) return list;  // out of memory: keep what we have
  (void)list.release();
  return Slist(grown);
}

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  std::string body;
  std::string statusText;  // "404 Not Found": the last status line after the protocol
  bool headersDone = false;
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
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    ex->statusText.assign(rest);
  } else if (line == "\r\n" || line == "\n") {
    ex->headersDone = true;
  }
  return size * n;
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

bool statusSucceeded(long status, const std::string& method) {
  return status == 200 || (status == 201 && method == "POST");
}

void setUp(CURL* h, const UlexHttpRequestor::Client& c);

}  // namespace

struct UlexHttpRequestor::Client {
  TransportConfig cfg;
  std::optional<std::string> caFile;
  int maxIdle = 2;  // < 0: no reuse
  std::vector<std::string> resolve;

  ShareHandle share;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  std::mutex poolMu;
  std::vector<EasyHandle> idle;

  explicit Client(const TransportConfig& c) : cfg(c) {
    if (cfg.certPool) {
      caFile = cfg.certPool;
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
      caFile = std::string(env);
    }
    maxIdle = cfg.HttpPoolConnections == 0 ? 2 : cfg.HttpPoolConnections;
    share.reset(LoadedCurl().share_init());
    if (share) {
      LoadedCurl().share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Client::lock);
      LoadedCurl().share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Client::unlock);
      LoadedCurl().share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      LoadedCurl().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      LoadedCurl().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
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

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->shareLocks[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->shareLocks[data % CURL_LOCK_DATA_LAST].unlock();
  }

  EasyHandle checkOut() {
    {
      std::lock_guard<std::mutex> l(poolMu);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyHandle h(LoadedCurl().easy_init());
    if (h) setUp(h.get(), *this);
    return h;
  }

  void checkIn(EasyHandle h) {
    if (maxIdle < 0) return;  // closes the connection with the handle
    std::lock_guard<std::mutex> l(poolMu);
    if (idle.size() < static_cast<size_t>(maxIdle)) idle.push_back(std::move(h));
  }

  std::pair<std::optional<std::string>, Error> send(const HttpRequest& req);
};

namespace {

// Sets the options that stay the same for every exchange of a client, once
// per handle. Handles are not reset between requests: libcurl 7.88 loses the
// cookie-file list on curl_easy_reset, and a reset handle would need the
// cookie engine switched on again.
void setUp(CURL* h, const UlexHttpRequestor::Client& c) {
  LoadedCurl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  LoadedCurl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  LoadedCurl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  LoadedCurl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  LoadedCurl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, c.cfg.SslVerify ? 1L : 0L);
  LoadedCurl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, c.cfg.SslVerify ? 2L : 0L);
  if (c.caFile) LoadedCurl().easy_setopt(h, CURLOPT_CAINFO, c.caFile->c_str());

  if (c.cfg.HttpRequestTimeout > 0) {
    LoadedCurl().easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(c.cfg.HttpRequestTimeout));
  }
  // Straight to the appliance, whatever the proxy variables say.
  LoadedCurl().easy_setopt(h, CURLOPT_PROXY, "");
  LoadedCurl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  LoadedCurl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  LoadedCurl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  LoadedCurl().easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (c.share) LoadedCurl().easy_setopt(h, CURLOPT_SHARE, c.share.get());
  LoadedCurl().easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  if (c.maxIdle < 0) LoadedCurl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  LoadedCurl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  LoadedCurl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
}

// Sets the options of one exchange. Every option that an earlier request on
// the same handle may have set is set again here.
void configure(CURL* h, const HttpRequest& req, curl_slist* headers, curl_slist* resolve,
               Exchange& ex, char* errbuf) {
  LoadedCurl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  LoadedCurl().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  LoadedCurl().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  LoadedCurl().easy_setopt(h, CURLOPT_RESOLVE, resolve);
  LoadedCurl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  LoadedCurl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (req.body) {
    LoadedCurl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.body->size()));
    LoadedCurl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (method == "POST") {
    LoadedCurl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    LoadedCurl().easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    LoadedCurl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // libcurl copies the text; null goes back to the method set above.
  LoadedCurl().easy_setopt(
      h, CURLOPT_CUSTOMREQUEST,
      method == "POST" || (method == "GET" && !req.body) ? nullptr : method.c_str());
}

// Drops the handle's pointers into one call's lists and buffers before the
// handle goes back to the pool.
void forget(CURL* h) {
  LoadedCurl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  LoadedCurl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
}

Slist headerList(const HttpRequest& req) {
  Slist list;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    list = appendSlist(std::move(list), value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  return appendSlist(std::move(list), "Expect:");
}

}  // namespace

std::pair<std::optional<std::string>, Error> UlexHttpRequestor::Client::send(
    const HttpRequest& req) {
  EasyHandle h = checkOut();
  if (!h) return {std::nullopt, Error("cannot create an HTTP client handle")};

  Slist headers = headerList(req);
  Slist resolveList;
  for (const std::string& entry : resolve) resolveList = appendSlist(std::move(resolveList), entry);

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(h.get(), req, headers.get(), resolveList.get(), ex, errbuf);
  CURLcode rc = LoadedCurl().easy_perform(h.get());

  long status = 0;
  LoadedCurl().easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  forget(h.get());
  checkIn(std::move(h));

  const std::string curlText =
      errbuf[0] != '\0' ? std::string(errbuf) : LoadedCurl().easy_strerror(rc);
  if (rc != CURLE_OK && (!ex.headersDone || !failedWhileReadingBody(rc))) {
    // No complete answer (connection, certificate, time limit before the
    // headers, too many redirects): the exchange itself failed.
    return {std::nullopt, Error(curlText)};
  }
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!statusSucceeded(status, method)) {
    return {std::nullopt, getHTTPResponseError(static_cast<int>(status), ex.statusText, ex.body)};
  }
  if (rc != CURLE_OK) {
    Log("Failed to read the answer body, err: '" + curlText + "'\n");
    return {std::move(ex.body), Error(curlText)};
  }
  return {std::move(ex.body), Error()};
}

UlexHttpRequestor::UlexHttpRequestor() = default;

UlexHttpRequestor::~UlexHttpRequestor() = default;

void UlexHttpRequestor::Init(const TransportConfig& cfg) {
  client.reset();
  auto [api, err] = Curl();
  if (err) {
    loadError = err;
    return;
  }
  loadError = Error();
  client = std::make_unique<Client>(cfg);
}

void UlexHttpRequestor::SetResolveForTesting(std::vector<std::string> entries) {
  if (client) client->resolve = std::move(entries);
}

std::pair<std::optional<std::string>, Error> UlexHttpRequestor::SendRequest(
    const HttpRequest& req) const {
  if (!client) {
    if (loadError) return {std::nullopt, loadError};
    return {std::nullopt, Error("HTTP requestor used before Init")};
  }
  return client->send(req);
}

}  // namespace axclient
