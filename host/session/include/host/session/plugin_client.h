// Starts a provider plugin as a child process, performs the handshake and
// connects to its gRPC service.
//
// Handshake: the child gets VELDMARK_PLUGIN_MAGIC_COOKIE and the offered
// versions in VELDMARK_PLUGIN_PROTOCOL_VERSIONS, and answers with one line
// "VERSION|unix|SOCKETPATH|grpc" on standard output. Everything it writes
// afterwards (and all of its standard error) is copied line by line into the
// log file by two threads. After copying a burst a thread pauses for
// kLogGather before reading again, so that the lines a busy plugin writes
// meanwhile cost one wake-up and one write together rather than one each; a
// line waits that long at most before it is filed.
//
// Threading: stub() may be used from many threads at once.
#pragma once

#include <grpc/grpc.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/mutex.h"
#include "host/session/log_filter.h"
#include "plugin/handshake.h"
#include "proto/provider.grpc.pb.h"

namespace host {

using plugin::kMagicCookie;
using plugin::kMagicCookieEnv;
using plugin::kProtocolVersionsEnv;
// The largest plugin answer the host takes in: far above anything a plugin
// sends, so that no answer (and no state it carries) is refused for size.
inline constexpr int kMaxAnswerBytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kLogGather{2};

struct PluginOptions {
  std::string path;
  std::string offered = "4,5";          // comma-separated protocol versions
  std::string logPath;                  // empty: the plugin's output is dropped
  LogLevel logLevel = LogLevel::Trace;  // the least level filed (Off: none)
  int handshakeTimeoutMs = 30000;
};

// Appends whole lines to a file; shared by the pipe readers. Each call is one
// write under the lock, so lines of the two readers never mix.
class LogFile {
 public:
  static absl::StatusOr<std::shared_ptr<LogFile>> Open(const std::string& path);
  ~LogFile();
  void WriteLine(std::string line);
  // `lines`: whole lines, each with its line end.
  void WriteLines(std::string_view lines);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  common::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_);
};

class PluginClient {
 public:
  static absl::StatusOr<std::unique_ptr<PluginClient>> Start(const PluginOptions& options);

  // Start in two steps, so that the plugin starts up while the caller does
  // other work: Launch starts the process (never null; an error is kept for
  // Connect), Connect reads the handshake and connects. A client that was
  // launched and never connected ends the process when it is destroyed.
  static std::unique_ptr<PluginClient> Launch(const PluginOptions& options);
  absl::Status Connect();
  // Shuts the plugin down if Shutdown was not called.
  ~PluginClient();
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  int version() const { return version_; }
  veldmark::plugin::Provider::Stub& stub() { return *stub_; }

  // Whether the plugin process has ended (waiting up to waitMs for it to
  // end): then how, as "plugin PATH was killed by signal 9 (SIGKILL)".
  // Threading: any thread; callers wait for one another.
  std::optional<std::string> Ended(int waitMs);

  // Asks the plugin to stop and releases the connection to it, without
  // waiting for it to end: no call may follow. Shutdown does it when it
  // was not done.
  void RequestStop();
  // Asks the plugin to stop, waits for it (killing it after `grace`) and
  // returns an error when it did not exit with status 0; an end that Ended
  // reported already is not reported again.
  absl::Status Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  PluginClient() = default;
  absl::Status spawn();
  void startDrains(std::string pendingStdout);
  // Connect's steps: the handshake line (what the plugin wrote to standard
  // error meanwhile filed, the drains started), the plugin's end when it
  // ended before it (its status; the process is reaped), and the channel.
  absl::StatusOr<std::string> awaitHandshakeLine();
  int reapEnding();
  void fileStartupErrors(const std::string& err);
  absl::Status connectChannel(const std::string& socket);

  PluginOptions opt_;
  absl::Status launchError_;
  std::chrono::steady_clock::time_point launchedAt_;
  std::string path_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int version_ = 0;
  std::shared_ptr<LogFile> log_;
  LogFilter outFilter_{LogLevel::Trace};  // used by the stdout drain only
  LogFilter errFilter_{LogLevel::Trace};  // by the handshake, then the stderr drain
  std::thread outThread_;
  std::thread errThread_;
  // gRPC starts up (its threads and tables: milliseconds) while the plugin
  // does, instead of when the channel is made; it outlives the channel.
  struct GrpcStarted {
    GrpcStarted() { grpc_init(); }
    ~GrpcStarted() { grpc_shutdown(); }
    GrpcStarted(const GrpcStarted&) = delete;
    GrpcStarted& operator=(const GrpcStarted&) = delete;
  };
  std::optional<GrpcStarted> grpc_;
  // Set by Shutdown: the drains copy what is left without pausing.
  std::atomic<bool> ending_{false};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<veldmark::plugin::Provider::Stub> stub_;
  bool shutDown_ = false;
  common::Mutex endMu_;
  // Set once Ended saw the process end.
  std::optional<int> endStatus_ ABSL_GUARDED_BY(endMu_);
};

}  // namespace host
