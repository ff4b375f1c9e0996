// Checked parsing of the numbers and durations that programs take from their
// command line and environment.
//
// Contract: the whole text is the number. No blank before or after it, no
// '+', no base prefix; a '-' only where a negative value is allowed. A value
// out of its range is refused, and that is decided before any
// multiplication, so no text can overflow or wrap. A refused text yields
// nullopt: the caller says what it expected, as it knows the option.
//
// Threading: pure functions.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace common {

// A decimal integer, "-" allowed in front, within the 64-bit range.
inline std::optional<int64_t> ParseInt64(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  const size_t digitsAt = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// A count of digits only, within [min, max].
inline std::optional<int64_t> ParseCount(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const std::optional<int64_t> value = ParseInt64(text);
  if (!value || *value < min || *value > max) return std::nullopt;
  return value;
}

// A duration in milliseconds, at most maxMs: "0", or a count followed by
// one unit of "ms", "s", "m" or "h" ("500ms", "30s", "2m", "1h").
inline std::optional<int64_t> ParseDurationMs(std::string_view text, int64_t maxMs) {
  if (text == "0") return 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = text.substr(digits);
  int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m") scale = 60 * 1000;
  if (unit == "h") scale = 3600 * 1000;
  if (scale == 0) return std::nullopt;
  const std::optional<int64_t> count = ParseCount(text.substr(0, digits), 0, maxMs / scale);
  if (!count) return std::nullopt;
  return *count * scale;
}

}  // namespace common
