/*
 * Checks the lines that report operations still under way, on a clock the test moves by hand, so
 * nothing sleeps. Track and TrackStep return an object that stands for the operation while it
 * lives, and Tick reports what has become due.
 */
#include "host/run/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

TEST(ProgressTest, ElapsedTimes) {
  // Minutes are not carried into hours, so 3600 seconds read as 60m0s.
  const std::pair<int, const char*> cases[] = {{0, "0s"},    {10, "10s"},   {59, "59s"},
                                               {60, "1m0s"}, {75, "1m15s"}, {3600, "60m0s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(Elapsed(std::chrono::seconds(secs)), text);
}

// A Progress on a test clock, with the texts it printed and its last event.
struct Driven {
  // The callbacks capture this, so a Driven must stay where it was made. progress is declared
  // last: it is built after the members they use and destroyed before them.
  explicit Driven(std::chrono::seconds interval)
      : progress(
            [this](const RunEvent& e) {
              lines.push_back(e.text);
              last = Json::parse(e.Line());
            },
            interval, [this] { return now; }) {}
  Progress::Clock::time_point now{};
  std::vector<std::string> lines;
  Json last;
  Progress progress;
};

TEST(ProgressTest, ReportsEachOperationUnderWayUntilItEnds) {
  Driven d(std::chrono::seconds(1));
  // References, not a structured binding: a lambda below captures them.
  auto& now = d.now;
  auto& lines = d.lines;
  auto& last = d.last;
  auto& progress = d.progress;
  auto advance = [&](std::chrono::milliseconds by) {
    now += by;
    progress.Tick();
  };
  {
    auto slow = progress.Track("t.slow", "creating");
    { auto quick = progress.Track("t.quick", "destroying"); }
    // The clock stands at 999, 1000 and then 2300 ms: nothing, 1s, and 2s with the fraction
    // dropped.
    advance(std::chrono::milliseconds(999));  // nothing due yet
    advance(std::chrono::milliseconds(1));
    advance(std::chrono::milliseconds(1300));
  }
  advance(std::chrono::milliseconds(1200));  // nothing under way
  EXPECT_EQ(lines, (std::vector<std::string>{"t.slow: Still creating... [1s elapsed]",
                                             "t.slow: Still creating... [2s elapsed]"}));
  // The event carries the action as "create", though Track was given "creating".
  EXPECT_EQ(last, Json({{"type", "progress"},
                        {"address", "t.slow"},
                        {"action", "create"},
                        {"elapsed_seconds", 2}}));
}

TEST(ProgressTest, AStepOfItsOwnIsNamedWhole) {
  Driven d(std::chrono::seconds(10));
  auto step = d.progress.TrackStep("Connecting to 127.0.0.1:8443");
  d.now += std::chrono::seconds(10);
  d.progress.Tick();
  EXPECT_EQ(d.lines, std::vector<std::string>{"Connecting to 127.0.0.1:8443... [10s elapsed]"});
  EXPECT_EQ(d.last, Json({{"type", "progress"},
                          {"step", "Connecting to 127.0.0.1:8443"},
                          {"elapsed_seconds", 10}}));
}

}  // namespace
}  // namespace host
