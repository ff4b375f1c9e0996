/*
 * Turns SIGINT, SIGTERM and SIGHUP into a StopRequest: the signals are blocked and read from a
 * signalfd by a thread of the watch's own, where Request may take its lock. The first signal asks
 * the run to stop, the next one ends the process. The destructor wakes that thread through an
 * eventfd and joins it, so the StopRequest must outlive the watch.
 */
#include "host/base/signal_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace host {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process by sig, as if it had never been blocked.
void dieBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // raise targets the calling thread, so unblocking sig in this thread alone is enough for the
  // default action to end the process.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

}  // namespace

// Must run before other threads start: they inherit the blocked mask from the caller, and a thread
// without it could still be given the signal.
absl::StatusOr<std::unique_ptr<SignalWatch>> SignalWatch::Start(StopRequest* stop) {
  const sigset_t set = watchedSignals();
  const int signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) {
    return absl::InternalError(std::string("cannot watch for interrupts: ") + std::strerror(errno));
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(signalFd);
    return absl::InternalError(std::string("cannot watch for interrupts: ") + std::strerror(err));
  }
  // Read through the descriptor from now on, never delivered to a thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::unique_ptr<SignalWatch>(new SignalWatch(signalFd, wakeFd, stop));
}

SignalWatch::SignalWatch(int signalFd, int wakeFd, StopRequest* stop)
    : signalFd_(signalFd), wakeFd_(wakeFd), stop_(stop), thread_([this] { run(); }) {}

SignalWatch::~SignalWatch() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
}

void SignalWatch::run() {
  bool stopping = false;
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const std::string msg = std::string("Warning: cannot wait for interrupts any longer: ") +
                              std::strerror(errno) + "; they are ignored from now on\n";
      (void)!::write(2, msg.data(), msg.size());
      return;
    }
    // Looked at before the signal, so a watch being destroyed does not act on one still pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (stopping) dieBy(static_cast<int>(info.ssi_signo));
    stopping = true;
    stop_->Request();
    const char msg[] =
        "Interrupted: finishing the operations under way, then stopping (interrupt again to end "
        "at once).\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
}

}  // namespace host
