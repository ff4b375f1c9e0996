// bench-grpc-min: the gRPC baselines.
//
// Without arguments: the start-up baseline. A gRPC server on a Unix socket in
// a fresh directory, which prints one line in the plugin's handshake form
// once it listens and serves until SIGTERM or SIGINT; then it removes the
// socket and the directory.
//
// --client CALLS [--concurrency N] [--payload BYTES]: the per-call baseline.
// The same server and a client in this one process, over the Unix socket:
// N threads each make blocking unary calls (callback API, the thread waits
// for the answer, as a host's worker does) until CALLS are done; the server
// echoes the request. Prints one JSON line with the process CPU (user and
// system) per round trip, client and server together.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace {

// Answers every call on any method with the message it received.
class EchoService : public grpc::CallbackGenericService {
  class Echo : public grpc::ServerGenericBidiReactor {
   public:
    Echo() { StartRead(&msg_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        StartWriteAndFinish(&msg_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer msg_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Echo();
  }
};

struct Listening {
  std::string dir, socket;
  EchoService service;
  std::unique_ptr<grpc::Server> server;

  bool Start() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/grpc-min-XXXXXX";
    if (!mkdtemp(dir.data())) {
      std::perror("bench-grpc-min: mkdtemp");
      return false;
    }
    socket = dir + "/plugin.sock";
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    server = builder.BuildAndStart();
    if (!server) {
      std::fprintf(stderr, "bench-grpc-min: cannot listen on %s\n", socket.c_str());
      rmdir(dir.c_str());
      return false;
    }
    return true;
  }

  void Stop() {
    server->Shutdown();
    unlink(socket.c_str());
    rmdir(dir.c_str());
  }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One unary call; the calling thread waits for its answer.
bool callOnce(grpc::GenericStub& stub, const grpc::ByteBuffer& req) {
  grpc::ClientContext ctx;
  grpc::ByteBuffer resp;
  struct Answer {
    absl::Mutex mu;
    bool done ABSL_GUARDED_BY(mu) = false;
    bool ok ABSL_GUARDED_BY(mu) = false;
  } answer;
  stub.UnaryCall(&ctx, "/bench.Echo/Call", grpc::StubOptions(), &req, &resp, [&](grpc::Status st) {
    absl::MutexLock l(&answer.mu);
    answer.ok = st.ok();
    answer.done = true;
  });
  absl::MutexLock l(&answer.mu);
  answer.mu.Await(absl::Condition(&answer.done));
  return answer.ok;
}

// Runs `calls` calls from `threads` threads; false when one failed.
bool runCalls(grpc::GenericStub& stub, const grpc::ByteBuffer& req, long calls, int threads) {
  std::atomic<long> left{calls};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        if (!callOnce(stub, req)) failed = true;
      }
    });
  }
  for (auto& t : pool) t.join();
  return !failed;
}

int clientMain(long calls, int threads, size_t payload) {
  Listening l;
  if (!l.Start()) return 1;
  auto channel = grpc::CreateChannel("unix:" + l.socket, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string body(payload, 'x');
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  // Warm-up: the connection, the threads of both sides and their caches.
  bool ok = runCalls(stub, req, std::max(200L, calls / 10), threads);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds();
  ok = ok && runCalls(stub, req, calls, threads);
  const double cpu = cpuSeconds() - c0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  channel.reset();
  l.Stop();
  if (!ok) {
    std::fprintf(stderr, "bench-grpc-min: a call failed\n");
    return 1;
  }
  std::printf(
      "{\"calls\": %ld, \"concurrency\": %d, \"payload\": %zu, \"seconds\": %.6f, "
      "\"cpu_seconds\": %.6f, \"cpu_us_per_call\": %.2f}\n",
      calls, threads, payload, secs, cpu, cpu / static_cast<double>(calls) * 1e6);
  return 0;
}

int serverMain() {
  // Blocked before gRPC starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Listening l;
  if (!l.Start()) return 1;
  std::printf("5|unix|%s|grpc\n", l.socket.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  l.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 0;
  int threads = 1;
  size_t payload = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--client") {
      calls = v;
    } else if (flag == "--concurrency") {
      threads = static_cast<int>(v);
    } else if (flag == "--payload") {
      payload = static_cast<size_t>(v);
    } else {
      std::fprintf(stderr, "bench-grpc-min: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || threads < 1) {
    std::fprintf(stderr,
                 "usage: bench-grpc-min [--client CALLS [--concurrency N] [--payload BYTES]]\n");
    return 2;
  }
  return calls > 0 ? clientMain(calls, threads, payload) : serverMain();
}
