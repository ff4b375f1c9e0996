// What follows "... holds no resource ADDR" so that the user finds the
// resource meant, from the addresses that do exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// For an address with a dot: "; did you mean T.N?" naming the nearest of
// `known`, or empty. For a word without one (a NAME alone, or a TYPE):
// "; an address is TYPE.NAME" followed by ": did you mean T.N?" for the
// known address whose NAME (or TYPE) is nearest to the word, by ", such
// as T.N" otherwise (the first of `known`), or by nothing when `known` is
// empty.
std::string AddressHint(std::string_view given, const std::vector<std::string>& known);

}  // namespace host
