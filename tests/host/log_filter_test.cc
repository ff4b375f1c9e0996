/*
 * Feeds one fixed stream of log lines through a LogFilter at several levels and compares the
 * indexes of the lines it keeps, then checks which level names ParseLogLevel takes. The lines must
 * go in by order, because an undated line shares the fate of the message before it.
 */
#include "host/session/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

// The plugin's output as the host reads it, one stream.
const std::vector<std::string> kLines = {
    "2026/12/20 10:00:00 [DEBUG] ambrix_network (ID = <new resource>): Beginning",
    "2026/12/20 10:00:00 [TRACE] a trace line",
    "2026/12/20 10:00:01 GetObject request error: 'refused'",
    "2026/12/20 10:00:01 [ERROR] Contents:",
    "  a continued line of the error",
    "2026/12/20 10:00:02 [DEBUG] a debug message over",
    "two lines",
    "[WARN] a tag without the date",
    "E1220 10:00:03.000 a line of gRPC's own",
};

// A new filter for each call keeps one level's last message from deciding the next level's first
// line. Indexes are joined without separators, which stays readable up to ten lines.
std::string kept(LogLevel least) {
  LogFilter f(least);
  std::string out;
  for (size_t i = 0; i < kLines.size(); ++i) out += f.Keep(kLines[i]) ? std::to_string(i) : "";
  return out;
}

TEST(LogFilterTest, LevelsDropMessagesWithTheirContinuationLines) {
  EXPECT_EQ(kept(LogLevel::Trace), "012345678");
  EXPECT_EQ(kept(LogLevel::Debug), "02345678");
  // An undated line belongs to the message before it (gRPC's to the warning).
  EXPECT_EQ(kept(LogLevel::Info), "23478");
  EXPECT_EQ(kept(LogLevel::Error), "234");
  EXPECT_EQ(kept(LogLevel::Off), "");
}

TEST(LogFilterTest, ParsesTheLevelNames) {
  EXPECT_EQ(ParseLogLevel("trace"), LogLevel::Trace);
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevel::Debug);
  EXPECT_EQ(ParseLogLevel("Warn"), LogLevel::Warn);
  EXPECT_EQ(ParseLogLevel("off"), LogLevel::Off);
  for (const char* bad : {"", "warning", "verbose", "info "}) {
    EXPECT_FALSE(ParseLogLevel(bad)) << bad;
  }
}

}  // namespace
}  // namespace host
