// Serve(): the handshake with the host and the gRPC server on a private
// Unix socket.
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/engine.h"
#include "plugin/plugin.h"
#include "proto/provider.grpc.pb.h"

namespace plugin {
namespace pb = veldmark::plugin;

namespace {

// Runs the calls that wait for the appliance, so that the polling thread
// stays free. It grows by one thread whenever a task finds no idle thread,
// so as many tasks run at once as the host sends, and keeps its threads
// until it is destroyed; the destructor waits for every queued task.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Run(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > static_cast<size_t>(idle_)) {
      threads_.emplace_back([this] { loop(); });
    } else {
      wake_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One event on the completion queue.
class Tag {
 public:
  virtual ~Tag() = default;
  virtual void Proceed(bool ok) = 0;
};

// What every call needs; outlives all calls.
struct CallEnv {
  pb::Provider::AsyncService* service;
  grpc::ServerCompletionQueue* cq;
  Workers* workers;
  std::atomic<int>* inFlight;  // calls received and not yet answered
};

// One method: how to ask gRPC for its next call and what the Engine does.
// `waits` marks the methods that talk to the appliance: they run on a
// worker; the others are pure computation and run on the polling thread.
template <class Req, class Resp>
struct Method {
  using Request = void (pb::Provider::AsyncService::*)(grpc::ServerContext*, Req*,
                                                       grpc::ServerAsyncResponseWriter<Resp>*,
                                                       grpc::CompletionQueue*,
                                                       grpc::ServerCompletionQueue*, void*);
  Request request;
  std::function<void(const Req&, Resp*)> handle;
  bool waits;
};

// One call of a method: waits for its request, has the Engine handle it,
// answers, and deletes itself once the answer is done. Each received call
// first posts the next one, so calls of one method can overlap.
//
// After the answer two parties hold the call: the thread that answered
// (until Finish has returned) and the answer's completion event. The last
// to let go deletes it; the atomic count is what orders the deletion after
// the other's last access, as far as ThreadSanitizer can tell.
template <class Req, class Resp>
class Call final : public Tag {
 public:
  Call(const Method<Req, Resp>* method, const CallEnv* env)
      : method_(method), env_(env), writer_(&ctx_) {
    (env_->service->*method_->request)(&ctx_, &req_, &writer_, env_->cq, env_->cq, this);
  }

  void Proceed(bool ok) override {
    if (answered_.load(std::memory_order_acquire)) {
      release();  // the answer's event, whether it reached the host or not
      return;
    }
    if (!ok) {  // no call came: the server is shutting down
      delete this;
      return;
    }
    new Call(method_, env_);
    ++*env_->inFlight;
    if (method_->waits) {
      env_->workers->Run([this] { answer(); });
    } else {
      answer();
    }
  }

 private:
  void answer() {
    method_->handle(req_, &resp_);
    answered_.store(true, std::memory_order_release);
    writer_.Finish(resp_, grpc::Status::OK, this);
    --*env_->inFlight;
    release();
  }

  void release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  const Method<Req, Resp>* method_;
  const CallEnv* env_;
  grpc::ServerContext ctx_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> writer_;
  std::atomic<bool> answered_{false};
  std::atomic<int> holders_{2};
};

// The Engine's methods as gRPC methods; errors travel in the replies.
struct Methods {
  using S = pb::Provider::AsyncService;
  explicit Methods(Engine* e)
      : getSchema{&S::RequestGetSchema, [e](auto& q, auto* r) { e->GetSchema(q, r); }, false},
        configure{&S::RequestConfigureProvider,
                  [e](auto& q, auto* r) { e->ConfigureProvider(q, r); }, true},
        validate{&S::RequestValidateResourceConfig,
                 [e](auto& q, auto* r) { e->ValidateResourceConfig(q, r); }, false},
        plan{&S::RequestPlanResourceChange, [e](auto& q, auto* r) { e->PlanResourceChange(q, r); },
             false},
        apply{&S::RequestApplyResourceChange,
              [e](auto& q, auto* r) { e->ApplyResourceChange(q, r); }, true},
        read{&S::RequestReadResource, [e](auto& q, auto* r) { e->ReadResource(q, r); }, true},
        stop{&S::RequestStop, [e](auto& q, auto* r) { e->Stop(q, r); }, false} {}

  void PostAll(const CallEnv* env) const {
    new Call(&getSchema, env);
    new Call(&configure, env);
    new Call(&validate, env);
    new Call(&plan, env);
    new Call(&apply, env);
    new Call(&read, env);
    new Call(&stop, env);
  }

  Method<pb::GetSchemaRequest, pb::GetSchemaResponse> getSchema;
  Method<pb::ConfigureProviderRequest, pb::ConfigureProviderResponse> configure;
  Method<pb::ValidateResourceConfigRequest, pb::ValidateResourceConfigResponse> validate;
  Method<pb::PlanResourceChangeRequest, pb::PlanResourceChangeResponse> plan;
  Method<pb::ApplyResourceChangeRequest, pb::ApplyResourceChangeResponse> apply;
  Method<pb::ReadResourceRequest, pb::ReadResourceResponse> read;
  Method<pb::StopRequest, pb::StopResponse> stop;
};

// Stop writes to this pipe; the main thread waits on it and on the signals.
int stopPipe[2] = {-1, -1};

void requestStop() {
  char c = 's';
  ssize_t n = write(stopPipe[1], &c, 1);
  (void)n;
}

// SIGTERM and SIGINT are blocked in every thread (gRPC's threads inherit the
// mask) and read through a signalfd, so no thread is ever interrupted.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits for Stop, a stop signal or the end of the host; true when the host
// is gone (this process has a new parent). A host that sets a parent-death
// signal ends the wait at once; for any other the parent is looked at twice a
// second.
bool waitForStop(int signalFd, pid_t host) {
  pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {signalFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, 500);
    if (getppid() != host) return true;
    if (n > 0 && (fds[1].revents & POLLIN) == 0) return false;
    if (n > 0) break;
  }
  // A parent-death signal comes when the host's thread that started us
  // ends, a moment before the host itself is gone and we are handed to a
  // new parent.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    if (getppid() != host) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void complain(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The highest version of {4, 5} in the host's comma-separated offer, or 0.
int agreeVersion(const std::string& offer) {
  int best = 0;
  std::stringstream in(offer);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    item = item.substr(b, e - b + 1);
    if (item == "4" && best < kProtocolV4) best = kProtocolV4;
    if (item == "5") best = kProtocolV5;
  }
  return best;
}

// A fresh directory only this user can enter, for the socket. Falls back to
// /tmp when $TMPDIR would make the socket path too long for a Unix address.
std::string makeSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  if (base.size() + std::strlen("/plugin-XXXXXX/plugin.sock") > kMaxPath) base = "/tmp";
  std::string templ = base + "/plugin-XXXXXX";
  if (!mkdtemp(templ.data())) return "";
  chmod(templ.c_str(), 0700);
  return templ;
}

