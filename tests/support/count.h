// How often a text occurs in another: for tests that check a line was
// logged or printed exactly once.
#pragma once

#include <string>

namespace testing_support {

// Occurrences of needle in haystack, overlapping ones included.
inline int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace testing_support
