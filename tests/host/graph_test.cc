#include "host/graph.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<int> running{0}, peak{0};
  bool orderOk = true;
  RunGraph(
      deps, 3,
      [&](size_t i) {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        {
          common::MutexLock lock(&mu);
          for (size_t d : deps[i]) orderOk = orderOk && done[d];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        common::MutexLock lock(&mu);
        done[i] = 1;
        --running;
        return true;
      },
      [](size_t, size_t) { ADD_FAILURE() << "nothing should be skipped"; });
  EXPECT_TRUE(orderOk);
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 20);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // independent work does overlap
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

TEST(GraphTest, ReverseTurnsEdgesAround) {
  Deps deps = {{1}, {2}, {}};
  EXPECT_EQ(Reverse(deps), (Deps{{}, {0}, {1}}));
}

}  // namespace
}  // namespace host
