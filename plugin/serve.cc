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
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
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

// Counts the calls being handled, so that shutdown can let them finish.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& n) : n_(n) { ++n_; }
  ~InFlight() { --n_; }

 private:
  std::atomic<int>& n_;
};

// Thin handlers: the Engine does the work and reports errors in the replies.
class ProviderService final : public pb::Provider::Service {
 public:
  explicit ProviderService(Engine* engine) : engine_(engine) {}

  // Waits up to `limit` for the calls in progress to return.
  void Drain(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  grpc::Status GetSchema(grpc::ServerContext*, const pb::GetSchemaRequest* req,
                         pb::GetSchemaResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->GetSchema(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status ConfigureProvider(grpc::ServerContext*, const pb::ConfigureProviderRequest* req,
                                 pb::ConfigureProviderResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->ConfigureProvider(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status ValidateResourceConfig(grpc::ServerContext*,
                                      const pb::ValidateResourceConfigRequest* req,
                                      pb::ValidateResourceConfigResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->ValidateResourceConfig(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status PlanResourceChange(grpc::ServerContext*, const pb::PlanResourceChangeRequest* req,
                                  pb::PlanResourceChangeResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->PlanResourceChange(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status ApplyResourceChange(grpc::ServerContext*, const pb::ApplyResourceChangeRequest* req,
                                   pb::ApplyResourceChangeResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->ApplyResourceChange(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status ReadResource(grpc::ServerContext*, const pb::ReadResourceRequest* req,
                            pb::ReadResourceResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->ReadResource(*req, resp);
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext*, const pb::StopRequest* req,
                    pb::StopResponse* resp) override {
    InFlight guard(inFlight_);
    engine_->Stop(*req, resp);
    return grpc::Status::OK;
  }

 private:
  Engine* engine_;
  std::atomic<int> inFlight_{0};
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

void waitForStop(int signalFd) {
  pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {signalFd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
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

int serveOn(Engine& engine, const std::string& dir, int signalFd) {
  std::string socketPath = dir + "/plugin.sock";
  ProviderService service(&engine);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  // gRPC's sync server ends a thread after each call once more than
  // MAX_POLLERS (default 2) are idle, and starts one for the next call: with
  // the host's parallel calls that is a thread created and joined for almost
  // every call. Idle pollers only wait, so keep enough for the host.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 32);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    complain("plugin: cannot listen on unix:" + socketPath);
    return 1;
  }
  std::string line = std::to_string(engine.version()) + "|unix|" + socketPath + "|grpc\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  waitForStop(signalFd);
  // Shutdown waits for its whole deadline while a host keeps an idle
  // connection open, so wait for our own calls first and then give the
  // replies a short moment to leave.
  service.Drain(std::chrono::seconds(5));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  unlink(socketPath.c_str());
  return 0;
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
  // about 30 threads (gRPC's pollers and event engine, the provider's
  // workers) its own malloc arena; the heap in use is a few MB, so two
  // arenas hold it with less memory left idle and little contention.
  mallopt(M_ARENA_MAX, 2);
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph. gRPC takes several locks per call,
  // so that costs more CPU than the call's own work.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // libcurl's LDAP and RTMP libraries bring gnutls, whose initialisation at
  // load time costs about 0.9 MB resident. Only HTTPS is used here, and both
  // libraries initialise gnutls themselves when they need it. Set before
  // libcurl is loaded, and only if the user did not choose.
  setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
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
    Engine engine(std::move(def), version, requestStop);
    status = serveOn(engine, dir, signalFd);
  }
  unlink((dir + "/plugin.sock").c_str());
  rmdir(dir.c_str());
  return status;
}

}  // namespace plugin
