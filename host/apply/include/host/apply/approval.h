// The question apply and destroy ask on a terminal before they change
// anything.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace host {

enum class Answer { Yes, Other, Interrupted };

// Reads one line from fd (a terminal): Yes when it is "yes" (blanks around
// it ignored), Other for any other line or the end of input, Interrupted
// once stopped() turns true while waiting. The question is written first
// by the caller.
Answer ReadAnswer(int fd, const std::function<bool()>& stopped);

// One line from fd (a terminal), without its line end; none at the end of
// input, on an error, or once stopped() turns true while waiting.
std::optional<std::string> ReadLine(int fd, const std::function<bool()>& stopped);

}  // namespace host
