#include "host/session/plugin_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "host/state/file_util.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return "was killed by signal " + std::to_string(sig) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended";
}

// Waits up to `ms` for the child; returns true with its status when it ended.
// Blocks on a pidfd, so the exit is seen at once; polls only where the kernel
// has no pidfd_open.
bool waitFor(pid_t pid, int ms, int* status) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto reaped = [&] {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  };
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    if (reaped()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (fd >= 0) {
      struct pollfd pfd = {fd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(5000);
    }
  }
  if (fd >= 0) ::close(fd);
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// The environment of the child: ours without handshake variables, plus them.
std::vector<std::string> childEnv(const std::string& offered) {
  std::vector<std::string> env;
  const std::string cookiePrefix = std::string(kMagicCookieEnv) + "=";
  const std::string versionsPrefix = std::string(kProtocolVersionsEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.rfind(cookiePrefix, 0) == 0 || v.rfind(versionsPrefix, 0) == 0) continue;
    env.emplace_back(v);
  }
  env.push_back(cookiePrefix + kMagicCookie);
  env.push_back(versionsPrefix + offered);
  return env;
}

// The socket must be ours: a socket owned by this user in a directory that
// nobody else can enter.
absl::Status checkSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return absl::FailedPreconditionError("plugin socket " + path + " is not a socket");
  }
  if (st.st_uid != ::getuid()) {
    return absl::FailedPreconditionError("plugin socket " + path + " belongs to another user");
  }
  // Built in one step: g++ 12 warns (-Wrestrict, wrongly) about assigning a
  // literal to a string made by substr.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return absl::FailedPreconditionError("plugin socket directory " + dir +
                                         " is not private to this user");
  }
  return absl::OkStatus();
}

// What the plugin wrote before and with its handshake line.
struct StartupOutput {
  std::string out;  // standard output: the line, then what followed it
  std::string err;  // standard error, its first kMaxStartupBytes
  bool outOpen = true;
  bool errOpen = true;
};
constexpr size_t kMaxStartupBytes = 65536;

// Appends one read of `fd` to `into`, keeping at most `cap` bytes there;
// returns what read returned.
ssize_t readInto(int fd, std::string* into, size_t cap) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0 && into->size() < cap) into->append(buf, static_cast<size_t>(n));
  return n;
}

// The standard error of a plugin that is ending, up to its end.
void readToEnd(int errFd, StartupOutput* got) {
  while (got->errOpen) {
    const ssize_t n = readInto(errFd, &got->err, kMaxStartupBytes);
    if (n == 0 || (n < 0 && errno != EINTR)) got->errOpen = false;
  }
}

enum class HandshakeWait { kLine, kTimedOut, kPollFailed, kNoLineEnd, kOutClosed };

// Reads standard output until it holds a line end, collecting standard error
// meanwhile so that a chatty plugin cannot block on a full pipe.
HandshakeWait awaitLine(int outFd, int errFd, Clock::time_point deadline, StartupOutput* got) {
  while (got->out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HandshakeWait::kTimedOut;
    struct pollfd fds[2] = {{got->outOpen ? outFd : -1, POLLIN, 0},
                            {got->errOpen ? errFd : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return HandshakeWait::kPollFailed;
    if (got->errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      if (readInto(errFd, &got->err, kMaxStartupBytes) == 0) got->errOpen = false;
    }
    if (got->outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      if (readInto(outFd, &got->out, std::string::npos) == 0) got->outOpen = false;
    }
    if (got->out.size() > kMaxStartupBytes) return HandshakeWait::kNoLineEnd;
    if (!got->outOpen) return HandshakeWait::kOutClosed;
  }
  return HandshakeWait::kLine;
}

// An unavailable plugin: `why`, then what it wrote to standard error.
absl::Status unavailableWithStderr(std::string why, std::string err) {
  while (!err.empty() && err.back() == '\n') err.pop_back();
  if (!err.empty()) why += "; its standard error:\n" + err;
  return absl::UnavailableError(why);
}

// What the handshake line "VERSION|unix|SOCKETPATH|grpc" names.
struct Handshake {
  int version = 0;
  std::string socket;
};

absl::StatusOr<Handshake> parseHandshakeLine(const std::string& line, const PluginOptions& opt) {
  std::vector<std::string> fields = split(line, '|');
  if (fields.size() != 4 || fields[1] != "unix" || fields[3] != "grpc") {
    return absl::UnavailableError("plugin " + opt.path + " sent an invalid handshake line \"" +
                                  line + "\" (expected VERSION|unix|SOCKETPATH|grpc)");
  }
  bool offered = false;
  for (const auto& v : split(opt.offered, ',')) offered = offered || v == fields[0];
  if (!offered) {
    return absl::UnavailableError("plugin " + opt.path + " chose protocol version " + fields[0] +
                                  ", which the host did not offer (" + opt.offered + ")");
  }
  return Handshake{std::stoi(fields[0]), fields[2]};
}

}  // namespace

absl::StatusOr<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  // Appended to: never through a link, nor into another user's file;
  // /dev/null serves to drop the lines.
  absl::StatusOr<int> fd =
      OpenOwnFile(path, O_WRONLY | O_APPEND, "log file", OwnFileRules{.devices = true});
  if (!fd.ok()) return fd.status();
  return std::shared_ptr<LogFile>(new LogFile(*fd));
}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::WriteLine(std::string line) {
  line += '\n';
  WriteLines(line);
}

