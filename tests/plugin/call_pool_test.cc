// The pool that runs the calls that wait: its bound, its queue and its end.
#include "plugin/call_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Tasks that hold their thread until released, counting how many run at once.
// std::mutex, as in the pool: ThreadSanitizer cannot see Debian's absl::Mutex.
class Gate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    most_ = std::max(most_, ++running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    ++done_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // False when fewer than `n` run after 10 s.
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ >= n; });
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  int done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  bool open_ = false;
  int running_ = 0;
  int most_ = 0;
  int done_ = 0;
};

TEST(CallPool, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
  Gate gate;
  plugin::CallPool pool(3);
  for (int i = 0; i < 10; ++i) pool.Run([&] { gate.Hold(); });
  const bool three = gate.WaitRunning(3);  // and the other seven wait in the queue
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now()));
  gate.Open();
  EXPECT_TRUE(three);
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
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
  Gate first;
  plugin::CallPool pool(1);
  pool.Run([&] {
    first.Hold();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) pool.Run([&] { ++ran; });
  first.Open();
  pool.Join();
  EXPECT_EQ(ran.load(), 6);
  pool.Run([&] { ++ran; });  // after Join: on this thread, before Run returns
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
