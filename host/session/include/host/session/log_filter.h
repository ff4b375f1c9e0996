// Which of the plugin's output lines go to its log file (VELDMARK_LOG).
//
// A message begins with a line that carries a level tag ("[DEBUG]" and the
// like, at the start or after the logger's "YYYY/MM/DD HH:MM:SS " prefix)
// or the date prefix alone; any other line continues the message before it
// and shares its fate. Messages without a tag (the client library's plain
// reports, gRPC's own lines) are kept at every level but off.
#pragma once

#include <optional>
#include <string_view>

namespace host {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn", "error" or "off", in any case; none for
// anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// The filter of one output stream (continuation lines depend on the line
// before). Threading: one stream, one thread.
class LogFilter {
 public:
  explicit LogFilter(LogLevel least) : least_(least) {}
  bool Keep(std::string_view line);

 private:
  LogLevel least_;
  bool keeping_ = true;
};

}  // namespace host
