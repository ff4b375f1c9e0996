// The host's interrupts: SIGINT, SIGTERM and SIGHUP, read on a thread that
// the watch owns and joins, so no signal reaches an object after the end of
// its life.
//
// The first signal requests the stop (StopRequest::Request) and writes one
// line to standard error: the operations under way finish and are recorded,
// then the run stops. A second one ends the process at once by that signal.
// Signals that come after the watch is destroyed stay pending and blocked:
// the process is ending anyway.
//
// Threading: Start blocks the signals in the calling thread, which every
// thread it starts later inherits, so call it before any other thread
// exists. The watch is destroyed on the thread that started it.
#pragma once

#include <memory>
#include <thread>

#include "absl/status/statusor.h"
#include "host/base/stop_request.h"

namespace host {

class SignalWatch {
 public:
  // Starts watching for stop, which must outlive the watch. On an error
  // (no descriptor for the signals or the wake-up), nothing was changed:
  // the signals keep their default action.
  static absl::StatusOr<std::unique_ptr<SignalWatch>> Start(StopRequest* stop);
  // Wakes the thread and joins it.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  SignalWatch(int signalFd, int wakeFd, StopRequest* stop);
  void run();

  const int signalFd_;
  const int wakeFd_;  // an eventfd: readable once the destructor asks the thread to end
  StopRequest* const stop_;
  std::thread thread_;
};

}  // namespace host
