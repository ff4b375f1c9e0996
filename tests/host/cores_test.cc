#include "host/base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace host {
namespace {

// A process pinned to fewer cores than the machine has counts its own.
TEST(UsableCoresTest, CountsTheAffinityMaskNotTheMachine) {
  int got = 0;
  // On a thread of its own, so that the test binary keeps its mask.
  std::thread([&got] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    got = UsableCores();
  }).join();
  EXPECT_EQ(got, 1);
  EXPECT_GE(UsableCores(), 1);
}

}  // namespace
}  // namespace host