void LogFile::WriteLines(std::string_view lines) {
  common::MutexLock lock(&mu_);
  std::string_view rest(lines);
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk must not stop the run
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

absl::StatusOr<std::unique_ptr<PluginClient>> PluginClient::Start(const PluginOptions& opt) {
  std::unique_ptr<PluginClient> pc = Launch(opt);
  if (absl::Status err = pc->Connect(); !err.ok()) return err;
  return pc;
}

std::unique_ptr<PluginClient> PluginClient::Launch(const PluginOptions& opt) {
  std::unique_ptr<PluginClient> pc(new PluginClient());
  pc->opt_ = opt;
  pc->path_ = opt.path;
  pc->launchError_ = pc->spawn();
  // After the fork: the child starts with no thread of gRPC's.
  if (pc->launchError_.ok()) pc->grpc_.emplace();
  return pc;
}

absl::Status PluginClient::spawn() {
  const PluginOptions& opt = opt_;
  outFilter_ = errFilter_ = LogFilter(opt.logLevel);
  if (!opt.logPath.empty() && opt.logLevel != LogLevel::Off) {
    absl::StatusOr<std::shared_ptr<LogFile>> log = LogFile::Open(opt.logPath);
    if (!log.ok()) return log.status();
    log_ = *std::move(log);
  }
  if (::access(opt.path.c_str(), X_OK) != 0) {
    return absl::UnavailableError("cannot run plugin " + opt.path + ": " + std::strerror(errno));
  }

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return absl::InternalError("cannot create a pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return absl::InternalError("cannot create a pipe");
  }
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = childEnv(opt.offered);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = opt.path;
  char* argv[] = {argv0.data(), nullptr};
  const pid_t parent = ::getpid();
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) return absl::InternalError(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The plugin must not outlive a host that was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // Its own process group, so that ending it also ends whatever it started
    // (and a terminal's Ctrl-C reaches the host, which ends the plugin).
    ::setpgid(0, 0);
    // The host blocks and ignores signals for its own handling; the plugin
    // starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv0.c_str(), argv, envp.data());
    const char msg[] = "cannot execute the plugin\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here: whichever side runs first, the group exists
  if (devnull >= 0) ::close(devnull);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  pid_ = pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  launchedAt_ = Clock::now();
  return absl::OkStatus();
}

absl::Status PluginClient::Connect() {
  if (!launchError_.ok()) return launchError_;
  absl::StatusOr<std::string> line = awaitHandshakeLine();
  if (!line.ok()) return line.status();
  absl::StatusOr<Handshake> handshake = parseHandshakeLine(*line, opt_);
  if (!handshake.ok()) return handshake.status();
  version_ = handshake->version;
  if (absl::Status e = checkSocket(handshake->socket); !e.ok()) return e;
  return connectChannel(handshake->socket);
}

absl::StatusOr<std::string> PluginClient::awaitHandshakeLine() {
  const std::string& path = opt_.path;
  StartupOutput got;
  switch (awaitLine(outFd_, errFd_,
                    launchedAt_ + std::chrono::milliseconds(opt_.handshakeTimeoutMs), &got)) {
    case HandshakeWait::kLine:
      break;
    case HandshakeWait::kTimedOut:
      ::kill(-pid_, SIGKILL);
      return unavailableWithStderr("plugin " + path + " did not complete the handshake within " +
                                       std::to_string(opt_.handshakeTimeoutMs / 1000) + " s",
                                   std::move(got.err));
    case HandshakeWait::kPollFailed:
      return unavailableWithStderr("cannot wait for the plugin", std::move(got.err));
    case HandshakeWait::kNoLineEnd:
      return unavailableWithStderr(
          "plugin " + path + " sent no handshake line (64 KiB without a line end)",
          std::move(got.err));
    case HandshakeWait::kOutClosed:
      // It is ending: the rest of its standard error goes into the report.
      readToEnd(errFd_, &got);
      return unavailableWithStderr(
          "plugin " + path + " " + describeStatus(reapEnding()) + " before the handshake",
          std::move(got.err));
  }
  const size_t nl = got.out.find('\n');
  std::string line = got.out.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  fileStartupErrors(got.err);
  startDrains(got.out.substr(nl + 1));
  return line;
}

int PluginClient::reapEnding() {
  int status = 0;
  if (!waitFor(pid_, 5000, &status)) {
    ::kill(-pid_, SIGKILL);
    waitFor(pid_, 5000, &status);
  }
  pid_ = -1;
  return status;
}

void PluginClient::fileStartupErrors(const std::string& err) {
  if (!log_) return;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    if (errFilter_.Keep(l)) log_->WriteLine(l);
  }
}

