// Checks of the order of lines in a program's output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace testing_support {

// The line of `out` (counting from 0) that first holds `needle`. When none
// does, the test fails here and the answer is npos, so that an order check
// such as EXPECT_LT(LineOf(out, a), LineOf(out, b)) never passes on a line
// that is missing.
inline size_t LineOf(const std::string& out, const std::string& needle) {
  const size_t at = out.find(needle);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no line holds \"" << needle << "\" in:\n" << out;
    return at;
  }
  return static_cast<size_t>(std::count(out.begin(), out.begin() + static_cast<long>(at), '\n'));
}

}  // namespace testing_support
