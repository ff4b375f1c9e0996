#include "variable_inputs.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "host/apply/approval.h"
#include "host/state/file_util.h"

namespace host {

namespace {

// Echo stays off on the terminal for as long as the object lives. Set
// before the question appears, and without flushing: an answer typed at
// once is neither echoed nor lost.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    on_ = ::tcgetattr(fd_, &saved_) == 0;
    if (!on_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    on_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (on_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

std::optional<std::string> ask(const VariableDecl& d, Printer& p, StopRequest* stop, bool onErr) {
  std::string question = "\nvar." + d.name + "\n";
  if (!d.description.empty()) question += "  " + d.description + "\n";
  std::optional<NoEcho> quiet;
  if (d.sensitive) quiet.emplace(STDIN_FILENO);
  p.Ask(question + "\n  Enter a value: ", onErr);
  std::optional<std::string> line =
      ReadLine(STDIN_FILENO, [stop] { return stop && stop->Requested(); });
  if (!quiet) return line;
  quiet.reset();
  p.Ask("\n", onErr);  // the line end the terminal did not echo
  return line;
}

}  // namespace

absl::StatusOr<VariableInputs> VariableInputsFor(const RunOptions& opt, Printer& p,
                                                 StopRequest* stop) {
  VariableInputs in;
  for (const std::string& path : opt.varFiles) {
    std::string text;
    if (absl::Status e = ReadWholeFile(path, "--var-file", kMaxConfigBytes, &text); !e.ok())
      return e;
    in.files.emplace_back(path, std::move(text));
  }
  const size_t prefix = std::strlen(kVariableEnvPrefix);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq <= prefix ||
        entry.substr(0, prefix) != kVariableEnvPrefix)
      continue;
    in.environment[std::string(entry.substr(prefix, eq - prefix))] =
        std::string(entry.substr(eq + 1));
  }
  in.assignments = opt.vars;
  // --input=false asks nothing, as without a terminal.
  if (opt.input && ::isatty(STDIN_FILENO)) {
    in.ask = [&p, stop, onErr = opt.json](const VariableDecl& d) { return ask(d, p, stop, onErr); };
  }
  return in;
}

}  // namespace host
