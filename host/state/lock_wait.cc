/*
 * Retries taking a state lock until it succeeds, fails for a reason other than being held, a stop
 * is requested or the timeout runs out. Both AcquireWaiting overloads hand their own attempt, on a
 * state path or on a backend, to one template loop. The loop polls, so several waiting runs get
 * the lock in no fixed order.
 */
#include "host/state/lock_wait.h"

#include <thread>

namespace host {

// Uses the largest unit that divides evenly: 120000 gives 2m, 90000 gives 90s, 1500 gives 1500ms.
// Zero falls to the second test and gives 0s.
std::string ShowDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 60000 == 0 && ms > 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

namespace {

template <typename Lock>
absl::StatusOr<std::unique_ptr<Lock>> tryWaiting(
    const std::function<absl::StatusOr<std::unique_ptr<Lock>>()>& attempt,
    std::chrono::milliseconds timeout, const StopRequest* stop,
    const std::function<void()>& waiting) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool told = false;
  while (true) {
    absl::StatusOr<std::unique_ptr<Lock>> lock = attempt();
    // Held by another run: FailedPrecondition. Anything else will not pass.
    if (lock.ok() || !absl::IsFailedPrecondition(lock.status()) || timeout.count() == 0) {
      return lock;
    }
    const auto now = std::chrono::steady_clock::now();
    // A stop is looked at after a failed attempt, and the caller gets that attempt's own error,
    // without the waited text.
    if (stop && stop->Requested()) return lock;
    if (now >= deadline) {
      return absl::FailedPreconditionError(std::string(lock.status().message()) + "; waited " +
                                           ShowDuration(timeout) + " (--lock-timeout)");
    }
    if (!told && waiting) waiting();
    told = true;
    // The sleep is cut to the time left, so one last attempt is made at about the deadline: with
    // 30ms left it sleeps 30ms, not 100.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), deadline - now));
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<StateLock>> AcquireWaiting(const std::string& statePath,
                                                          std::chrono::milliseconds timeout,
                                                          const StopRequest* stop,
                                                          const std::function<void()>& waiting) {
  return tryWaiting<StateLock>([&] { return StateLock::Acquire(statePath); }, timeout, stop,
                               waiting);
}

absl::StatusOr<std::unique_ptr<HeldLock>> AcquireWaiting(StateBackend& backend,
                                                         std::chrono::milliseconds timeout,
                                                         const StopRequest* stop,
                                                         const std::function<void()>& waiting) {
  return tryWaiting<HeldLock>([&] { return backend.TryLock(); }, timeout, stop, waiting);
}

}  // namespace host
