/*
 * Starts child processes with posix_spawn, collects their output through pipes and reaps them.
 * SpawnChild and WaitForExit work on bare pids and descriptors; Process owns one child on top of
 * them, and Run takes a Process from start to exit status. Reading goes through readSome, which
 * appends to out_ or err_ and sets the descriptor to -1 at the end of the stream. Likewise pid_
 * turns to -1 once the child is reaped, so neither is used again.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace testing_support {

namespace {

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Caps the wait at 2^30 ms, about 12 days, so that the count fits poll's int. A negative count
// passes through, and poll then waits without limit, so callers keep theirs at 0 or above.
int pollMs(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
}

// Points `fd` of the child at the sink; a pipe's read end comes back through `parentFd`.
bool addSink(posix_spawn_file_actions_t* fa, int fd, const Sink& sink, int* parentFd,
             std::vector<int>& childEnds) {
  switch (sink.kind) {
    case Sink::Kind::Discard:
      return posix_spawn_file_actions_addopen(fa, fd, "/dev/null", O_WRONLY, 0) == 0;
    case Sink::Kind::File:
      return posix_spawn_file_actions_addopen(
                 fa, fd, sink.path.c_str(), O_WRONLY | O_CREAT | (sink.append ? O_APPEND : O_TRUNC),
                 0600) == 0;
    case Sink::Kind::Pipe: {
      int p[2];
      // Both ends are close-on-exec, but the copy that dup2 makes is not: the child keeps only
      // `fd`, and children started later do not inherit this pipe.
      if (pipe2(p, O_CLOEXEC) != 0) return false;
      *parentFd = p[0];
      childEnds.push_back(p[1]);
      return posix_spawn_file_actions_adddup2(fa, p[1], fd) == 0;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& unset) {
  std::set<std::string> drop(unset.begin(), unset.end());
  // Names set by `env` are dropped from the inherited entries too, so each appears once with the
  // new value: A=0 inherited and A=1 in `env` leave just A=1. A name in both `env` and `unset` is
  // therefore set.
  for (const auto& [k, v] : env) drop.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!drop.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const Sink& out, const Sink& err, int* outFd, int* errFd) {
  if (argv.empty()) return -1;
  int unusedOut = -1, unusedErr = -1;
  // A caller that passes no pointer gets a local one, so the code below can write through both; a
  // pipe end stored there is closed before returning.
  outFd = outFd ? outFd : &unusedOut;
  errFd = errFd ? errFd : &unusedErr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::vector<int> childEnds;
  bool ok = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            addSink(&fa, 1, out, outFd, childEnds) && addSink(&fa, 2, err, errFd, childEnds);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (!ok || posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or a read from the pipe would never see the end of the
  // stream.
  for (int fd : childEnds) close(fd);
  if (pid < 0) {
    for (int* fd : {outFd, errFd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  if (unusedOut >= 0) close(unusedOut);
  if (unusedErr >= 0) close(unusedErr);
  return pid;
}

int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  // To waitpid and kill, 0 and negative numbers mean groups of processes, so a failed spawn's -1
  // must not get through.
  if (pid <= 0) return -1;
  // A pidfd becomes readable when the child ends: no polling in sleeps.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, pollMs(timeout));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) kill(pid, SIGKILL);
  }
  // A child that was just killed is reaped here as well, and its status comes out as 137.
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? statusOf(raw) : -1;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 Sink out, Sink err) {
  pid_ = SpawnChild(argv, env, out, err, &outFd_, &errFd_);
}

Process::~Process() {
  Kill();
  for (int fd : {outFd_, errFd_}) {
    if (fd >= 0) close(fd);
  }
}

// True means that reading may go on, not that text arrived: a timeout and an interrupted poll also
// give true, so callers check their own deadline. At the end or on a read error the descriptor is
// closed and set to -1, and later calls give false at once.
bool Process::readSome(Stream s, std::chrono::milliseconds timeout) {
  int& fd = s == Stream::Out ? outFd_ : errFd_;
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, pollMs(timeout));
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return n == 0;
  char buf[4096];
  ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) {
    close(fd);
    fd = -1;
    return false;
  }
  (s == Stream::Out ? out_ : err_).append(buf, static_cast<size_t>(got));
  return true;
}

bool Process::WaitFor(Stream s, const std::function<bool(const std::string&)>& ready,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text already read is tested first, so a condition that holds by now needs no read, even
  // with a timeout of 0.
  while (!ready(Text(s))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(s, left)) return ready(Text(s));
  }
  return true;
}

bool Process::WaitForText(Stream s, const std::string& needle, int count,
                          std::chrono::milliseconds timeout) {
  return WaitFor(
      s,
      [&](const std::string& text) {
        int n = 0;
        // The search resumes one character after each match, so overlapping ones count: "aa" is
        // found twice in "aaa". Lines that ReadLine took out are no longer counted.
        for (size_t p = text.find(needle); p != std::string::npos && n < count;
             p = text.find(needle, p + 1)) {
          ++n;
        }
        return n >= count;
      },
      timeout);
}

std::string Process::ReadLine(std::chrono::milliseconds timeout) {
  auto whole = [](const std::string& text) { return text.find('\n') != std::string::npos; };
  // A last line without "\n" is not returned but stays in out_, where Drain or Text still finds
  // it.
  if (!WaitFor(Stream::Out, whole, timeout)) return "";
  size_t nl = out_.find('\n');
  std::string line = out_.substr(0, nl);
  out_.erase(0, nl + 1);
  return line;
}

std::string Process::Drain(Stream s) {
  // The hour only bounds a single poll; a timeout gives true and the loop goes on until the stream
  // ends.
  while (readSome(s, std::chrono::hours(1))) {
  }
  std::string& text = s == Stream::Out ? out_ : err_;
  return std::exchange(text, std::string());
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ > 0) {
    status_ = WaitForExit(pid_, timeout);
    // Once reaped, the pid may be given to another process, so Signal and Kill must not use it any
    // more.
    pid_ = -1;
  }
  return status_;
}

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

bool Process::ReadToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outFd_ >= 0 || errFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // negative fds are skipped
    if (poll(p, 2, pollMs(left)) < 0 && errno != EINTR) return false;
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and it takes a
    // read to notice the end and close the descriptor.
    if (p[0].revents) readSome(Stream::Out, std::chrono::milliseconds(0));
    if (p[1].revents) readSome(Stream::Err, std::chrono::milliseconds(0));
  }
  return true;
}

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::milliseconds timeout) {
  ProcessResult r;
  Process p(argv, env);
  if (!p.started()) return r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!p.ReadToEnd(timeout)) {
    p.Kill();
    r.killed = true;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Waits for what is left of the one timeout: if the streams end after 5 s of 120, the child has
  // 115 s to exit. After the Kill above this just returns the stored status.
  r.status = p.Wait(std::max(left, std::chrono::milliseconds(0)));
  // Its streams ended in time, but the child itself did not.
  if (!r.killed && r.status == 128 + SIGKILL && std::chrono::steady_clock::now() >= deadline) {
    r.killed = true;
  }
  r.out = p.Text(Process::Stream::Out);
  r.err = p.Text(Process::Stream::Err);
  return r;
}

bool WaitForFileText(const std::string& path, const std::string& needle,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t slash = path.rfind('/');
  // The directory is watched, so the file need not exist yet. The slash is kept so that "/x" gives
  // "/" and not an empty name.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // Watched before the first read, so no write between the two is missed.
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  bool found = false;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue so that the next poll sleeps until something new happens; the descriptor
      // is non-blocking, so the loop stops when nothing is left.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace testing_support
