// plugin-host: a development host that drives a provider plugin the way the
// infrastructure host does: plan, apply, destroy, show and schema.
#include <absl/synchronization/mutex.h>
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
    "                                 [--refresh=false] [--call-timeout SECONDS]\n"
    "                                 [--target ADDR]...\n"
    "                                 [--auto-approve]  (apply and destroy)\n"
    "  plugin-host plan ... [--json] [--detailed-exitcode] [--out PLANFILE]\n"
    "  plugin-host apply PLANFILE --plugin PATH [--state FILE] [--parallelism N]\n"
    "                                 [--protocol 4|5] [--log FILE] [--auto-approve]\n"
    "  plugin-host show [--json] [--state FILE | --config FILE]\n"
    "  plugin-host taint|untaint ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state list [--state FILE | --config FILE]\n"
    "  plugin-host state show ADDR [--state FILE | --config FILE]\n"
    "  plugin-host state rm ADDR... [--state FILE | --config FILE]\n"
    "  plugin-host state mv OLD NEW [--state FILE | --config FILE]\n"
    "  plugin-host import ADDR ID --plugin PATH --config FILE [--state FILE]\n"
    "  plugin-host schema --plugin PATH [--protocol 4|5] [--log FILE]\n"
    "  plugin-host --version | --help\n"
    "\n"
    "The state defaults to veldmark.state.json beside the configuration, the log of\n"
    "the plugin's output to veldmark.log beside the state. Without --protocol the\n"
    "host offers versions 4 and 5 and uses the one the plugin agrees.\n"
    "\n"
    "A run prints a line per refresh and per operation, a resource's after those\n"
    "of what it depends on, \"Still creating... [10s elapsed]\" every 10 s of a\n"
    "long operation, and at the end \"Apply complete! Resources: 3 added, 0\n"
    "changed, 0 destroyed.\" (or \"Destroy complete! Resources: N destroyed.\").\n"
    "After an error, an interrupt, a failed state write or a dead plugin, one\n"
    "line counts the operations not attempted, with the reasons.\n"
    "\n"
    "--call-timeout is the longest wait for the plugin's answer to a schema,\n"
    "configure, validate or plan call (default 120): a plugin stuck there would\n"
    "hold the run forever. Reads and changes wait as long as the plugin works.\n"
    "\n"
    "--refresh=false plans from the state as recorded, without reading every\n"
    "resource first (for instance while the read of one keeps failing).\n"
    "state list prints the address (TYPE.NAME) of every resource in the state,\n"
    "state show ADDR one resource as show does. state rm ADDR... makes the state\n"
    "forget resources, under the state's lock, keeping the state as it was in\n"
    "STATE.backup; their objects are not touched. To drop an object that was\n"
    "deleted behind the host's back: state rm ADDR, then apply creates it again.\n"
    "state mv OLD NEW gives a resource another name of the same type. Every run\n"
    "that changes the state keeps it as it was before in STATE.backup.\n"
    "import ADDR ID adopts an existing object (ID, its reference) as the\n"
    "configured resource ADDR: it is kept only if the plugin reads it.\n"
    "\n"
    "--target ADDR (repeatable) limits plan and apply to ADDR and what it depends\n"
    "on, destroy to ADDR and what depends on it.\n"
    "plan --json prints the plan, show --json the state, as JSON with a\n"
    "\"format_version\" (see host/README.md). plan --detailed-exitcode exits 0\n"
    "without changes, 1 on an error and 2 with changes. plan --out PLANFILE saves\n"
    "the plan; apply PLANFILE applies exactly that plan and refuses it when the\n"
    "state or the objects changed since.\n"
    "A create that fails after its object came to exist leaves the resource\n"
    "tainted: the next plan shows \"-/+ ADDR (tainted, must be replaced)\" and apply\n"
    "destroys and creates it again. taint ADDR marks a resource so, untaint ADDR\n"
    "takes the mark away (both under the state's lock; the object is untouched).\n"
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

