// bench-connector: reads one network by its reference through one shared
// Connector from T threads, or sends the identical request with a bare
// libcurl keep-alive loop (one easy handle per thread), and prints one JSON
// line {"mode", "threads", "requests", "seconds", "rps", "errors"}.
//
// Usage: bench-connector --port P --cert FILE --ref REF --threads T --requests N
//                        [--mode connector|curl] [--pool N] [--timeout S]
// The user name and password come from BENCH_USER and BENCH_PASSWORD, so they
// do not show in the process list.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "axclient/connector.h"
#include "axclient/object_manager.h"

namespace {

struct Args {
  std::string port;
  std::string cert;
  std::string ref;
  std::string mode = "connector";
  int threads = 1;
  long requests = 1000;
  int pool = 0;
  long timeout = 60;  // the provider's default connect_timeout
};

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      a.port = v;
    else if (k == "--cert")
      a.cert = v;
    else if (k == "--ref")
      a.ref = v;
    else if (k == "--mode")
      a.mode = v;
    else if (k == "--threads")
      a.threads = std::atoi(v.c_str());
    else if (k == "--requests")
      a.requests = std::atol(v.c_str());
    else if (k == "--pool")
      a.pool = std::atoi(v.c_str());
    else if (k == "--timeout")
      a.timeout = std::atol(v.c_str());
    else
      return false;
  }
  return !a.port.empty() && !a.cert.empty() && !a.ref.empty() && a.threads > 0 &&
         (a.mode == "connector" || a.mode == "curl");
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Forwards to the real requestor and keeps the first read after the
// connection check, so
// the bare loop can send exactly what the Connector sends.
class RecordingRequestor final : public axclient::HttpRequestor {
 public:
  explicit RecordingRequestor(std::shared_ptr<axclient::HttpRequestor> real)
      : real_(std::move(real)) {}
  void Init(const axclient::TransportConfig& cfg) override { real_->Init(cfg); }
  axclient::HttpResponse SendRequest(const axclient::HttpRequest& req) const override {
    // Only the second request (the first read) is kept. Once it is, the
    // threads under test only read a flag: a shared counter bumped by every
    // request would bounce its cache line between them.
    if (!recorded_.load(std::memory_order_acquire) && count_.fetch_add(1) == 1) {
      first_ = req;
      recorded_.store(true, std::memory_order_release);
    }
    return real_->SendRequest(req);
  }
  // Valid once the first read has returned.
  axclient::HttpRequest FirstRead() const { return first_; }

 private:
  std::shared_ptr<axclient::HttpRequestor> real_;
  mutable std::atomic<int> count_{0};
  mutable std::atomic<bool> recorded_{false};
  mutable axclient::HttpRequest first_;
};

// The Connector keeps every answer; so does the loop, to do the same work.
size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One thread's bare keep-alive loop: the same URL, headers and body.
long curlLoop(const axclient::HttpRequest& req, const std::string& cert, long count) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  long errors = 0;
  for (long i = 0; i < count; ++i) {
    long status = 0;
    answer.clear();
    if (curl_easy_perform(h) != CURLE_OK) ++errors;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) ++errors;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return errors;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parseArgs(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: bench-connector --port P --cert FILE --ref REF --threads T "
                 "--requests N [--mode connector|curl] [--pool N]\n");
    return 2;
  }
  axclient::HostConfig host{"127.0.0.1", "2.7", a.port, env("BENCH_USER"), env("BENCH_PASSWORD")};
  axclient::TransportConfig transport;
  transport.certPool = a.cert;
  transport.HttpRequestTimeout = a.timeout;
  transport.HttpPoolConnections = a.pool;
  auto recorder =
      std::make_shared<RecordingRequestor>(std::make_shared<axclient::UlexHttpRequestor>());
  auto [conn, err] = axclient::NewConnector(
      host, transport, std::make_shared<axclient::UlexRequestBuilder>(), recorder);
  if (!err.ok()) {
    std::fprintf(stderr, "bench-connector: %s\n", std::string(err.message()).c_str());
    return 1;
  }
  const axclient::ObjectManager om = axclient::NewObjectManager(conn.get(), "Veldmark", "bench");
  // One read first: it proves the reference and gives the request to copy.
  if (auto net = om.GetNetworkwithref(a.ref); !net.ok()) {
    std::fprintf(stderr, "bench-connector: %s\n", std::string(net.status().message()).c_str());
    return 1;
  }
  const axclient::HttpRequest sample = recorder->FirstRead();

  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  const long perThread = a.requests / a.threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < a.threads; ++t) {
    threads.emplace_back([&] {
      if (a.mode == "curl") {
        errors += curlLoop(sample, a.cert, perThread);
        return;
      }
      for (long i = 0; i < perThread; ++i) {
        if (!om.GetNetworkwithref(a.ref).ok()) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long done = perThread * a.threads;
  std::printf(
      "{\"mode\":\"%s\",\"threads\":%d,\"requests\":%ld,\"seconds\":%.6f,\"rps\":%.1f,"
      "\"errors\":%ld}\n",
      a.mode.c_str(), a.threads, done, secs, done / secs, errors.load());
  return errors.load() == 0 ? 0 : 1;
}
