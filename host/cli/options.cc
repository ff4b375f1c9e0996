#include "host/cli/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/str_split.h"
#include "host/state/file_util.h"
#include "host/state/state.h"

namespace host {

absl::Status CompletePaths(RunOptions* opt) {
  opt->stateNamed = !opt->statePath.empty();
  if (opt->statePath.empty()) {
    // Beside the configuration itself: a configuration reached through a
    // link has the state of the file it links to.
    std::string config = opt->configPath;
    if (!config.empty()) {
      absl::StatusOr<std::string> resolved = ResolveStatePath(config);
      if (resolved.ok()) config = *std::move(resolved);
    }
    opt->statePath = (config.empty() ? "." : DirOf(config)) + "/veldmark.state.json";
  }
  // The log goes beside the state as named (a link's, not its target's).
  if (opt->logPath.empty() && opt->command != Command::Show && opt->command != Command::Schema &&
      opt->command != Command::Output) {
    opt->logPath = DirOf(opt->statePath) + "/veldmark.log";
  }
  // Neither reads nor writes a state.
  if (opt->command == Command::Schema || opt->command == Command::Validate) {
    return absl::OkStatus();
  }
  absl::StatusOr<std::string> resolved = ResolveStatePath(opt->statePath);
  if (!resolved.ok()) return resolved.status();
  opt->statePath = *std::move(resolved);
  return absl::OkStatus();
}

namespace {

bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// NAME in the first directory of PATH that holds it as a program; empty
// when none does. An empty entry of PATH is the current directory.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (absl::string_view dir : absl::StrSplit(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (runnable(candidate)) return candidate;
  }
  return "";
}

std::string besideThisProgram(const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string candidate = DirOf(self) + "/" + name;
  return runnable(candidate) ? candidate : "";
}

}  // namespace

absl::StatusOr<std::string> FindPlugin(const std::string& given) {
  if (given.find('/') != std::string::npos) return given;
  if (!given.empty()) {
    std::string found = onPath(given);
    if (found.empty()) {
      // The hint names ./NAME only when there is such a program to run.
      const std::string here = "./" + given;
      return absl::NotFoundError(
          "--plugin " + given + ": no such program on PATH" +
          (runnable(here) ? " (a plugin in this directory is " + here + ")" : ""));
    }
    return found;
  }
  std::string found = besideThisProgram(kDefaultPlugin);
  if (found.empty()) found = onPath(kDefaultPlugin);
  if (found.empty()) {
    return absl::NotFoundError(std::string("--plugin is required: the installed plugin ") +
                               kDefaultPlugin + " is neither beside plugin-host nor on PATH");
  }
  return found;
}

absl::StatusOr<std::string> PluginOfPlan(const std::string& recorded, const std::string& planFile) {
  absl::StatusOr<std::string> installed = FindPlugin("");
  if (recorded.empty()) return installed;
  if (installed.ok() && SameFile(recorded, *installed)) return recorded;
  const std::string which = installed.ok()
                                ? "this host's plugin " + *installed
                                : std::string("this host's plugin (none: ") + kDefaultPlugin +
                                      " is neither beside plugin-host nor on PATH)";
  return absl::FailedPreconditionError(
      "the plan " + planFile + " names the plugin " + recorded + ", which is not " + which +
      "; a saved plan does not choose the program it runs: pass --plugin " + recorded +
      " to run it");
}

PluginOptions PluginOptionsFor(const RunOptions& opt) {
  PluginOptions po;
  po.path = opt.pluginPath;
  po.offered = opt.protocols;
  po.logPath = opt.logPath;
  po.logLevel = opt.logLevel;
  return po;
}

}  // namespace host
