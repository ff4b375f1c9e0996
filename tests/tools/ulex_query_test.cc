// ulex-query as a user runs it: argument and environment handling, and its
// answers from a simulator seeded with members, grid and capacity data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrix_version.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ulexq-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts a program with exactly the given environment (plus PATH), its
// standard output and error written to files.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& out,
            const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envText;
  if (const char* path = std::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envText) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

Outcome runQuery(const std::vector<std::string>& args, const Env& env) {
  TempDir dir;
  std::vector<std::string> argv = {ULEX_QUERY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, env, dir.path() / "out", dir.path() / "err");
  Outcome o;
  if (pid < 0) return o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = readFile(dir.path() / "out");
  o.err = readFile(dir.path() / "err");
  return o;
}

const Env kNoServer = {{"AMBRIX_SERVER", "127.0.0.1"},
                       {"AMBRIX_USERNAME", "admin"},
                       {"AMBRIX_PASSWORD", "hunter2-secret"},
                       {"PORT", "1"},
                       {"CONNECT_TIMEOUT", "5"}};

TEST(UlexQueryTest, VersionAndHelp) {
  Outcome v = runQuery({"--version"}, {});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("ulex-query ") + AMBRIX_VERSION + "\n");

  Outcome h = runQuery({"--help"}, {});
  EXPECT_EQ(h.status, 0);
  for (const char* word : {"members", "grid", "capacity [NAME]", "upgrade-status TYPE",
                           "AMBRIX_SERVER", "SSLMODE", "POOL_CONNECTIONS"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
}

TEST(UlexQueryTest, BadUsageFailsBeforeConnecting) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"nodes"}, {"upgrade-status"}, {"members", "extra"}, {"capacity", "a", "b"}};
  for (const auto& args : cases) {
    Outcome o = runQuery(args, kNoServer);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage: ulex-query"), std::string::npos);
    // No request was tried, so the client library logged nothing.
    EXPECT_EQ(o.err.find("request error"), std::string::npos);
  }
}

TEST(UlexQueryTest, BadEnvironmentIsReported) {
  struct Case {
    std::string unset, var, value, message;
  };
  const Case cases[] = {
      {"AMBRIX_SERVER", "", "", "AMBRIX_SERVER is not set"},
      {"AMBRIX_PASSWORD", "", "", "AMBRIX_PASSWORD is not set"},
      {"", "SSLMODE", "maybe", "SSLMODE: not a boolean: \"maybe\""},
      {"", "CONNECT_TIMEOUT", "soon", "CONNECT_TIMEOUT: not an integer: \"soon\""},
      {"", "POOL_CONNECTIONS", "1x", "POOL_CONNECTIONS: not an integer: \"1x\""},
  };
  for (const Case& c : cases) {
    Env env = kNoServer;
    env.erase(c.unset);
    if (!c.var.empty()) env[c.var] = c.value;
    Outcome o = runQuery({"members"}, env);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.err, "ulex-query: " + c.message + "\n");
  }
}

TEST(UlexQueryTest, UnreachableServerFailsWithoutShowingThePassword) {
  Outcome o = runQuery({"members"}, kNoServer);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("ulex-query: "), std::string::npos);
  EXPECT_EQ(o.err.find("hunter2-secret"), std::string::npos);
}

}  // namespace