// One thread polls the completion queue and answers the quick calls itself:
// with the sync server's pool, two or more threads took turns at the queue
// and handed it over with a wake-up on every call (about 6 context switches
// and 350 us of CPU per call on both sides together).
int serveOn(Engine& engine, const std::function<void()>& cancel, const std::string& dir,
            int signalFd, pid_t host) {
  std::string socketPath = dir + "/plugin.sock";
  pb::Provider::AsyncService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    complain("plugin: cannot listen on unix:" + socketPath);
    return 1;
  }
  Methods methods(&engine);
  std::atomic<int> inFlight{0};
  auto workers = std::make_unique<Workers>();
  CallEnv env{&service, cq.get(), workers.get(), &inFlight};
  methods.PostAll(&env);
  std::thread poller([&cq] {
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
  });
  std::string line = std::to_string(engine.version()) + "|unix|" + socketPath + "|grpc\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  // Without a host nobody receives the answers or records what a call
  // still does: its work is cancelled at once. Otherwise the calls get up to
  // 5 seconds to finish (Shutdown alone would wait for its whole deadline
  // while a host keeps an idle connection open), and then what is left is
  // cancelled; the replies get a short moment to leave.
  const bool hostGone = waitForStop(signalFd, host);
  if (hostGone && cancel) cancel();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (inFlight.load() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!hostGone && inFlight.load() > 0 && cancel) cancel();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  // A call still running (cancelled above) answers into a queue that is not
  // yet shut down.
  workers.reset();
  cq->Shutdown();
  poller.join();
  unlink(socketPath.c_str());
  rmdir(dir.c_str());
  // Every call is answered and the socket is gone. Tearing down gRPC (its
  // threads are joined one by one), the provider and the static objects took
  // 20 to 50 ms that the host spends waiting for our exit; the kernel frees
  // all of it at once. The logger writes unbuffered; stdio is flushed here.
  std::fflush(nullptr);
  _exit(0);
}

