// The pool that runs the calls that wait: its bound, its queue and its end.
#include "plugin/call_pool.h"

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace {

// Tasks that hold their thread until released, counting how many run at once.
class Gate {
 public:
  void Hold() {
    absl::MutexLock lock(&mu_);
    most_ = std::max(most_, ++running_);
    mu_.Await(absl::Condition(&open_));
    --running_;
    ++done_;
  }
  void Open() {
    absl::MutexLock lock(&mu_);
    open_ = true;
  }
  // False when fewer than `n` run after 10 s.
  bool WaitRunning(int n) {
    absl::MutexLock lock(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
  }
  int most() {
    absl::MutexLock lock(&mu_);
    return most_;
  }
  int done() {
    absl::MutexLock lock(&mu_);
    return done_;
  }

 private:
  absl::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  int most_ ABSL_GUARDED_BY(mu_) = 0;
  int done_ ABSL_GUARDED_BY(mu_) = 0;
};

TEST(CallPool, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
  Gate gate;
  plugin::CallPool pool(3);
  for (int i = 0; i < 10; ++i) pool.Run([&] { gate.Hold(); });
  const bool three = gate.WaitRunning(3);  // and the other seven wait in the queue
  EXPECT_FALSE(pool.WaitIdle(absl::Now()));
  gate.Open();
  EXPECT_TRUE(three);
  EXPECT_TRUE(pool.WaitIdle(absl::InfiniteFuture()));
  EXPECT_EQ(gate.done(), 10);
  EXPECT_EQ(gate.most(), 3);
}

TEST(CallPool, EveryCallRunsAtOnceBelowTheBound) {
  Gate gate;
  plugin::CallPool pool(64);
  for (int i = 0; i < 20; ++i) pool.Run([&] { gate.Hold(); });
  const bool all = gate.WaitRunning(20);  // none may wait in the queue
  gate.Open();
  EXPECT_TRUE(all);
  pool.Join();
  EXPECT_EQ(gate.done(), 20);
}

TEST(CallPool, JoinRunsWhatIsQueuedAndLaterCallsRunOnTheCaller) {
  std::atomic<int> ran{0};
  plugin::CallPool pool(1);
  absl::Notification first;
  pool.Run([&] {
    first.WaitForNotification();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) pool.Run([&] { ++ran; });
  first.Notify();
  pool.Join();
  EXPECT_EQ(ran.load(), 6);
  pool.Run([&] { ++ran; });  // after Join: on this thread, before Run returns
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
