// The order in which the host lists resources: texts compared piece by
// piece, runs of digits by their number, so that vm2 comes before vm10.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// A strict weak order; texts that differ only in leading zeros ("vm02",
// "vm2") fall back to plain byte order, so no two texts are equivalent.
bool NaturalLess(std::string_view a, std::string_view b);

// The texts sorted by NaturalLess.
std::vector<std::string> NaturalSorted(std::vector<std::string> texts);

}  // namespace host