// The process's arguments, argv[0] first. Read from /proc so that the entry
// point hands Serve nothing but the provider.
std::vector<std::string> commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

int printVersion(const ProviderFactory& factory, const std::string& argv0) {
  std::string version;
  try {
    version = factory().version;
  } catch (const std::exception& e) {
    complain(std::string("plugin: the provider definition failed: ") + e.what());
    return 1;
  }
  if (version.empty()) {
    complain("This binary is a plugin and has no command-line options.");
    return 1;
  }
  std::string name = argv0.substr(argv0.find_last_of('/') + 1);
  std::fputs((name + " " + version + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Serve(const ProviderFactory& factory) {
  if (std::vector<std::string> args = commandLine(); args.size() == 2 && args[1] == "--version") {
    return printVersion(factory, args[0]);
  }
  const pid_t host = getppid();
  const char* cookie = std::getenv(kMagicCookieEnv);
  if (!cookie || std::strcmp(cookie, kMagicCookie) != 0) {
    complain(
        "This binary is a plugin. It is meant to be started by its host (plugin-host or "
        "Veldmark), not run directly.");
    return 1;
  }
  const char* offered = std::getenv(kProtocolVersionsEnv);
  std::string offer = (offered && *offered) ? offered : "4";
  int version = agreeVersion(offer);
  if (version == 0) {
    complain("no common protocol version: host offers " + offer + ", plugin speaks 4,5");
    return 1;
  }

  // Before the provider or gRPC start any thread. glibc gives each of the
  // about 30 threads (gRPC's event engine and timers, the poller, the
  // workers) its own malloc arena; the heap in use is a few MB, so two
  // arenas hold it with less memory left idle and little contention.
  mallopt(M_ARENA_MAX, 2);
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph. gRPC takes several locks per call,
  // so that costs more CPU than the call's own work.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  int signalFd = blockStopSignals();
  if (signalFd < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
    complain(std::string("plugin: cannot wait for signals: ") + std::strerror(errno));
    return 1;
  }

  ProviderDef def;
  try {
    def = factory();
  } catch (const std::exception& e) {
    complain(std::string("plugin: the provider definition failed: ") + e.what());
    return 1;
  }

  std::string dir = makeSocketDir();
  if (dir.empty()) {
    complain(std::string("plugin: cannot create the socket directory: ") + std::strerror(errno));
    return 1;
  }
  int status;
  {
    std::function<void()> cancel = def.cancel;
    Engine engine(std::move(def), version, requestStop);
    status = serveOn(engine, cancel, dir, signalFd, host);
  }
  unlink((dir + "/plugin.sock").c_str());
  rmdir(dir.c_str());
  return status;
}

}  // namespace plugin
