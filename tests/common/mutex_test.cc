// The project lock: mutual exclusion, waiting on predicates, timeouts. Run
// under ThreadSanitizer (the tsan preset), every case here is reported as a
// race unless the lock's annotations reach TSan.
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class Counter {
 public:
  void Add() {
    common::MutexLock lock(&mu_);
    ++count_;
    history_.push_back(count_);
  }
  // Waits, through the member-function form, until `n` adds are done.
  void AwaitCount(int n) {
    common::MutexLock lock(&mu_);
    want_ = n;
    mu_.Await(common::Condition(this, &Counter::reached));
  }
  bool AwaitCountFor(int n, absl::Duration timeout) {
    common::MutexLock lock(&mu_);
    auto enough = [&] {
      mu_.AssertHeld();
      return count_ >= n;
    };
    return mu_.AwaitWithTimeout(common::Condition(&enough), timeout);
  }
  std::vector<int> History() {
    common::MutexLock lock(&mu_);
    return history_;
  }

 private:
  bool reached() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ >= want_; }

  common::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
  int want_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<int> history_ ABSL_GUARDED_BY(mu_);
};

// The waiter's predicate runs on the adding threads as they unlock: it must
// see their writes, and the waiter must see them after it wakes.
TEST(MutexConcurrent, WaitersSeeWhatEveryThreadWroteUnderTheLock) {
  constexpr int kThreads = 8, kAdds = 500;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < kAdds; ++i) c.Add();
    });
  }
  std::thread lambdaWaiter(
      [&c] { EXPECT_TRUE(c.AwaitCountFor(kThreads * kAdds, absl::Minutes(1))); });
  c.AwaitCount(kThreads * kAdds);
  lambdaWaiter.join();
  for (std::thread& t : threads) t.join();
  std::vector<int> h = c.History();
  ASSERT_EQ(h.size(), size_t{kThreads * kAdds});
  for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i], static_cast<int>(i) + 1);
}

// A wait that times out reports it and still holds the lock; a flag set
// before the deadline ends the wait with true.
TEST(MutexConcurrent, TimeoutsAndDeadlines) {
  struct {
    common::Mutex mu;
    bool flag ABSL_GUARDED_BY(mu) = false;
  } s;
  {
    common::MutexLock lock(&s.mu);
    EXPECT_FALSE(s.mu.AwaitWithTimeout(common::Condition(&s.flag), absl::Milliseconds(20)));
    s.flag = false;  // still held after the timeout
  }
  std::thread setter([&s] {
    common::MutexLock lock(&s.mu);
    s.flag = true;
  });
  {
    common::MutexLock lock(&s.mu);
    EXPECT_TRUE(s.mu.AwaitWithDeadline(common::Condition(&s.flag), absl::Now() + absl::Minutes(1)));
    EXPECT_TRUE(s.flag);
  }
  setter.join();
}

ABSL_CONST_INIT common::Mutex staticMu(absl::kConstInit);
int staticCount ABSL_GUARDED_BY(staticMu) = 0;

// A lock made before any constructor runs works across threads like any other.
TEST(MutexConcurrent, ConstantInitialisedLock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        staticMu.Lock();
        ++staticCount;
        staticMu.Unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  common::MutexLock lock(&staticMu);
  EXPECT_EQ(staticCount, 400);
}

}  // namespace
