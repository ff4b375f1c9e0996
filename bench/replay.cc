// bench-replay: sends the requests of ulex-sim journals again with a bare
// libcurl client and prints one JSON line per journal:
//   {"journal", "requests", "seconds", "status_mismatches", "journal_in_flight",
//    "replay_in_flight"}
//
// Two ways to keep the order and the concurrency:
// - --bare N --state STATE.json: the requests in arrival order, N at a time
//   (the host's parallelism). A request waits only for the earlier requests,
//   finished before it arrived, of its own resource, of the resources it
//   depends on or that depend on it (from the host's state: ids and
//   dependencies), and of no resource (the connection check). This keeps the
//   host's order where it matters and is what a bare client needs.
// - default: a request starts only after every request that the server had
//   finished before it received this one has finished in the replay (the
//   journal times). That also carries the pauses of the original client.
// References differ from server to server, so the answers of both runs are
// walked side by side and each old reference is replaced by the one the
// replay got.
//
// Usage: bench-replay --port P --cert FILE [--bare N --state STATE.json]
//                     [--refs-in FILE] [--refs-out FILE] JOURNAL.json...
// The journals run one after the other against the same server, sharing the
// references learnt. --refs-out saves them at the end and --refs-in starts
// from saved ones, so that a later journal (the destroy) can run in a process
// of its own, timed from its start to its exit like the host's run.
// Credentials come from BENCH_USER and BENCH_PASSWORD.
#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

struct Entry {
  std::string method, path, query, body, contentType, answer;
  int status = 0;
  int64_t start = 0, end = 0;
  size_t needDone = 0;  // how many requests, in end order, must be done first
  size_t endRank = 0;
  std::vector<size_t> waitFor;  // --bare: earlier requests (start order) to finish first
  size_t waited = 0;            // how many of waitFor are known to be done
};

// What the host's state tells about the resources: id -> address, and the
// address -> addresses it depends on.
struct StateInfo {
  std::unordered_map<std::string, std::string> byId;
  std::unordered_map<std::string, std::vector<std::string>> deps;
};

bool loadState(const std::string& file, StateInfo& out) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("resources")) return false;
  for (const json& r : j["resources"]) {
    const std::string addr = r.value("type", "") + "." + r.value("name", "");
    out.byId[r.value("id", "")] = addr;
    out.deps[addr] = r.value("dependencies", std::vector<std::string>{});
  }
  return true;
}

// Old reference -> the replay's reference.
class RefMap {
 public:
  void Learn(const json& oldV, const json& newV) {
    if (oldV.is_string() && newV.is_string()) {
      const std::string& o = oldV.get_ref<const std::string&>();
      const std::string& n = newV.get_ref<const std::string&>();
      if (o != n && looksLikeRef(o)) {
        absl::MutexLock l(&mu_);
        map_[o] = n;
      }
    } else if (oldV.is_object() && newV.is_object()) {
      for (auto it = oldV.begin(); it != oldV.end(); ++it) {
        auto nt = newV.find(it.key());
        if (nt != newV.end()) Learn(it.value(), *nt);
      }
    } else if (oldV.is_array() && newV.is_array()) {
      for (size_t i = 0; i < oldV.size() && i < newV.size(); ++i) Learn(oldV[i], newV[i]);
    }
  }

  bool Rewrite(std::string& s) const {
    absl::MutexLock l(&mu_);
    auto it = map_.find(s);
    if (it == map_.end()) return false;
    s = it->second;
    return true;
  }

  json Save() const {
    absl::MutexLock l(&mu_);
    return json(map_);
  }
  void Load(const json& saved) {
    absl::MutexLock l(&mu_);
    for (const auto& [o, n] : saved.items()) {
      if (n.is_string()) map_[o] = n.get<std::string>();
    }
  }

