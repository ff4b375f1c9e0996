// bench-grpc-min: the start-up baseline. A gRPC server with no services on
// a Unix socket in a fresh directory, which prints one line in the plugin's
// handshake form once it listens and serves until SIGTERM or SIGINT; then it
// removes the socket and the directory.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

int main() {
  // Blocked before gRPC starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/grpc-min-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("bench-grpc-min: mkdtemp");
    return 1;
  }
  const std::string socket = dir + "/plugin.sock";
  // gRPC refuses to start a server without a service; the callback form
  // needs no completion queue of our own.
  grpc::CallbackGenericService service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bench-grpc-min: cannot listen on %s\n", socket.c_str());
    rmdir(dir.c_str());
    return 1;
  }
  std::printf("5|unix|%s|grpc\n", socket.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  unlink(socket.c_str());
  rmdir(dir.c_str());
  return 0;
}
