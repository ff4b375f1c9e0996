/*
 * Collects a typed line from a descriptor, checking for a stop request between short waits. Both
 * public readers share one loop: the first needs a completed line, the second judges whatever text
 * arrived.
 */
#include "host/apply/approval.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

namespace {

enum class LineEnd { Line, EndOfInput, Interrupted };

LineEnd readLine(int fd, const std::function<bool()>& stopped, std::string* line) {
  for (;;) {
    // Polled in short steps: an interrupt must end the wait, and the
    // signal is taken by another thread, so read is never interrupted.
    if (stopped()) return LineEnd::Interrupted;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return LineEnd::EndOfInput;
    if (n <= 0) continue;
    char c = 0;
    // One byte at a time, so input after the newline stays in fd for the next call.
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Text cut off by the end of input still counts as a line; only an empty one reports the end.
    if (got <= 0) return line->empty() ? LineEnd::EndOfInput : LineEnd::Line;
    if (c == '\n') return LineEnd::Line;
    *line += c;
  }
}

}  // namespace

std::optional<std::string> ReadLine(int fd, const std::function<bool()>& stopped) {
  std::string line;
  if (readLine(fd, stopped, &line) != LineEnd::Line) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Answer ReadAnswer(int fd, const std::function<bool()>& stopped) {
  std::string line;
  if (readLine(fd, stopped, &line) == LineEnd::Interrupted) return Answer::Interrupted;
  const size_t first = line.find_first_not_of(" \t\r");
  const size_t last = line.find_last_not_of(" \t\r");
  // A blank line leaves first at npos, which substr would throw on, so that is tested first.
  const bool yes = first != std::string::npos && line.substr(first, last - first + 1) == "yes";
  return yes ? Answer::Yes : Answer::Other;
}

}  // namespace host
