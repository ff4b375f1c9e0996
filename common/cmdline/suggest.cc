/*
 * Finds the known name nearest to a mistyped one by edit distance and words it as a suffix for an
 * error message, empty when none is near enough.
 */
#include "cmdline/suggest.h"

#include <algorithm>

namespace cmdline {

namespace {

// Optimal string alignment distance.
size_t distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit, not two: "hlep" to "help" is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string Nearest(std::string_view given, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = 0;
  for (const auto& name : known) {
    // A third of the longer length, rounded down, but at least 1: 7 characters allow 2 edits, 2
    // allow 1.
    const size_t limit = std::max<size_t>(1, std::max(given.size(), name.size()) / 3);
    const size_t d = distance(given, name);
    if (d == 0 || d > limit) continue;
    // Strictly less, so the earliest in known wins a tie.
    if (best.empty() || d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

std::string DidYouMean(std::string_view given, const std::vector<std::string>& known) {
  std::string near = Nearest(given, known);
  return near.empty() ? "" : "; did you mean " + near + "?";
}

}  // namespace cmdline
