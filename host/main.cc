// plugin-host: a development host that drives a provider plugin the way the
// infrastructure host does: plan, apply, destroy, show and schema.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "ambrix_version.h"
#include "host/runner.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  plugin-host plan|apply|destroy --plugin PATH --config FILE [--state FILE]\n"
    "                                 [--parallelism N] [--protocol 4|5] [--log FILE]\n"
    "                                 [--auto-approve]  (apply and destroy)\n"
    "  plugin-host show [--state FILE | --config FILE]\n"
    "  plugin-host schema --plugin PATH [--protocol 4|5] [--log FILE]\n"
    "  plugin-host --version | --help\n"
    "\n"
    "The state defaults to veldmark.state.json beside the configuration, the log of\n"
    "the plugin's output to veldmark.log beside the state. Without --protocol the\n"
    "host offers versions 4 and 5 and uses the one the plugin agrees.\n"
    "\n"
    "On a terminal, apply and destroy show the plan and go ahead only when \"yes\"\n"
    "is typed; --auto-approve skips the question. Without a terminal on standard\n"
    "input they go ahead at once.\n"
    "\n"
    "Environment:\n"
    "  VELDMARK_LOG=trace|debug|info|warn|error|off  the least level of the plugin's\n"
    "      lines written to the log (default: all of them); lines without a level\n"
    "      are kept unless off, which writes no log at all.\n";

int usageError(const std::string& message) {
  std::cerr << "Error: " << message << "\n\n" << kUsage;
  return 1;
}

bool parseInt(const std::string& s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 1 || v > 1024) return false;
  *out = static_cast<int>(v);
  return true;
}

// The first interrupt lets the operations under way finish and be recorded
// in the state; a second one ends the host at once.
void handleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    host::RequestStop();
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
  if (argc < 2) return usageError("no command given");
  std::string first = argv[1];
  if (first == "--version") {
    std::cout << "plugin-host " << AMBRIX_VERSION << "\n";
    return 0;
  }
  if (first == "--help" || first == "-h" || first == "help") {
    std::cout << kUsage;
    return 0;
  }
  host::RunOptions opt;
  opt.command = first;
  // A closed output must not kill a run halfway; writes just fail.
  signal(SIGPIPE, SIG_IGN);
  handleSignals();
  if (first != "plan" && first != "apply" && first != "destroy" && first != "show" &&
      first != "schema") {
    return usageError("unknown command \"" + first + "\"");
  }
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--auto-approve") {
      if (first != "apply" && first != "destroy") {
        return usageError("--auto-approve is an option of apply and destroy");
      }
      opt.autoApprove = true;
      continue;
    }
    if (i + 1 >= argc) return usageError(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--plugin") {
      opt.pluginPath = value;
    } else if (flag == "--config") {
      opt.configPath = value;
    } else if (flag == "--state") {
      opt.statePath = value;
    } else if (flag == "--log") {
      opt.logPath = value;
    } else if (flag == "--parallelism") {
      if (!parseInt(value, &opt.parallelism)) {
        return usageError("--parallelism must be a number from 1 to 1024");
      }
    } else if (flag == "--protocol") {
      if (value != "4" && value != "5") return usageError("--protocol must be 4 or 5");
      opt.protocols = value;
    } else {
      return usageError("unknown option " + flag);
    }
  }
  if (const char* level = std::getenv("VELDMARK_LOG"); level && *level) {
    std::optional<host::LogLevel> parsed = host::ParseLogLevel(level);
    if (!parsed) {
      return usageError("VELDMARK_LOG must be trace, debug, info, warn, error or off, not \"" +
                        std::string(level) + "\"");
    }
    opt.logLevel = *parsed;
  }
  const bool needsPlugin = opt.command != "show";
  const bool needsConfig = opt.command != "show" && opt.command != "schema";
  if (needsPlugin && opt.pluginPath.empty()) return usageError("--plugin is required");
  if (needsConfig && opt.configPath.empty()) return usageError("--config is required");
  int status = host::RunCommand(std::move(opt), std::cout, std::cerr);
  // The state is written and the plugin has ended. gRPC's threads are still
  // there (see PluginClient); ending now spares tearing down the static
  // objects under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
