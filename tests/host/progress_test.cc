#include "host/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/mutex.h"

namespace host {
namespace {

TEST(ProgressTest, ElapsedTimes) {
  const std::pair<int, const char*> cases[] = {{0, "0s"},    {10, "10s"},   {59, "59s"},
                                               {60, "1m0s"}, {75, "1m15s"}, {3600, "60m0s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(Elapsed(std::chrono::seconds(secs)), text);
}

TEST(ProgressTest, ReportsEachOperationUnderWayUntilItEnds) {
  common::Mutex mu;
  std::vector<std::string> lines;
  {
    Progress progress(
        [&](const std::string& l) {
          common::MutexLock lock(&mu);
          lines.push_back(l);
        },
        std::chrono::seconds(1));
    {
      auto slow = progress.Track("t.slow", "creating");
      { auto quick = progress.Track("t.quick", "destroying"); }
      std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // nothing under way
  }
  common::MutexLock lock(&mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"t.slow: Still creating... [1s elapsed]",
                                             "t.slow: Still creating... [2s elapsed]"}));
}

}  // namespace
}  // namespace host
