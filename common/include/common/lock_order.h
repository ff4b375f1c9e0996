// Whether absl checks the order in which locks are taken.
//
// Checked builds (the sanitize and tsan presets, which define
// AMBRIX_CHECK_LOCK_ORDER) abort on the first lock taken against an order
// seen before, naming both: a lock inversion fails the test that shows it,
// even when the threads never happened to deadlock. Other builds switch the
// check off: Debian's absl keeps it on, and it then updates one global lock
// graph per lock, which costs more CPU than the gRPC calls that take them.
#pragma once

#include <absl/synchronization/mutex.h>

namespace common {

// Process-wide: call once in main, before any thread starts.
inline void SetLockOrderChecks() {
#ifdef AMBRIX_CHECK_LOCK_ORDER
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kAbort);
#else
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
}

}  // namespace common
