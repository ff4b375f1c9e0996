// The plugin holds the appliance's password: its process is not dumpable, so
// a crash writes no core with it and no process of its user can attach.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/plugin.h"

namespace {

namespace fs = std::filesystem;

// A copy of a program in a fresh folder under /tmp that every user can enter, removed with the
// object: the build tree may sit in a folder only its owner can enter (root's home is one).
class ReachableCopy {
 public:
  explicit ReachableCopy(const fs::path& program) {
    // Not TMPDIR: it may name a private folder too.
    std::string dir = "/tmp/core-dump-test-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "mkdtemp: " + std::error_code(errno, std::generic_category()).message();
      return;
    }
    dir_ = dir;
    path_ = dir_ / program.filename();
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    std::error_code ec;
    fs::permissions(dir_, open, ec);
    if (!ec) fs::copy_file(program, path_, ec);
    if (!ec) fs::permissions(path_, open, ec);
    if (ec)
      error_ = "cannot copy " + program.string() + " to " + dir_.string() + ": " + ec.message();
  }
  ~ReachableCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  const fs::path& dir() const { return dir_; }
  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }  // empty: the copy is ready

 private:
  fs::path dir_, path_;
  std::string error_;
};

// The first line the child writes, waiting up to 10 seconds.
std::string readLine(int fd) {
  std::string line;
  char c;
  pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The "Uid:" line's real uid in /proc/PID/status.
int uidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int uid = -1;
  while (in >> key) {
    if (key == "Uid:" && in >> uid) break;
  }
  return uid;
}

// The kernel hands a non-dumpable process's /proc files to root. Run as
// root, the test starts the plugin as another user, so that root as their
// owner says something; that user runs a copy it can reach.
TEST(CoreDumps, ThePluginProcessIsNotDumpable) {
  const ReachableCopy copy(PROVIDER_PATH);
  ASSERT_EQ(copy.error(), "");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env = {std::string(plugin::kMagicCookieEnv) + "=" + plugin::kMagicCookie,
                                  "TMPDIR=/tmp"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = copy.path().string();
  const std::string dir = copy.dir().string();
  char* argv[] = {path.data(), nullptr};
  const bool root = geteuid() == 0;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(125);
    dup2(out[1], 1);
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  const std::string line = readLine(out[0]);
  EXPECT_NE(line.find("|unix|"), std::string::npos) << "no handshake: " << line;

  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
  EXPECT_NE(uidOf(pid), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the plugin can be dumped: its /proc files belong to its user";

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
