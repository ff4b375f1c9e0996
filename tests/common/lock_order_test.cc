// The lock order check the checked builds (sanitize, tsan) switch on: two
// locks taken in both orders end the process, though no thread waited.
#include <gtest/gtest.h>

#include "common/mutex.h"

namespace {

[[maybe_unused]] void takeTwoLocksInBothOrders() {
  common::Mutex a;
  common::Mutex b;
  {
    common::MutexLock first(&a);
    common::MutexLock second(&b);
  }
  {
    common::MutexLock first(&b);
    common::MutexLock second(&a);
  }
}

TEST(LockOrder, AnInversionAbortsInTheCheckedBuilds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the inversion itself, through common::Mutex";
#elif defined(AMBRIX_CHECK_LOCK_ORDER)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(takeTwoLocksInBothOrders(), "deadlock");
#else
  takeTwoLocksInBothOrders();
#endif
}

}  // namespace