  bool RewriteJson(json& v) const {
    bool changed = false;
    if (v.is_string()) {
      changed = Rewrite(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
      for (auto& e : v) changed = RewriteJson(e) || changed;
    }
    return changed;
  }

 private:
  static bool looksLikeRef(const std::string& s) {
    size_t slash = s.find('/');
    return slash != std::string::npos && s.find(':', slash) != std::string::npos;
  }
  mutable absl::Mutex mu_;
  std::unordered_map<std::string, std::string> map_ ABSL_GUARDED_BY(mu_);
};

// Escapes what a URL path may not hold as is; refs are mostly plain.
std::string encodePath(const std::string& p) {
  static const char* keep = "-._~/:@!$&'()*+,;=";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr(keep, c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

class Replayer {
 public:
  Replayer(std::string base, std::string cert, std::string user, std::string password,
           size_t bareWorkers, StateInfo state)
      : base_(std::move(base)),
        cert_(std::move(cert)),
        user_(user),
        password_(password),
        bare_(bareWorkers > 0),
        bareWorkers_(bareWorkers),
        state_(std::move(state)) {}

  json Run(const std::string& name, std::vector<Entry>& entries) {
    prepare(entries);
    entries_ = &entries;
    next_ = 0;
    {
      absl::MutexLock l(&mu_);
      donePrefix_ = 0;
      done_.assign(entries.size(), false);
      doneByStart_.assign(entries.size(), false);
    }
    inFlight_ = 0;
    maxInFlight_ = 0;
    mismatches_ = 0;
    const size_t workers = bare_ ? bareWorkers_ : journalInFlight_ + 4;
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t w = 0; w < workers; ++w) threads.emplace_back([this, w] { work(w); });
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return json{{"journal", name},
                {"requests", entries.size()},
                {"seconds", secs},
                {"status_mismatches", mismatches_.load()},
                {"journal_in_flight", journalInFlight_},
                {"replay_in_flight", maxInFlight_.load()}};
  }

  RefMap& refs() { return refs_; }

  ~Replayer() {
    absl::MutexLock l(&mu_);
    for (CURL* h : handles_) curl_easy_cleanup(h);
  }

 private:
  // Sorts by arrival and works out each request's predecessors.
  void prepare(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.start < b.start; });
    std::vector<size_t> byEnd(entries.size());
    for (size_t i = 0; i < byEnd.size(); ++i) byEnd[i] = i;
    std::sort(byEnd.begin(), byEnd.end(),
              [&](size_t a, size_t b) { return entries[a].end < entries[b].end; });
    std::vector<int64_t> ends;
    for (size_t r = 0; r < byEnd.size(); ++r) {
      entries[byEnd[r]].endRank = r;
      ends.push_back(entries[byEnd[r]].end);
    }
    journalInFlight_ = 0;
    for (auto& e : entries) {
      e.needDone = std::lower_bound(ends.begin(), ends.end(), e.start) - ends.begin();
    }
    if (bare_) orderByResource(entries);
    // Most requests at once in the journal: arrivals minus those finished.
    for (size_t i = 0; i < entries.size(); ++i) {
      journalInFlight_ = std::max(journalInFlight_, i + 1 - entries[i].needDone);
    }
  }

  // The resource a request belongs to: the one whose id is the reference in
  // its path or the reference its answer names; "" for the others (the
  // connection check), which every later request waits for.
  std::string resourceOf(const Entry& e) const {
    const size_t at = e.path.find('/', e.path.find('/', 1) + 1);
    if (at != std::string::npos) {
      auto it = state_.byId.find(e.path.substr(at + 1));
      if (it != state_.byId.end()) return it->second;
    }
    json a = json::parse(e.answer, nullptr, false);
    if (a.is_string()) {
      auto it = state_.byId.find(a.get<std::string>());
      if (it != state_.byId.end()) return it->second;
    }
    return "";
  }

  // --bare: a request waits for the earlier requests, finished before it
  // arrived, of its own resource, of the resources it depends on or that
  // depend on it, and of no resource. So the host's order between related
  // resources holds, and nothing else is waited for.
  void orderByResource(std::vector<Entry>& entries) {
    std::unordered_map<std::string, std::vector<size_t>> byResource;
    std::unordered_map<std::string, std::vector<std::string>> related;
    for (const auto& [addr, deps] : state_.deps) {
      for (const auto& d : deps) {
        related[addr].push_back(d);
        related[d].push_back(addr);
      }
    }
    for (size_t j = 0; j < entries.size(); ++j) {
      Entry& e = entries[j];
      const std::string r = resourceOf(e);
      auto waitIfBefore = [&](size_t i) {
        if (entries[i].end < e.start) e.waitFor.push_back(i);
      };
      if (r.empty()) {
        for (size_t i = 0; i < j; ++i) waitIfBefore(i);
      } else {
        std::vector<std::string> scope{r, ""};
        auto rel = related.find(r);
        if (rel != related.end()) scope.insert(scope.end(), rel->second.begin(), rel->second.end());
        for (const std::string& s : scope) {
          for (size_t i : byResource[s]) waitIfBefore(i);
        }
      }
      std::sort(e.waitFor.begin(), e.waitFor.end());
      e.waitFor.erase(std::unique(e.waitFor.begin(), e.waitFor.end()), e.waitFor.end());
      byResource[r].push_back(j);
    }
  }

  bool ready(Entry& e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (e.waited < e.waitFor.size() && doneByStart_[e.waitFor[e.waited]]) ++e.waited;
    return e.waited == e.waitFor.size();
  }

