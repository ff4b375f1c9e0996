// Programs run on a pseudo-terminal, for what a user at a terminal sees:
// colour, and the questions asked before a change.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// What a run on a terminal showed, and how it ended.
struct TerminalRun {
  int status = -1;     // exit status; -1 when it did not exit (killed, or not started)
  std::string screen;  // everything the program wrote to the terminal
  bool asked = false;  // the prompt appeared (and the answer was typed)
};

// Runs argv[0] (a path) with exactly `env` on a new terminal, reading it
// until the program closes it or `timeout` passes (then it is killed). When
// `prompt` is not empty, the first time it appears on the screen `answer`
// and a line end are typed.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& prompt = "", const std::string& answer = "",
                          std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace testing_support
