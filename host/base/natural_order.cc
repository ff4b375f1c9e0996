#include "host/base/natural_order.h"

#include <algorithm>

namespace host {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the front of s, without its leading zeros.
std::string_view digitRun(std::string_view s, size_t* length) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  *length = n;
  size_t zeros = 0;
  while (zeros + 1 < n && s[zeros] == '0') ++zeros;
  return s.substr(zeros, n - zeros);
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  // A common prefix compares equal piece by piece, so the walk starts where
  // the texts part, or at the start of the run of digits they part in.
  size_t same =
      static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  while (same > 0 && isDigit(a[same - 1])) --same;
  std::string_view x = a.substr(same), y = b.substr(same);
  while (!x.empty() && !y.empty()) {
    if (isDigit(x[0]) && isDigit(y[0])) {
      size_t xl = 0, yl = 0;
      std::string_view xn = digitRun(x, &xl), yn = digitRun(y, &yl);
      // Equal lengths without leading zeros compare as numbers byte by byte.
      if (xn.size() != yn.size()) return xn.size() < yn.size();
      if (xn != yn) return xn < yn;
      x.remove_prefix(xl);
      y.remove_prefix(yl);
      continue;
    }
    if (x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    x.remove_prefix(1);
    y.remove_prefix(1);
  }
  if (x.empty() != y.empty()) return x.empty();
  return a < b;
}

std::vector<std::string> NaturalSorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end(),
            [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return texts;
}

}  // namespace host
