#include "host/run/graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/mutex.h"

namespace host {
namespace {

TEST(GraphTest, TopoOrderPutsDependenciesFirst) {
  // 0 waits for 1 and 2; 2 waits for 3.
  Deps deps = {{1, 2}, {}, {3}, {}};
  auto orderOr = TopoOrder(deps, {"a", "b", "c", "d"});
  ASSERT_TRUE(orderOr.ok()) << orderOr.status();
  auto& order = *orderOr;
  ASSERT_EQ(order.size(), 4u);
  std::vector<size_t> pos(4);
  for (size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;
  EXPECT_LT(pos[1], pos[0]);
  EXPECT_LT(pos[2], pos[0]);
  EXPECT_LT(pos[3], pos[2]);
}

TEST(GraphTest, TopoOrderIsLinearOnALongChain) {
  // A chain of 200,000 nodes would take minutes with a quadratic walk.
  const size_t n = 200000;
  Deps deps(n);
  std::vector<std::string> names(n, "x");
  for (size_t i = 1; i < n; ++i) deps[i].push_back(i - 1);
  auto orderOr = TopoOrder(deps, names);
  ASSERT_TRUE(orderOr.ok()) << orderOr.status();
  auto& order = *orderOr;
  EXPECT_EQ(order.front(), 0u);
  EXPECT_EQ(order.back(), n - 1);
}

TEST(GraphTest, RunGraphRespectsOrderAndBoundsParallelism) {
  // Ten independent roots, each with one dependent.
  Deps deps(20);
  for (size_t i = 10; i < 20; ++i) deps[i].push_back(i - 10);
  common::Mutex mu;
  std::vector<char> done(20, 0);
  int running = 0, peak = 0;
  bool orderOk = true, firstStarted = false, overlapped = true;
  RunGraph(
      deps, 3,
      [&](size_t i) {
        common::MutexLock lock(&mu);
        for (size_t d : deps[i]) orderOk = orderOk && done[d];
        peak = std::max(peak, ++running);
        // The first task keeps its slot until another runs beside it: with
        // independent work ready, one must.
        if (!firstStarted) {
          firstStarted = true;
          auto another = [&] {
            mu.AssertHeld();
            return peak >= 2;
          };
          overlapped = mu.AwaitWithTimeout(common::Condition(&another), absl::Seconds(30));
        }
        done[i] = 1;
        --running;
        return true;
      },
      [](size_t, size_t) { ADD_FAILURE() << "nothing should be skipped"; });
  EXPECT_TRUE(orderOk);
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 20);
  EXPECT_LE(peak, 3);
  EXPECT_TRUE(overlapped);  // independent work does overlap
}

TEST(GraphTest, FailureSkipsOnlyItsDependents) {
  // 1 waits for 0 (which fails), 2 waits for 1, 3 waits for 2 and 4; 4 is independent.
  Deps deps = {{}, {0}, {1}, {2, 4}, {}};
  common::Mutex mu;
  std::vector<size_t> ran;
  std::vector<std::pair<size_t, size_t>> skipped;
  RunGraph(
      deps, 4,
      [&](size_t i) {
        common::MutexLock lock(&mu);
        ran.push_back(i);
        return i != 0;
      },
      [&](size_t node, size_t failed) { skipped.emplace_back(node, failed); });
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<size_t>{0, 4}));
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {2, 0}, {3, 0}}));
}

// Waits up to 10 s for flag; whether it came.
bool waitFor(common::Mutex& mu, const bool& flag) {
  common::MutexLock lock(&mu);
  return mu.AwaitWithTimeout(common::Condition(&flag), absl::Seconds(10));
}

TEST(GraphTest, ALaterDoneHoldsTheWaitersButFreesTheWorker) {
  // One worker. Node 0 ends only once node 1 has run, on another thread:
  // node 1 runs meanwhile, node 2 (waiting for 0) only after the done.
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    Deps deps = {{}, {}, {0}};
    common::Mutex mu;
    bool oneRan = false, doneCalled = false, twoEarly = false;
    std::vector<size_t> skipped;
    std::thread later;
    const GraphPace pace{1, nullptr, 1};
    RunGraph(
        deps, pace,
        [&](size_t i, const NodeDone& done) {
          if (i == 0) {
            later = std::thread([&, done] {
              const bool came = waitFor(mu, oneRan);
              {
                common::MutexLock lock(&mu);
                doneCalled = true;
              }
              done(came && ok);
            });
            return;
          }
          common::MutexLock lock(&mu);
          if (i == 1) oneRan = true;
          if (i == 2) twoEarly = !doneCalled;
          done(true);
        },
        [&](size_t node, size_t) { skipped.push_back(node); });
    later.join();
    EXPECT_TRUE(oneRan);
    EXPECT_FALSE(twoEarly);
    EXPECT_EQ(skipped, ok ? std::vector<size_t>{} : std::vector<size_t>{2});
  }
}

TEST(GraphTest, LimitedNodesKeepToTheirLimitWhileTheOthersRunBesideThem) {
  // Nodes 0-3 are limited to one at a time; 4-7 are not. Each limited node
  // waits for an unlimited one to run beside it, which a single free
  // worker can do only if it takes the others while the slot is taken.
  Deps deps(8);
  common::Mutex mu;
  int limitedNow = 0, limitedPeak = 0, others = 0;
  bool allBeside = true;
  const GraphPace pace{2, [](size_t i) { return i < 4; }, 1};
  RunGraph(
      deps, pace,
      [&](size_t i, const NodeDone& done) {
        if (i >= 4) {
          common::MutexLock lock(&mu);
          ++others;
          return done(true);
        }
        int seen = 0;
        {
          common::MutexLock lock(&mu);
          limitedPeak = std::max(limitedPeak, ++limitedNow);
          seen = others;
        }
        bool beside = true;
        if (seen < 4) {
          common::MutexLock lock(&mu);
          auto more = [&] {
            mu.AssertHeld();
            return others > seen;
          };
          beside = mu.AwaitWithTimeout(common::Condition(&more), absl::Seconds(10));
        }
        common::MutexLock lock(&mu);
        --limitedNow;
        allBeside = allBeside && beside;
        done(true);
      },
      [](size_t, size_t) { ADD_FAILURE() << "nothing should be skipped"; });
  EXPECT_EQ(limitedPeak, 1);
  EXPECT_TRUE(allBeside);
  EXPECT_EQ(others, 4);
}

TEST(GraphTest, ReverseTurnsEdgesAround) {
  Deps deps = {{1}, {2}, {}};
  EXPECT_EQ(Reverse(deps), (Deps{{}, {0}, {1}}));
}

}  // namespace
}  // namespace host
