// A request to stop the run under way (an interrupt), passed to whatever
// must notice it: no further resource operation starts, and the canceller
// set by the run (the provider client's cancellation of its reads and
// quick calls) runs once, at the request or at once when set after it.
//
// Threading: every method may be called from any thread; Request is called
// from a thread of its own (it takes a lock), never from a signal handler.
#pragma once

#include <atomic>
#include <functional>

#include "common/mutex.h"

namespace host {

class StopRequest {
 public:
  void Request() {
    requested_.store(true);
    common::MutexLock lock(&mu_);
    if (cancel_) cancel_();
  }
  bool Requested() const { return requested_.load(); }
  // Replaces the canceller (nullptr: none); runs it at once when a stop was
  // requested already.
  void SetCancel(std::function<void()> cancel) {
    common::MutexLock lock(&mu_);
    cancel_ = std::move(cancel);
    if (cancel_ && requested_.load()) cancel_();
  }

 private:
  std::atomic<bool> requested_{false};
  common::Mutex mu_;
  std::function<void()> cancel_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
