// Serve(): the handshake with the host and the gRPC server (callback API) on
// a private Unix socket.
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

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "plugin/engine.h"
#include "plugin/plugin.h"
#include "proto/provider.grpc.pb.h"

namespace plugin {
namespace pb = veldmark::plugin;

namespace {

// Counts the calls whose answer is not yet handed to gRPC, so that a stop
// can wait for them without polling.
class InFlight {
 public:
  void Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }

  // True when no call is in flight any more before `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_.wait_until(lock, deadline, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;  // guarded by mu_
};

// Runs each call that waits for the appliance at once on a thread of its
// own. A thread whose call is done waits for the next one instead of ending:
// a new thread per call cost about 0.3 ms of CPU, as much as the gRPC call.
// The threads are never joined; the process ends with _exit.
class Waiters {
 public:
  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        return;
      }
    }
    try {
      std::thread([this, task]() mutable {
        task();
        task = nullptr;
        loop();
      }).detach();
    } catch (const std::system_error&) {
      task();  // no thread to be had: answer here rather than not at all
    }
  }

 private:
  [[noreturn]] void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // threads waiting for a task; guarded by mu_
};

// The Engine's methods as gRPC methods; errors travel in the replies, so
// every call the plugin could parse is answered with OK. The calls that only
// compute are answered on the gRPC thread that runs the handler. The calls
// that wait for the appliance (ConfigureProvider, ApplyResourceChange,
// ReadResource) each get a thread of their own (Waiters) that finishes the
// reactor: gRPC runs handlers on a few threads (about half the cores, 2 to
// 16), and handlers that blocked would hold the host's parallelism to that.
class ProviderService final : public pb::Provider::CallbackService {
 public:
  ProviderService(Engine& engine, InFlight& inFlight) : engine_(engine), inFlight_(inFlight) {}

  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* ctx,
                                      const pb::GetSchemaRequest* req,
                                      pb::GetSchemaResponse* resp) override {
    return answer(ctx, [&] { engine_.GetSchema(*req, resp); });
  }
  grpc::ServerUnaryReactor* ConfigureProvider(grpc::CallbackServerContext* ctx,
                                              const pb::ConfigureProviderRequest* req,
                                              pb::ConfigureProviderResponse* resp) override {
    return answerAside(ctx, [this, req, resp] { engine_.ConfigureProvider(*req, resp); });
  }
  grpc::ServerUnaryReactor* ValidateResourceConfig(
      grpc::CallbackServerContext* ctx, const pb::ValidateResourceConfigRequest* req,
      pb::ValidateResourceConfigResponse* resp) override {
    return answer(ctx, [&] { engine_.ValidateResourceConfig(*req, resp); });
  }
  grpc::ServerUnaryReactor* PlanResourceChange(grpc::CallbackServerContext* ctx,
                                               const pb::PlanResourceChangeRequest* req,
                                               pb::PlanResourceChangeResponse* resp) override {
    return answer(ctx, [&] { engine_.PlanResourceChange(*req, resp); });
  }
  grpc::ServerUnaryReactor* ApplyResourceChange(grpc::CallbackServerContext* ctx,
                                                const pb::ApplyResourceChangeRequest* req,
                                                pb::ApplyResourceChangeResponse* resp) override {
    return answerAside(ctx, [this, req, resp] { engine_.ApplyResourceChange(*req, resp); });
  }
  grpc::ServerUnaryReactor* ReadResource(grpc::CallbackServerContext* ctx,
                                         const pb::ReadResourceRequest* req,
                                         pb::ReadResourceResponse* resp) override {
    return answerAside(ctx, [this, req, resp] { engine_.ReadResource(*req, resp); });
  }
  grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext* ctx, const pb::StopRequest* req,
                                 pb::StopResponse* resp) override {
    return answer(ctx, [&] { engine_.Stop(*req, resp); });
  }

 private:
  template <class Work>
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, const Work& work) {
    inFlight_.Enter();
    work();
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    inFlight_.Leave();
    return reactor;
  }

  // The request and response stay valid until the reactor is finished.
  template <class Work>
  grpc::ServerUnaryReactor* answerAside(grpc::CallbackServerContext* ctx, Work work) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    inFlight_.Enter();
    waiters_.Run([this, reactor, work = std::move(work)] {
      work();
      reactor->Finish(grpc::Status::OK);
      inFlight_.Leave();
    });
    return reactor;
  }

  Engine& engine_;
  InFlight& inFlight_;
  Waiters waiters_;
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

int serveOn(Engine& engine, const std::function<void()>& cancel, const std::string& dir,
            int signalFd, pid_t host) {
  std::string socketPath = dir + "/plugin.sock";
  InFlight inFlight;
  ProviderService service(engine, inFlight);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    complain("plugin: cannot listen on unix:" + socketPath);
    return 1;
  }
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
  const bool idle = inFlight.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!hostGone && !idle && cancel) cancel();
  // Waits for the handlers still running (cancelled above) to answer.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  unlink(socketPath.c_str());
  rmdir(dir.c_str());
  // Every call is answered and the socket is gone. Tearing down gRPC (its
  // threads are joined one by one), the provider and the static objects took
  // 20 to 50 ms that the host spends waiting for our exit; the kernel frees
  // all of it at once. The logger writes unbuffered; stdio is flushed here.
  std::fflush(nullptr);
  _exit(0);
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

int Serve(int argc, char** argv, const ProviderFactory& factory, const ServeOptions& options) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion(factory, argv[0]);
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

  // Before the provider or gRPC start any thread.
  if (options.mallocArenaMax > 0) mallopt(M_ARENA_MAX, options.mallocArenaMax);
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
