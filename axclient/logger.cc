#include "axclient/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "absl/base/attributes.h"
#include "common/mutex.h"

namespace axclient {
namespace {

// Serialises writers inside the process; a message longer than the pipe's
// atomic size would otherwise be split by the kernel between threads.
ABSL_CONST_INIT common::Mutex logMutex(absl::kConstInit);

std::atomic<bool> logEnabled{true};

// The prefix changes once a second: each thread formats it again only then.
void appendTimePrefix(std::string& line) {
  thread_local std::time_t formattedAt = -1;
  thread_local char buf[32];
  thread_local size_t n = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    formattedAt = now;
  }
  line.append(buf, n);
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Log(std::string_view message) {
  if (!logEnabled.load(std::memory_order_relaxed)) return;
  std::string line;
  line.reserve(message.size() + 21);
  appendTimePrefix(line);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  common::MutexLock lock(&logMutex);
  writeAll(STDERR_FILENO, line);
}

void SetLogEnabled(bool on) { logEnabled.store(on, std::memory_order_relaxed); }

bool LogEnabled() { return logEnabled.load(std::memory_order_relaxed); }

namespace format_internal {

std::string Substitute(std::string_view format, std::initializer_list<std::string_view> args) {
  size_t argsSize = 0;
  for (std::string_view a : args) argsSize += a.size();
  std::string out;
  out.reserve(format.size() + argsSize);
  auto arg = args.begin();
  // Text between placeholders is copied a run at a time.
  size_t run = 0;
  for (size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i)) {
    const char next = i + 1 < format.size() ? format[i + 1] : 0;
    const bool literal = next == '%';
    const bool placeholder = (next == 's' || next == 'd') && arg != args.end();
    if (!literal && !placeholder) {
      ++i;
      continue;
    }
    out.append(format.substr(run, i - run));
    if (literal) {
      out.push_back('%');
    } else {
      out.append(*arg++);
    }
    i += 2;
    run = i;
  }
  out.append(format.substr(run));
  return out;
}

}  // namespace format_internal

}  // namespace axclient
