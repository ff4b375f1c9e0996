// plugin-host: a development host that drives a provider plugin the way the
// infrastructure host does: plan, apply, destroy, show and schema.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ambrix_version.h"
#include "cmdline/conventions.h"
#include "common/lock_order.h"
#include "host/base/color.h"
#include "host/base/signal_watch.h"
#include "host/base/stop_request.h"
#include "host/cli/command_table.h"

namespace {

// noColor: --no-color was among the words.
int usageError(const host::CommandLine& cl, bool noColor) {
  const std::string line = cmdline::ErrorLine(cl.error);
  std::cerr << (host::ColorFor(noColor).err ? host::Colorize(line) : line) << "\n\n" << cl.text;
  return cmdline::kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: off, or abort on a lock inversion in the
  // checked builds.
  common::SetLockOrderChecks();
  const host::CommandLine cl = host::ParseCommandLine(
      std::vector<std::string>(argv + 1, argv + argc), std::getenv("VELDMARK_LOG"));
  if (cl.kind == host::CommandLine::Version) {
    std::cout << "plugin-host " << AMBRIX_VERSION << "\n";
    return 0;
  }
  if (cl.kind == host::CommandLine::Help || cl.kind == host::CommandLine::Completion) {
    std::cout << cl.text;
    return 0;
  }
  if (cl.kind == host::CommandLine::UsageError) {
    return usageError(cl,
                      std::find(argv + 1, argv + argc, std::string("--no-color")) != argv + argc);
  }
  // --chdir: before anything is read, so every relative path is taken from there.
  if (!cl.options.chdir.empty() && ::chdir(cl.options.chdir.c_str()) != 0) {
    std::cerr << cmdline::ErrorLine("--chdir " + cl.options.chdir + ": " + std::strerror(errno))
              << "\n";
    return cmdline::kErrorStatus;
  }
  // A closed output must not kill a run halfway; writes just fail.
  signal(SIGPIPE, SIG_IGN);
  // The first interrupt lets the operations under way finish and be recorded
  // in the state; a second one ends the host at once. Declared after stop,
  // the watch (and its thread) ends first.
  host::StopRequest stop;
  absl::StatusOr<std::unique_ptr<host::SignalWatch>> watch = host::SignalWatch::Start(&stop);
  if (!watch.ok()) {
    std::cerr << "Warning: " << watch.status().message()
              << "; an interrupt ends the host at once\n";
  }
  return host::RunCommand(cl.options, stop, std::cout, std::cerr);
}
