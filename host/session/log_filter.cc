/*
 * Decides line by line which plugin output is logged, by comparing a line's level tag with the
 * least level wanted. The last decision is remembered for untagged lines, so one filter must see a
 * stream's lines in order.
 */
#include "host/session/log_filter.h"

#include <cctype>
#include <string>

namespace host {

namespace {

struct Tag {
  std::string_view text;
  LogLevel level;
};

constexpr Tag kTags[] = {{"[TRACE]", LogLevel::Trace},  {"[DEBUG]", LogLevel::Debug},
                         {"[INFO]", LogLevel::Info},    {"[WARN]", LogLevel::Warn},
                         {"[WARNING]", LogLevel::Warn}, {"[ERROR]", LogLevel::Error}};

// "YYYY/MM/DD HH:MM:SS " as the logger writes it.
bool hasDatePrefix(std::string_view line) {
  // Each d stands for a digit, any other character for itself; the 20 characters are what Keep
  // cuts off.
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kForm[i] == 'd' ? !digit : line[i] != kForm[i]) return false;
  }
  return true;
}

std::optional<LogLevel> tagAtStart(std::string_view text) {
  for (const Tag& t : kTags) {
    if (text.substr(0, t.text.size()) == t.text) return t.level;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"error", LogLevel::Error}, {"off", LogLevel::Off}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool LogFilter::Keep(std::string_view line) {
  // Tested first, since an untagged line could otherwise be kept.
  if (least_ == LogLevel::Off) return false;
  const bool dated = hasDatePrefix(line);
  std::string_view body = dated ? line.substr(20) : line;
  if (std::optional<LogLevel> level = tagAtStart(body)) {
    // Relies on the enumerators rising from Trace to Error: with Warn as the least, Error is kept
    // and Info dropped.
    keeping_ = *level >= least_;
  } else if (dated) {
    // A new message without a tag ends an earlier drop.
    keeping_ = true;
  }
  return keeping_;
}

}  // namespace host