absl::Status PluginClient::connectChannel(const std::string& socket) {
  // No retry policy is configured, so the retry layer only adds work per call.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // An answer the host cannot take in loses what the plugin reported in it
  // (the id of an object just created among them). gRPC's default of 4 MiB
  // is within reach of an appliance's error page quoted in an error text.
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  channel_ = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    return absl::UnavailableError("cannot connect to plugin " + opt_.path + " at " + socket);
  }
  stub_ = veldmark::plugin::Provider::NewStub(channel_);
  return absl::OkStatus();
}

void PluginClient::startDrains(std::string pendingStdout) {
  // The lines kept from one read go to the log in one write.
  auto drain = [log = log_, ending = &ending_](int fd, std::string pending, LogFilter* filter) {
    std::vector<char> buf(64 * 1024);  // a full pipe in one read
    std::string kept;
    for (;;) {
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        const std::string_view line(pending.data() + start, nl - start);
        if (log && filter->Keep(line)) kept.append(line).push_back('\n');
        start = nl + 1;
      }
      pending.erase(0, start);
      if (!kept.empty()) {
        log->WriteLines(kept);
        kept.clear();
        if (!ending->load(std::memory_order_relaxed)) std::this_thread::sleep_for(kLogGather);
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
    }
    if (!pending.empty() && log && filter->Keep(pending)) log->WriteLine(pending);
  };
  outThread_ = std::thread(drain, outFd_, std::move(pendingStdout), &outFilter_);
  errThread_ = std::thread(drain, errFd_, std::string(), &errFilter_);
}

std::optional<std::string> PluginClient::Ended(int waitMs) {
  common::MutexLock lock(&endMu_);
  if (!endStatus_ && pid_ > 0) {
    int status = 0;
    if (waitFor(pid_, waitMs, &status)) endStatus_ = status;
  }
  if (!endStatus_) return std::nullopt;
  return "plugin " + path_ + " " + describeStatus(*endStatus_);
}

void PluginClient::RequestStop() {
  // The drains copy what is left without pausing.
  ending_.store(true, std::memory_order_relaxed);
  if (stub_) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    veldmark::plugin::StopRequest req;
    veldmark::plugin::StopResponse resp;
    stub_->Stop(&ctx, req, &resp);  // the plugin may end before it answers
  }
  // Releasing the channel closes its connection at once (the plugin's server
  // waits for that).
  stub_.reset();
  channel_.reset();
}

absl::Status PluginClient::Shutdown(std::chrono::milliseconds grace) {
  if (shutDown_) return absl::OkStatus();
  shutDown_ = true;
  RequestStop();
  absl::Status result;
  common::MutexLock lock(&endMu_);
  if (pid_ > 0) {
    int status = 0;
    if (endStatus_) {
      // Reaped and reported already.
    } else if (!waitFor(pid_, static_cast<int>(grace.count()), &status)) {
      ::kill(-pid_, SIGKILL);
      waitFor(pid_, 5000, &status);
      result = absl::UnavailableError("plugin " + path_ + " did not stop and was killed");
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      result = absl::UnavailableError("plugin " + path_ + " " + describeStatus(status));
    }
    // Helpers it left behind would keep the pipes open.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
  return result;
}

PluginClient::~PluginClient() {
  if (!shutDown_) {
    // A failed start: the child may be running and not listening to Stop.
    if (!stub_ && pid_ > 0) ::kill(-pid_, SIGTERM);
    Shutdown().IgnoreError();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

}  // namespace host
