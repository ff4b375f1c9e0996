// The nearest of a set of known names to a mistyped one, for messages such
// as "did you mean reserve_ip?".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// The known name closest to `given` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours each count one), when
// it is close enough to be a slip: at most a third of the longer name's
// length, and at least one edit. Empty when none is; ties go to the first
// in `known`.
std::string Nearest(std::string_view given, const std::vector<std::string>& known);

// "; did you mean NAME?" when a near name exists, otherwise empty.
std::string DidYouMean(std::string_view given, const std::vector<std::string>& known);

}  // namespace cmdline
