// plugin-host: a development host that drives a provider plugin the way the
// infrastructure host does: plan, apply, destroy, show and schema.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ambrix_version.h"
#include "common/lock_order.h"
#include "host/base/color.h"
#include "host/base/stop_request.h"
#include "host/cli/command_table.h"

namespace {

// noColor: --no-color was among the words.
int usageError(const host::CommandLine& cl, bool noColor) {
  const std::string line = "Error: " + cl.error;
  std::cerr << (host::ColorFor(noColor).err ? host::Colorize(line) : line) << "\n\n" << cl.text;
  return 1;
}

// The first interrupt lets the operations under way finish and be recorded
// in the state; a second one ends the host at once.
void handleSignals(host::StopRequest* stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
  std::thread([set, stop] {
    int sig = 0;
    sigwait(&set, &sig);
    stop->Request();
    const char msg[] =
        "Interrupted: finishing the operations under way, then stopping (interrupt again to end "
        "at once).\n";
    (void)!write(2, msg, sizeof msg - 1);
    sigwait(&set, &sig);
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }).detach();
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
  if (cl.kind == host::CommandLine::Help) {
    std::cout << cl.text;
    return 0;
  }
  if (cl.kind == host::CommandLine::UsageError) {
    return usageError(cl,
                      std::find(argv + 1, argv + argc, std::string("--no-color")) != argv + argc);
  }
  // A closed output must not kill a run halfway; writes just fail.
  signal(SIGPIPE, SIG_IGN);
  // Lives to the end of the process: the signal thread holds it.
  static host::StopRequest stop;
  handleSignals(&stop);
  return host::RunCommand(cl.options, stop, std::cout, std::cerr);
}
