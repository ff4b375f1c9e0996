// The process-wide logger. Every message becomes one line on standard error:
// "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line end when the
// message has none. A message is written whole even when threads log at once.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "absl/strings/string_view.h"

namespace axclient {

// Writes the message verbatim (no placeholder expansion), unless the log is
// switched off.
void Log(std::string_view message);

// Switches the log off (false) or on again, for the whole process; lines
// logged while it is off are dropped. For a command-line tool that reports
// each error to its user itself, where the library's lines would repeat it.
// Thread-safe.
void SetLogEnabled(bool on);
bool LogEnabled();

namespace format_internal {

// The format with each "%s" or "%d" replaced, in order, by the next argument
// and "%%" by "%"; a placeholder without an argument is kept as it is.
std::string Substitute(std::string_view format, std::initializer_list<std::string_view> args);

inline std::string_view Text(std::string_view text) { return text; }
// absl's own string_view (Debian's absl has one), as Status::message() gives.
template <std::same_as<absl::string_view> T>
std::string_view Text(const T& text) {
  return std::string_view(text.data(), text.size());
}
// Integers only: a char or bool would print as a number, so neither compiles.
template <class T>
concept Decimal = std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>;
template <Decimal T>
std::string Text(T n) {
  return std::to_string(n);
}

}  // namespace format_internal

// printf-style formatting: each %s or %d takes the next argument, a text
// copied unchanged or an integer in decimal. Arguments are only copied in,
// never read as formats, so they may hold outside input; the format is the
// program's own text.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return format_internal::Substitute(format, {std::string_view(format_internal::Text(args))...});
}

// Formats, then logs; formats nothing while the log is off.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  if (LogEnabled()) Log(Sprintf(format, args...));
}

}  // namespace axclient
