/*
 * Checks what the logger writes by pointing descriptor 2 at a temporary file, so text is caught
 * whichever layer wrote it, and checks the formatter through the strings it returns. A
 * StderrCapture must be alive before the first Log call, and Finish must run after the last one,
 * which with threads means after the joins. The tests then cut a fixed 20-byte time prefix from
 * the captured text and compare the rest. The redirect holds for the whole process, so captures
 * must not overlap.
 */
#include "axclient/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace axclient {
namespace {

// Sends standard error to a temporary file until Finish returns its content.
class StderrCapture {
 public:
  // The flush sends text buffered earlier to the old target before dup2 switches descriptor 2.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Restores stderr when a failed ASSERT leaves the test early; after an explicit Finish this does
  // nothing.
  ~StderrCapture() { Finish(); }

  std::string Finish() {
    if (file_ == nullptr) return text_;
    // Buffered text must reach the temporary file before the descriptor goes back.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // The duplicated descriptor shares its offset with file_, so the position is at the end of
    // what was logged and a read without rewinding would find nothing.
    std::rewind(file_);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  // Null once Finish has run.
  std::FILE* file_;
  int saved_;
  std::string text_;
};

// The trailing space in the pattern makes the result 10 + 1 + 8 + 1 = 20 characters, the length
// kPrefixSize cuts off.
std::string format(std::time_t t, bool local) {
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

constexpr size_t kPrefixSize = 20;  // "YYYY/MM/DD HH:MM:SS "

TEST(Logger, PrefixIsLocalTimeAndOneLineEndIsAdded) {
  // Five hours east of UTC, so local time cannot pass for UTC.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string savedTz = oldTz ? oldTz : "";
  // POSIX offsets count westward, so -5 means UTC+5.
  setenv("TZ", "XYZ-5", 1);
  tzset();

  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"blank end\n\n", "blank end\n\n"},
      {"100%s %d", "100%s %d\n"},  // verbatim: no placeholder expansion
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    // The clock may tick during Log, so the prefix may match the second before or after.
    std::time_t before = std::time(nullptr);
    Log(c.message);
    std::time_t after = std::time(nullptr);
    std::string out = capture.Finish();
    ASSERT_EQ(out.size(), kPrefixSize + c.line.size()) << out;
    std::string prefix = out.substr(0, kPrefixSize);
    EXPECT_TRUE(prefix == format(before, true) || prefix == format(after, true)) << prefix;
    EXPECT_NE(prefix, format(before, false));
    EXPECT_EQ(out.substr(kPrefixSize), c.line);
  }

  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Logger, FormattedMessages) {
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%s", ""), "");
  const std::string big(100000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");

  StderrCapture capture;
  Logf("GetObject request error: '%s'\n", "boom");
  std::string out = capture.Finish();
  EXPECT_EQ(out.substr(kPrefixSize), "GetObject request error: 'boom'\n");
}

// Appliance texts and ids reach the formatter as arguments: whatever they
// hold is copied in, never expanded, and a format with fewer arguments than
// placeholders keeps the rest as written.
TEST(Logger, ArgumentsAreNeverReadAsFormats) {
  // The explicit length keeps the NUL and the b behind it.
  const std::string withNul("a\0b", 3);
  struct Case {
    std::string got, want;
  };
  for (const Case& c : {
           Case{Sprintf("[%s]", "%s%d%%"), "[%s%d%%]"},
           Case{Sprintf("%s:%s", "x", std::string("%s")), "x:%s"},
           Case{Sprintf("<%s>", withNul), "<" + withNul + ">"},
           Case{Sprintf("%d/%d", -7, uint64_t{18446744073709551615u}), "-7/18446744073709551615"},
           Case{Sprintf("100%% of %s", "it"), "100% of it"},
           Case{Sprintf("%s and %s", "one"), "one and %s"},
           Case{Sprintf("%x %s%", "y"), "%x y%"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Logger, ConcurrentMessagesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  constexpr size_t kPayload = 10000;  // well above the pipe's atomic write size

  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread 0 writes only 'a' and thread 7 only 'h', so text mixed in from another thread
      // breaks the payload comparison below.
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) {
        Log("T" + std::to_string(t) + "-" + std::to_string(i) + ":" + payload);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.Finish();

  std::istringstream lines(out);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    ASSERT_GT(line.size(), kPrefixSize);
    std::string body = line.substr(kPrefixSize);
    size_t colon = body.find(':');
    ASSERT_NE(colon, std::string::npos) << body.substr(0, 40);
    // A body starts like "T3-17:", so one digit names the thread; this holds for up to ten
    // threads.
    int t = body[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 40);
    ASSERT_EQ(body.substr(colon + 1), std::string(kPayload, static_cast<char>('a' + t)))
        << body.substr(0, 40);
    seen.insert(body.substr(0, colon));
  }
  // 8 * 200 = 1600 distinct ids, so no message was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages));
}

}  // namespace
}  // namespace axclient
