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
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "plugin/call_pool.h"
#include "plugin/engine.h"
#include "plugin/plugin.h"
#include "proto/provider.grpc.pb.h"

namespace plugin {
namespace pb = veldmark::plugin;

namespace {

// The Engine's methods as gRPC methods; errors travel in the replies, so
// every call the plugin could parse is answered with OK. The calls that only
// compute are answered on the gRPC thread that runs the handler. The calls
// that wait for the appliance run on the CallPool, which finishes their
// reactors: gRPC runs handlers on a few threads (about half the cores, 2 to
// 16), and handlers that blocked would hold the host's parallelism to that.
class ProviderService final : public pb::Provider::CallbackService {
 public:
  ProviderService(Engine& engine, CallPool& pool) : engine_(engine), pool_(pool) {}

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
    work();
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // The request and response stay valid until the reactor is finished.
  template <class Work>
  grpc::ServerUnaryReactor* answerAside(grpc::CallbackServerContext* ctx, Work work) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    pool_.Run([reactor, work = std::move(work)] {
      work();
      reactor->Finish(grpc::Status::OK);
    });
    return reactor;
  }

  Engine& engine_;
  CallPool& pool_;
};

void complain(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Stop writes to this pipe; the main thread waits on it and on the signals.
int stopPipe[2] = {-1, -1};

void requestStop() {
  char c = 's';
  ssize_t n = write(stopPipe[1], &c, 1);
  (void)n;
}

// SIGTERM and SIGINT are blocked in every thread (gRPC's threads inherit the
// mask) and read through a signalfd, so no thread is ever interrupted.
// SIGUSR1 asks for the heap figure (reportHeap).
sigset_t servedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

int blockServedSignals() {
  sigset_t set = servedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// One line on standard error with the bytes malloc has handed out and not
// had back, however many pages its arenas keep: what a leak makes grow.
void reportHeap() {
  struct mallinfo2 m = mallinfo2();
  complain("plugin: heap in use: " + std::to_string(m.uordblks + m.hblkhd) + " bytes");
}

// A descriptor that becomes readable when the host ends, or -1 when the host
// is gone already or the kernel has no pidfd_open (then the parent is looked
// at every half second).
int openHost(pid_t host) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
  if (fd >= 0 && getppid() != host) {
    close(fd);
    return -1;
  }
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool hostGone(int hostFd, pid_t host, int waitMs) {
  if (hostFd < 0) return getppid() != host;
  pollfd p = {hostFd, POLLIN, 0};
  return poll(&p, 1, waitMs) > 0;
}

// Waits for Stop, a stop signal or the end of the host; true when the host
// is gone.
bool waitForStop(int signalFd, int hostFd, pid_t host) {
  pollfd fds[3] = {{stopPipe[0], POLLIN, 0}, {signalFd, POLLIN, 0}, {hostFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, hostFd >= 0 ? 3 : 2, hostFd >= 0 ? -1 : 500);
    if (n < 0 && errno != EINTR) return false;
    if (hostGone(hostFd, host, 0)) return true;
    if (fds[0].revents & POLLIN) return false;
    if ((fds[1].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGUSR1) {
      reportHeap();
      continue;
    }
    // The host's parent-death signal comes when its thread that started us
    // ends, a moment before the host itself is gone.
    return info.ssi_pid == static_cast<uint32_t>(host) && hostGone(hostFd, host, 200);
  }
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
            int signalFd, pid_t host, size_t maxCallThreads) {
  std::string socketPath = dir + "/plugin.sock";
  const int hostFd = openHost(host);
  CallPool pool(maxCallThreads);
  ProviderService service(engine, pool);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    complain("plugin: cannot listen on unix:" + socketPath);
    if (hostFd >= 0) close(hostFd);
    return 1;
  }
  std::string line = std::to_string(engine.version()) + "|unix|" + socketPath + "|grpc\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  // Without a host nobody receives the answers or records what a call
  // still does: its work is cancelled at once. Otherwise the calls that wait
  // get up to 5 seconds to finish, and then what is left is cancelled (the
  // provider's hook: gRPC's own shutdown deadline cannot end their work).
  const bool gone = waitForStop(signalFd, hostFd, host);
  if (hostFd >= 0) close(hostFd);
  if (gone && cancel) cancel();
  const bool idle = pool.WaitIdle(absl::Now() + absl::Seconds(5));
  if (!gone && !idle && cancel) cancel();
  // New calls are refused from here; the quick calls under way and the
  // cancelled ones answer, and the replies get a short moment to leave.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  pool.Join();
  unlink(socketPath.c_str());
  rmdir(dir.c_str());
  return 0;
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

// What a person who runs the plugin by hand can ask of it.
int printHelp(const std::string& argv0) {
  const std::string name = argv0.substr(argv0.find_last_of('/') + 1);
  std::fputs(("Usage: " + name +
              " --version | --help\n\n"
              "This binary is a plugin. Its host (plugin-host or Veldmark) starts it and talks to "
              "it over the host's plugin protocol; run directly, it only answers these options.\n"
              "\n"
              "Options:\n"
              "  --version  print the program's name and version\n"
              "  --help     print this text\n")
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Serve(int argc, char** argv, const ProviderFactory& factory, const ServeOptions& options) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion(factory, argv[0]);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return printHelp(argv[0]);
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
  int signalFd = blockServedSignals();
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
    status = serveOn(engine, cancel, dir, signalFd, host, options.maxCallThreads);
  }
  unlink((dir + "/plugin.sock").c_str());
  rmdir(dir.c_str());
  close(signalFd);
  close(stopPipe[0]);
  close(stopPipe[1]);
  return status;
}

}  // namespace plugin
