/*
 * Forks a child onto a new pseudo-terminal and execs the program there, while the parent plays the
 * user. Output gathers in one buffer, which is searched for the prompt, and the answer is typed at
 * most once. The child is reaped before the result is returned.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& prompt, const std::string& answer,
                          std::chrono::milliseconds timeout) {
  // The pointer arrays are built before the fork, which leaves the child just execve to call; they
  // point into argv and env.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  TerminalRun r;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program has closed the terminal
    r.screen.append(buf, static_cast<size_t>(n));
    // The whole screen is searched because a prompt can be split over two reads.
    if (!prompt.empty() && !r.asked && r.screen.find(prompt) != std::string::npos) {
      r.asked = true;
      const std::string line = answer + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  ::close(master);
  // A program ended by a signal gives -1; a failed execve shows as 127.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

}  // namespace testing_support
