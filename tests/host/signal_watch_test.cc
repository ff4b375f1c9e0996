// The host's signal watch: the first signal requests the stop, a second
// ends the process, and once the watch is gone a late signal reaches
// nothing (it stays pending, blocked).
#include "host/base/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace host {
namespace {

// Until the watch's thread has taken the signal in.
bool waitFor(const StopRequest& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stop.Requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return stop.Requested();
}

TEST(SignalWatch, TheFirstSignalRequestsTheStopAndALateOneReachesNothing) {
  bool cancelled = false;
  {
    StopRequest stop;
    stop.SetCancel([&] { cancelled = true; });
    absl::StatusOr<std::unique_ptr<SignalWatch>> watch = SignalWatch::Start(&stop);
    ASSERT_TRUE(watch.ok()) << watch.status();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor(stop));
    EXPECT_TRUE(cancelled);
  }  // the watch joins its thread, then the stop request ends
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGHUP));
  // Taken here, so that it ends nothing after the test.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  const timespec none{0, 0};
  EXPECT_EQ(sigtimedwait(&hup, nullptr, &none), SIGHUP);
}

TEST(SignalWatchDeathTest, ASecondSignalEndsTheProcessByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopRequest stop;
        absl::StatusOr<std::unique_ptr<SignalWatch>> watch = SignalWatch::Start(&stop);
        if (!watch.ok()) std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        if (!waitFor(stop)) std::_Exit(3);
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "Interrupted: finishing the operations under way");
}

}  // namespace
}  // namespace host