// state list | show ADDR | rm ADDR...: the subcommand and the addresses that
// follow it, up to the first option.
std::string parseStateCommand(int argc, char** argv, int* i, host::RunOptions* opt) {
  if (*i >= argc) return "state needs list, show, rm or mv";
  opt->stateCommand = argv[(*i)++];
  if (opt->stateCommand != "list" && opt->stateCommand != "show" && opt->stateCommand != "rm" &&
      opt->stateCommand != "mv") {
    return "unknown state command \"" + opt->stateCommand + "\"";
  }
  for (; *i < argc && std::strncmp(argv[*i], "--", 2) != 0; ++*i) {
    opt->addresses.push_back(argv[*i]);
  }
  const size_t n = opt->addresses.size();
  if (opt->stateCommand == "list" && n != 0) return "state list takes no address";
  if (opt->stateCommand == "show" && n != 1) return "state show needs one address";
  if (opt->stateCommand == "rm" && n == 0) return "state rm needs at least one address";
  if (opt->stateCommand == "mv" && n != 2) return "state mv needs the old and the new address";
  return "";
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

// The flags without a value; false when flag is none of them.
bool parseSwitch(const std::string& flag, bool planning, host::RunOptions* opt,
                 std::string* error) {
  if (planning && flag.rfind("--refresh=", 0) == 0) {
    std::string value = flag.substr(10);
    if (value != "true" && value != "false") *error = "--refresh must be true or false";
    opt->refresh = value == "true";
    return true;
  }
  if (flag == "--json" &&
      (opt->command == host::Command::Plan || opt->command == host::Command::Show)) {
    opt->json = true;
    return true;
  }
  if (flag == "--detailed-exitcode" && opt->command == host::Command::Plan) {
    opt->detailedExitcode = true;
    return true;
  }
  return false;
}

// apply PLANFILE: the plan holds the configuration and the options.
std::string checkPlanFileOptions(const host::RunOptions& opt) {
  if (opt.planFile.empty()) return "";
  if (!opt.configPath.empty() || !opt.targets.empty() || !opt.refresh) {
    return "apply PLANFILE takes the configuration, --target and --refresh from the plan";
  }
  return "";
}

int main(int argc, char** argv) {
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph, which costs more CPU than the gRPC
  // call that takes the locks. Process-wide, so set here and nowhere else.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
  std::optional<host::Command> command = host::ParseCommand(first);
  if (!command) return usageError("unknown command \"" + first + "\"");
  opt.command = *command;
  // A closed output must not kill a run halfway; writes just fail.
  signal(SIGPIPE, SIG_IGN);
  handleSignals();
  const bool planning = host::Plans(opt.command);
  int i = 2;
  if (opt.command == host::Command::State && argc > 2 &&
      (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (opt.command == host::Command::State) {
    std::string e = parseStateCommand(argc, argv, &i, &opt);
    if (!e.empty()) return usageError(e);
  }
  if (opt.command == host::Command::Taint || opt.command == host::Command::Untaint) {
    if (i >= argc || std::strncmp(argv[i], "--", 2) == 0)
      return usageError(first + " needs an address");
    opt.addresses.push_back(argv[i++]);
    if (i < argc && std::strncmp(argv[i], "--", 2) != 0)
      return usageError(first + " takes one address");
  }
  if (opt.command == host::Command::Apply && i < argc && std::strncmp(argv[i], "--", 2) != 0)
    opt.planFile = argv[i++];
  for (; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (opt.command == host::Command::Import && flag.rfind("--", 0) != 0) {
      opt.addresses.push_back(flag);  // ADDR ID, before or after the options
      continue;
    }
    std::string switchError;
    if (parseSwitch(flag, planning, &opt, &switchError)) {
      if (!switchError.empty()) return usageError(switchError);
      continue;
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
    } else if (flag == "--target" && planning) {
      opt.targets.push_back(value);
    } else if (flag == "--out" && opt.command == host::Command::Plan) {
      opt.planOut = value;
    } else if (flag == "--log") {
      opt.logPath = value;
    } else if (flag == "--parallelism") {
      if (!parseInt(value, &opt.parallelism)) {
        return usageError("--parallelism must be a number from 1 to 1024");
      }
    } else if (flag == "--call-timeout") {
      if (!parseInt(value, &opt.callTimeoutSeconds)) {
        return usageError("--call-timeout must be a number of seconds from 1 to 1024");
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
  const bool importing = opt.command == host::Command::Import;
  if (importing) {
    if (opt.addresses.size() != 2) return usageError("import needs an address and an id");
    opt.importId = opt.addresses[1];
    opt.addresses.pop_back();
  }
  const bool needsPlugin = planning || importing || opt.command == host::Command::Schema;
  const bool needsConfig = (planning && opt.planFile.empty()) || importing;
  if (std::string e = checkPlanFileOptions(opt); !e.empty()) return usageError(e);
  // A saved plan names its plugin.
  if (needsPlugin && opt.pluginPath.empty() && opt.planFile.empty()) {
    return usageError("--plugin is required");
  }
  if (needsConfig && opt.configPath.empty()) return usageError("--config is required");
  return host::RunCommand(std::move(opt), std::cout, std::cerr);
}
