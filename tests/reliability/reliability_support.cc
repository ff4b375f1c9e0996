/*
 * Starts child processes and waits for them, looks processes up through /proc, and turns the
 * simulator's object dump into keys the tests can count. Starting a process and building its
 * environment are handed to testing_support; waiting, process lookup and keying are done here. The
 * process functions keep no state: each call reads the kernel's view afresh, so an answer can be
 * outdated as soon as it is returned. BecomeSubreaper has to run before a host dies, because an
 * orphan gets its new parent at that moment and WaitFor works on children of this process only.
 */
#include "reliability/reliability_support.h"

#include "support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace reliability {
namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kProviderEnv = {
    "AMBRIX_SERVER", "AMBRIX_USERNAME", "AMBRIX_PASSWORD", "ULEX_VERSION",
    "PORT",          "SSLMODE",         "CONNECT_TIMEOUT", "POOL_CONNECTIONS"};

std::vector<std::string> Environment(const std::map<std::string, std::string>& env,
                                     const std::vector<std::string>& unset) {
  return testing_support::ChildEnvironment(env, unset);
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile) {
  // Because output is appended, a caller that wants the text of one run alone must use a fresh
  // file name or remove the file first.
  return testing_support::SpawnProcess(argv, env, outFile, errFile, /*append=*/true);
}

// Polls every 5 ms instead of blocking, so the time limit holds. Success reaps the child, so a
// second call for the same pid returns -1, as does a pid that is not a child of this process. A
// child killed by SIGKILL (9) gives 137, which an exit status of 137 would give too.
int WaitFor(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int raw = 0;
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(raw)) return WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
      return -1;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

// A small /proc file; empty when it cannot be read. Plain read(2): the
// process may vanish in the middle, which stream buffers report by throwing.
std::string readProc(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Field 4 (ppid) and field 3 (state) of /proc/PID/stat; the command name in
// field 2 may hold blanks and parentheses, so parsing starts after its end.
bool statOf(pid_t pid, char* state, pid_t* ppid) {
  std::string text = readProc("/proc/" + std::to_string(pid) + "/stat");
  // Searches for the last parenthesis: for "12 (a) b) S 7" the rest is " S 7", giving state S and
  // parent 7, where the first one would have cut inside the name.
  size_t end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(text.substr(end + 1));
  long parent = 0;
  rest >> *state >> parent;
  *ppid = static_cast<pid_t>(parent);
  return static_cast<bool>(rest);
}

}  // namespace

// A process that vanishes between the listing and the read of its stat file is left out. Zombies
// are included, since the state is not looked at.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::vector<pid_t>& except) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    char state = 0;
    pid_t ppid = 0;
    if (!statOf(pid, &state, &ppid) || ppid != parent) continue;
    bool skip = false;
    for (pid_t e : except) skip = skip || e == pid;
    if (!skip) out.push_back(pid);
  }
  return out;
}

// Looks without reaping, so the exit status can still be collected afterwards.
bool Alive(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return statOf(pid, &state, &ppid) && state != 'Z' && state != 'X';
}

bool Runs(pid_t pid, const std::string& path) {
  std::error_code ec, ec2;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // The kernel's exe link holds a resolved path, so `path` is resolved as well; a relative or
  // symlinked one would otherwise not match.
  fs::path want = fs::canonical(path, ec2);
  return !ec && !ec2 && exe == want;
}

// Occurrences do not overlap: "aa" is found once in "aaa". `needle` must not be empty, because the
// search advances by its length.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string ObjectKey(const std::string& type, const json& object) {
  auto field = [&](const char* name) { return object.value(name, std::string()); };
  std::string key;
  if (type == "record:a" || type == "record:cname") key = field("name");
  if (type == "record:ptr") key = field("ptrdname");
  if (type == "network") key = field("network");
  // Of the fixed addresses, only those with the "alloc-" names of the crash test's allocations get
  // a key.
  if (type == "fixedaddress" && field("name").rfind("alloc-", 0) == 0) key = field("name");
  return key.empty() ? "" : type + " " + key;
}

json ProviderFor(const testing_support::Simulator& sim) {
  return {{"server", "127.0.0.1"},
          {"port", std::to_string(sim.port())},
          {"username", sim.user()},
          {"password", sim.password()},
          {"sslmode", false}};
}

size_t ResourceCount(const json& resources) {
  size_t n = 0;
  for (const auto& [type, byName] : resources.items()) n += byName.size();
  return n;
}

// A key with more than one reference means duplicate objects for one resource. Anything but a JSON
// object gives an empty map.
std::map<std::string, std::vector<std::string>> ObjectsByKey(const json& dump) {
  std::map<std::string, std::vector<std::string>> out;
  if (!dump.is_object()) return out;
  for (const auto& [type, objects] : dump.items()) {
    for (const auto& o : objects) {
      std::string key = ObjectKey(type, o);
      if (!key.empty()) out[key].push_back(o.value("_ref", ""));
    }
  }
  return out;
}

}  // namespace reliability
