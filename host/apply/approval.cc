#include "host/apply/approval.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

Answer ReadAnswer(int fd, const std::function<bool()>& stopped) {
  std::string line;
  for (;;) {
    // Polled in short steps: an interrupt must end the wait, and the
    // signal is taken by another thread, so read is never interrupted.
    if (stopped()) return Answer::Interrupted;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return Answer::Other;
    if (n <= 0) continue;
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || c == '\n') break;
    line += c;
  }
  const size_t first = line.find_first_not_of(" \t\r");
  const size_t last = line.find_last_not_of(" \t\r");
  const bool yes = first != std::string::npos && line.substr(first, last - first + 1) == "yes";
  return yes ? Answer::Yes : Answer::Other;
}

}  // namespace host
