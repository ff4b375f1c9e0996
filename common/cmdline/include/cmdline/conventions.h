// What the four programs' command lines share: the exit statuses and the
// prefix of an error line (README.md, "Command-line conventions").
#pragma once

#include <string>
#include <string_view>

namespace cmdline {

// A run that failed.
inline constexpr int kErrorStatus = 1;
// A command line the program refused before doing anything. Apart from
// every status a program gives a meaning (plugin-host plan
// --detailed-exitcode's 2, ulex-query orphans' 3), so a script never takes
// a typo for an answer.
inline constexpr int kUsageStatus = 64;

// "Error: MESSAGE", the line every program opens an error with.
inline std::string ErrorLine(std::string_view message) { return "Error: " + std::string(message); }

}  // namespace cmdline