  CURL* handleFor(size_t worker) {
    absl::MutexLock l(&mu_);
    while (handles_.size() <= worker) handles_.push_back(nullptr);
    if (!handles_[worker]) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
      handles_[worker] = h;
    }
    return handles_[worker];
  }

  void work(size_t worker) {
    CURL* h = handleFor(worker);
    for (;;) {
      size_t i = next_.fetch_add(1);
      if (i >= entries_->size()) return;
      Entry& e = (*entries_)[i];
      {
        absl::MutexLock l(&mu_);
        auto mayStart = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return bare_ ? ready(e) : donePrefix_ >= e.needDone;
        };
        mu_.Await(absl::Condition(&mayStart));
      }
      size_t now = ++inFlight_;
      size_t seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      send(h, e);
      --inFlight_;
      absl::MutexLock l(&mu_);
      done_[e.endRank] = true;
      doneByStart_[i] = true;
      while (donePrefix_ < done_.size() && done_[donePrefix_]) ++donePrefix_;
    }
  }

  void send(CURL* h, const Entry& e) {
    std::string path = e.path;
    const std::string prefix = path.substr(0, path.find('/', path.find('/', 1) + 1) + 1);
    std::string rest = path.substr(prefix.size());
    if (refs_.Rewrite(rest)) path = prefix + rest;
    std::string body = e.body;
    if (!body.empty()) {
      json b = json::parse(body, nullptr, false);
      if (!b.is_discarded() && refs_.RewriteJson(b)) body = b.dump();
    }
    std::string url = base_ + encodePath(path) + (e.query.empty() ? "" : "?" + e.query);

    curl_slist* headers = nullptr;
    if (!e.contentType.empty()) {
      headers = curl_slist_append(headers, ("Content-Type: " + e.contentType).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (!body.empty() || e.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, e.method == "POST" ? nullptr : e.method.c_str());
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(headers);
    if (status != e.status) ++mismatches_;
    if (status >= 200 && status < 300 && !e.answer.empty()) {
      json o = json::parse(e.answer, nullptr, false);
      json n = json::parse(answer, nullptr, false);
      if (!o.is_discarded() && !n.is_discarded()) refs_.Learn(o, n);
    }
  }

  std::string base_, cert_, user_, password_;
  bool bare_ = false;
  size_t bareWorkers_ = 0;
  StateInfo state_;
  std::vector<bool> doneByStart_ ABSL_GUARDED_BY(mu_);
  RefMap refs_;
  std::vector<Entry>* entries_ = nullptr;
  std::atomic<size_t> next_{0};
  absl::Mutex mu_;
  size_t donePrefix_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<bool> done_ ABSL_GUARDED_BY(mu_);
  std::vector<CURL*> handles_ ABSL_GUARDED_BY(mu_);
  size_t journalInFlight_ = 0;
  std::atomic<size_t> inFlight_{0}, maxInFlight_{0};
  std::atomic<long> mismatches_{0};
};

bool load(const std::string& file, std::vector<Entry>& out) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_array()) return false;
  for (const json& x : j) {
    Entry e;
    e.method = x.value("method", "GET");
    e.path = x.value("path", "");
    e.query = x.value("query", "");
    e.body = x.value("body", "");
    e.status = x.value("status", 0);
    e.start = x.value("start_us", int64_t{0});
    e.end = x.value("end_us", int64_t{0});
    e.answer = x.value("answer", "");
    if (x.contains("headers")) e.contentType = x["headers"].value("Content-Type", "");
    out.push_back(std::move(e));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, cert;
  size_t bareWorkers = 0;
  std::string stateFile, refsIn, refsOut;
  std::vector<std::string> journals;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--cert" && i + 1 < argc) {
      cert = argv[++i];
    } else if (a == "--bare" && i + 1 < argc) {
      bareWorkers = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--state" && i + 1 < argc) {
      stateFile = argv[++i];
    } else if (a == "--refs-in" && i + 1 < argc) {
      refsIn = argv[++i];
    } else if (a == "--refs-out" && i + 1 < argc) {
      refsOut = argv[++i];
    } else {
      journals.push_back(a);
    }
  }
  StateInfo state;
  if (bareWorkers > 0 && (stateFile.empty() || !loadState(stateFile, state))) {
    std::fprintf(stderr, "bench-replay: --bare needs --state with the host's state\n");
    return 2;
  }
  if (port.empty() || cert.empty() || journals.empty()) {
    std::fprintf(stderr,
                 "usage: bench-replay --port P --cert FILE [--bare N --state STATE.json] "
                 "[--refs-in FILE] [--refs-out FILE] JOURNAL.json...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* user = std::getenv("BENCH_USER");
  const char* password = std::getenv("BENCH_PASSWORD");
  Replayer r("https://127.0.0.1:" + port, cert, user ? user : "", password ? password : "",
             bareWorkers, std::move(state));
  if (!refsIn.empty()) {
    std::ifstream in(refsIn);
    std::stringstream text;
    text << in.rdbuf();
    json saved = json::parse(text.str(), nullptr, false);
    if (!saved.is_object()) {
      std::fprintf(stderr, "bench-replay: cannot read the references %s\n", refsIn.c_str());
      return 1;
    }
    r.refs().Load(saved);
  }
  int rc = 0;
  for (const std::string& file : journals) {
    std::vector<Entry> entries;
    if (!load(file, entries)) {
      std::fprintf(stderr, "bench-replay: cannot read the journal %s\n", file.c_str());
      return 1;
    }
    json result = r.Run(file, entries);
    std::printf("%s\n", result.dump().c_str());
    std::fflush(stdout);
    if (result["status_mismatches"].get<long>() != 0) rc = 1;
  }
  if (!refsOut.empty()) {
    std::ofstream out(refsOut);
    out << r.refs().Save().dump();
    if (!out) {
      std::fprintf(stderr, "bench-replay: cannot write the references %s\n", refsOut.c_str());
      return 1;
    }
  }
  return rc;
}
