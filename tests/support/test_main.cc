// The main of every test binary: gtest's, after the lock order checks are
// set as in the programs (abort on an inversion in the checked builds).
#include <gtest/gtest.h>

#include "common/lock_order.h"

int main(int argc, char** argv) {
  common::SetLockOrderChecks();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
