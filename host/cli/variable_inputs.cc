#include "variable_inputs.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "host/apply/approval.h"
#include "host/state/file_util.h"

namespace host {

namespace {

// Echo stays off on the terminal for as long as the object lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    on_ = ::tcgetattr(fd_, &saved_) == 0;
    if (!on_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (on_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

std::optional<std::string> ask(const VariableDecl& d, Printer& p, StopRequest* stop,
                               bool onErr) {
  std::string question = "\nvar." + d.name + "\n";
  if (!d.description.empty()) question += "  " + d.description + "\n";
  p.Ask(question + "\n  Enter a value: ", onErr);
  auto stopped = [stop] { return stop && stop->Requested(); };
  if (!d.sensitive) return ReadLine(STDIN_FILENO, stopped);
  std::optional<std::string> line;
  {
    NoEcho quiet(STDIN_FILENO);
    line = ReadLine(STDIN_FILENO, stopped);
  }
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
  if (::isatty(STDIN_FILENO)) {
    in.ask = [&p, stop, onErr = opt.json](const VariableDecl& d) {
      return ask(d, p, stop, onErr);
    };
  }
  return in;
}

}  // namespace host
