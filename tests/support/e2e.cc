#include "tests/support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- files and processes ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ambrix-e2e-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& unset) {
  std::set<std::string> drop(unset.begin(), unset.end());
  for (const auto& [k, v] : env) drop.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!drop.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envList,
                   const std::string& outFile, const std::string& errFile, bool append) {
  if (argv.empty()) return -1;
  const int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), mode, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), mode, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

namespace {

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits up to `seconds` for the child; kills it when it does not end (and
// says so in `killed`: its status, 137, would not tell).
int waitFor(pid_t pid, double seconds, bool* killed = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int raw = 0;
  while (true) {
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return statusOf(raw);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  if (killed) *killed = true;
  waitpid(pid, &raw, 0);
  return statusOf(raw);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& unset, int timeoutSeconds) {
  ProcessResult r;
  TempDir io;
  if (io.path().empty() || argv.empty()) return r;
  pid_t pid = SpawnProcess(argv, ChildEnvironment(env, unset), io.File("out"), io.File("err"));
  if (pid < 0) return r;
  bool killed = false;
  r.status = waitFor(pid, timeoutSeconds, &killed);
  r.out = ReadFile(io.File("out"));
  r.err = ReadFile(io.File("err"));
  if (killed) r.err += "\n[killed by the test after " + std::to_string(timeoutSeconds) + " s]\n";
  return r;
}

// ---- simulator ----

std::unique_ptr<Simulator> Simulator::Start(const std::string& binary, const std::string& dir,
                                            std::string* error) {
  std::unique_ptr<Simulator> s(new Simulator());
  const std::string out = dir + "/sim.out", err = dir + "/sim.err";
  s->pid_ = SpawnProcess({binary, "--listen", "127.0.0.1:0", "--user",
                          s->user_ + ":" + s->password_, "--cert-out", dir},
                         ChildEnvironment({}, {}), out, err);
  if (s->pid_ < 0) {
    *error = "cannot start " + binary;
    return nullptr;
  }
  const std::string prefix = "ulex-sim listening on https://127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos && text.rfind(prefix, 0) == 0) {
      std::string line = text.substr(0, nl);
      s->port_ = std::atoi(line.c_str() + prefix.size());
      if (auto at = line.find(" cert="); at != std::string::npos) s->cert_ = line.substr(at + 6);
      if (s->port_ > 0 && !s->cert_.empty()) return s;
      break;
    }
    int raw = 0;
    if (waitpid(s->pid_, &raw, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      *error = "ulex-sim exited with status " + std::to_string(statusOf(raw)) +
               " before listening: " + ReadFile(err);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "ulex-sim printed no listening line: " + ReadFile(out) + ReadFile(err);
  return nullptr;
}

Simulator::~Simulator() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitFor(pid_, 10);
}

SimReply Simulator::Call(const std::string& method, const std::string& path,
                         const std::string& body) const {
  return CallAs(user_, password_, method, path, body);
}

SimReply Simulator::CallAs(const std::string& user, const std::string& password,
                           const std::string& method, const std::string& path,
                           const std::string& body) const {
  httplib::SSLClient cli("127.0.0.1", port_);
  cli.set_ca_cert_path(cert_.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_basic_auth(user.c_str(), password.c_str());
  cli.set_connection_timeout(10);
  cli.set_read_timeout(30);
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return cli.Post(path.c_str(), body, "application/json");
    if (method == "PUT") return cli.Put(path.c_str(), body, "application/json");
    if (method == "DELETE") return cli.Delete(path.c_str());
    return cli.Get(path.c_str());
  };
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return SimReply{0, "", "unsupported method " + method};
  }
  httplib::Result res = send();
  if (!res) return SimReply{0, "", httplib::to_string(res.error())};
  return SimReply{res->status, res->body, ""};
}

namespace {
json parseOrNull(const SimReply& r) {
  if (r.status != 200) return json();
  return json::parse(r.body, nullptr, false);
}
}  // namespace

json Simulator::Objects() const { return parseOrNull(Call("GET", "/_sim/objects")); }

json Simulator::ObjectsOf(const std::string& type) const {
  json all = Objects();
  if (all.is_object() && all.contains(type) && all[type].is_array()) return all[type];
  return json::array();
}

json Simulator::Journal() const { return parseOrNull(Call("GET", "/_sim/journal")); }

void Simulator::ClearJournal() const { Call("DELETE", "/_sim/journal"); }

bool Simulator::RemoveObject(const std::string& ref) const {
  return Call("DELETE", "/_sim/objects/" + ref).status == 200;
}

// ---- fixture ----

namespace {

const char* const kProviderEnv[] = {
    "AMBRIX_SERVER", "AMBRIX_USERNAME", "AMBRIX_PASSWORD", "ULEX_VERSION",
    "PORT",          "SSLMODE",         "CONNECT_TIMEOUT", "POOL_CONNECTIONS"};

// Empty when the binary answers like a finished program, else why not.
std::string notReady(const std::string& name, const std::string& path,
                     const std::vector<std::string>& args, bool wantsStderr) {
  if (!fs::exists(path)) return name + " is not built (" + path + ")";
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 20);
  const std::string& text = wantsStderr ? r.err : r.out;
  if (text.empty()) return name + " is not ready yet (no answer to a probe run)";
  return "";
}

}  // namespace

void E2ETest::SetUp() {
  for (const auto& why : {notReady("ulex-sim", ULEX_SIM_PATH, {"--version"}, false),
                          notReady("plugin-host", PLUGIN_HOST_PATH, {"--version"}, false),
                          notReady("veldmark-provider-ambrix", PROVIDER_PATH, {}, true)}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  dir = std::make_unique<TempDir>();
  ASSERT_FALSE(dir->path().empty());
  std::string error;
  sim = Simulator::Start(ULEX_SIM_PATH, dir->path(), &error);
  ASSERT_TRUE(sim) << error;
  provider = {{"server", "127.0.0.1"},
              {"port", std::to_string(sim->port())},
              {"username", sim->user()},
              {"password", sim->password()},
              {"sslmode", false}};
}

void E2ETest::TearDown() {
  sim.reset();
  dir.reset();
}

void E2ETest::WriteConfig(const json& resources) {
  json config = {{"provider", {{"ambrix", provider}}}, {"resource", resources}};
  ASSERT_TRUE(WriteFile(dir->File("config.json"), config.dump(2)));
}

std::vector<std::string> E2ETest::HostArgv(const std::string& command,
                                           const std::vector<std::string>& extra) const {
  std::vector<std::string> argv{PLUGIN_HOST_PATH, command,
                                "--plugin",       PROVIDER_PATH,
                                "--config",       dir->File("config.json"),
                                "--state",        dir->File("state.json"),
                                "--log",          dir->File("veldmark.log")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.begin(), hostWrapper.begin(), hostWrapper.end());
  return argv;
}

std::vector<std::string> E2ETest::HostEnvironment() const {
  std::vector<std::string> unset(std::begin(kProviderEnv), std::end(kProviderEnv));
  unset.push_back("VELDMARK_LOG");  // the tester's own must not filter the log
  std::map<std::string, std::string> env = hostEnv;
  if (trustSimulatorCert) {
    env["SSL_CERT_FILE"] = sim->certFile();
  } else {
    unset.push_back("SSL_CERT_FILE");
  }
  return ChildEnvironment(env, unset);
}

std::string E2ETest::NewLog() {
  std::string log = ReadFile(dir->File("veldmark.log"));
  std::string part = log.size() >= logOffset_ ? log.substr(logOffset_) : log;
  logOffset_ = log.size();
  return part;
}

HostRun E2ETest::Host(const std::string& command, const std::vector<std::string>& extra) {
  ProcessResult r;
  TempDir io;
  pid_t pid =
      SpawnProcess(HostArgv(command, extra), HostEnvironment(), io.File("out"), io.File("err"));
  if (pid >= 0) {
    r.status = waitFor(pid, 180);
    r.out = ReadFile(io.File("out"));
    r.err = ReadFile(io.File("err"));
  }
  return HostRun{r.status, r.out, r.err, NewLog()};
}

HostRun E2ETest::Show() {
  ProcessResult r = RunProcess({PLUGIN_HOST_PATH, "show", "--state", dir->File("state.json")});
  return HostRun{r.status, r.out, r.err, ""};
}

json E2ETest::State() const {
  std::string text = ReadFile(dir->File("state.json"));
  if (text.empty()) return json();
  return json::parse(text, nullptr, false);
}

json E2ETest::StateResource(const std::string& type, const std::string& name) const {
  json state = State();
  if (!state.is_object() || !state.contains("resources")) return json();
  for (const auto& r : state["resources"]) {
    if (r.value("type", "") == type && r.value("name", "") == name) return r;
  }
  return json();
}

}  // namespace testing_support
