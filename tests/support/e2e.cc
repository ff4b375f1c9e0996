/*
 * Runs a simulator and a plugin host as child processes and collects what each run leaves behind.
 * SetUp probes the three binaries, makes a temporary directory, starts the simulator in it and
 * builds the provider block from the port the simulator reports. A test then calls WriteConfig
 * before Host, since the command line Host builds names the config file that WriteConfig writes.
 * Config, state and log share the fixture's directory, so successive runs in one test build on
 * each other, and a log offset separates their output. Simulator's HTTPS calls let the test look
 * at or change the stored objects between runs.
 */
#include "support/e2e.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>

namespace testing_support {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- files and processes ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ambrix-e2e-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp replaces the X's in place and needs a writable, null-terminated buffer, hence the
  // vector.
  buf.push_back('\0');
  // On failure path_ stays empty: SetUp asserts on that, and the destructor then removes nothing.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// A missing or unreadable file gives an empty string, not an error. State relies on this to return
// null before any state file exists, and NewLog to return nothing before there is a log.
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

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envList,
                   const std::string& outFile, const std::string& errFile, bool append) {
  return SpawnChild(argv, envList, Sink::ToFile(outFile, append), Sink::ToFile(errFile, append));
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& unset, int timeoutSeconds) {
  ProcessResult r = Run(argv, ChildEnvironment(env, unset), std::chrono::seconds(timeoutSeconds));
  // Its status, 137, would not tell a kill by the test from one by the child's own side.
  if (r.killed) r.err += "\n[killed by the test after " + std::to_string(timeoutSeconds) + " s]\n";
  return r;
}

// ---- simulator ----

std::unique_ptr<Simulator> Simulator::Start(const std::string& binary, const std::string& dir,
                                            std::string* error) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Simulator> s(new Simulator());
  s->key_ = dir + "/key.pem";  // beside the certificate, as --cert-out writes them
  const std::string err = dir + "/sim.err";
  s->process_ = std::make_unique<Process>(
      std::vector<std::string>{binary, "--listen", "127.0.0.1:0", "--user",
                               s->user_ + ":" + s->password_, "--cert-out", dir},
      ChildEnvironment(), Sink::ToPipe(), Sink::ToFile(err));
  if (!s->process_->started()) {
    *error = "cannot start " + binary;
    return nullptr;
  }
  // Its one line on standard output says that it listens.
  const std::string prefix = "ulex-sim listening on https://127.0.0.1:";
  std::string line = s->process_->ReadLine(std::chrono::seconds(15));
  if (line.rfind(prefix, 0) == 0) {
    s->port_ = std::atoi(line.c_str() + prefix.size());
    if (auto at = line.find(" cert="); at != std::string::npos) s->cert_ = line.substr(at + 6);
    if (s->port_ > 0 && !s->cert_.empty()) return s;
  }
  if (line.empty()) {
    int status = s->process_->Wait(std::chrono::seconds(1));
    *error = "ulex-sim exited with status " + std::to_string(status) +
             " before listening: " + ReadFile(err);
    return nullptr;
  }
  *error = "ulex-sim printed no listening line: " + line + ReadFile(err);
  return nullptr;
}

Simulator::~Simulator() {
  if (!process_) return;
  // The signal must come before the wait, as the simulator is a server and has no other cue here
  // to end.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
}

SimReply Simulator::Call(const std::string& method, const std::string& path,
                         const std::string& body) const {
  return CallAs(user_, password_, method, path, body);
}

SimReply Simulator::CallAs(const std::string& user, const std::string& password,
                           const std::string& method, const std::string& path,
                           const std::string& body) const {
  httplib::SSLClient cli("127.0.0.1", port_);
  // The simulator's own certificate is the trust root, so a server showing an unrelated one fails
  // the call with status 0.
  cli.set_ca_cert_path(cert_);
  cli.enable_server_certificate_verification(true);
  cli.set_basic_auth(user, password);
  cli.set_connection_timeout(10);
  cli.set_read_timeout(30);
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return cli.Post(path, body, "application/json");
    if (method == "PUT") return cli.Put(path, body, "application/json");
    if (method == "DELETE") return cli.Delete(path);
    return cli.Get(path);
  };
  // Checked before send() runs, because its last line would send any other method as a GET.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return SimReply{0, "", "unsupported method " + method};
  }
  httplib::Result res = send();
  if (!res) return SimReply{0, "", httplib::to_string(res.error())};
  return SimReply{res->status, res->body, ""};
}

namespace {
// Any status but 200, including the 0 of a failed exchange, gives null. A 200 whose body is not
// JSON gives a discarded value instead of an exception; is_object() is false for both, which
// ObjectsOf uses to fall back to an empty array.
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

// HostEnvironment unsets these, so that values in the tester's shell do not leak into a run.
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
  // Only the presence of text counts; the exit status is ignored. The provider is probed without
  // arguments and judged by its standard error, the other two by what --version prints.
  if (text.empty()) return name + " is not ready yet (no answer to a probe run)";
  return "";
}

}  // namespace

void E2ETest::SetUp() {
  // The list is built first, so all three probes run before the first reason is looked at.
  // GTEST_SKIP returns from SetUp with dir and sim still null, which TearDown's resets accept.
  for (const auto& why : {notReady("ulex-sim", ULEX_SIM_PATH, {"--version"}, false),
                          notReady("plugin-host", PLUGIN_HOST_PATH, {"--version"}, false),
                          notReady("veldmark-provider-ambrix", PROVIDER_PATH, {}, true)}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Must precede Start, which has the simulator write its certificate and error output here.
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
  // The simulator stops before the directory holding its certificate and error file is removed.
  sim.reset();
  dir.reset();
}

void E2ETest::WriteConfig(const json& resources) {
  json config = {{"provider", {{"ambrix", provider}}}, {"resource", resources}};
  // A failed assertion leaves only this function; the calling test goes on unless it checks for a
  // fatal failure.
  ASSERT_TRUE(WriteFile(dir->File("config.json"), config.dump(2)));
}

std::vector<std::string> E2ETest::HostArgv(const std::string& command,
                                           const std::vector<std::string>& extra) const {
  std::vector<std::string> argv{PLUGIN_HOST_PATH, command,
                                "--plugin",       PROVIDER_PATH,
                                "--config",       dir->File("config.json"),
                                "--log",          dir->File("veldmark.log")};
  // validate reads no state, so it takes no --state.
  if (command != "validate") argv.insert(argv.end(), {"--state", dir->File("state.json")});
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Put in front last, so the wrapper's program becomes argv[0]. With hostWrapper {"nice", "-n",
  // "5"} the command reads: nice -n 5, the plugin-host path, the command, its options, then extra.
  argv.insert(argv.begin(), hostWrapper.begin(), hostWrapper.end());
  return argv;
}

std::vector<std::string> E2ETest::HostEnvironment() const {
  std::vector<std::string> unset(std::begin(kProviderEnv), std::end(kProviderEnv));
  unset.push_back("VELDMARK_LOG");  // the tester's own must not filter the log
  std::map<std::string, std::string> env = hostEnv;
  if (trustSimulatorCert) {
    // Replaces any SSL_CERT_FILE a test put in hostEnv.
    env["SSL_CERT_FILE"] = sim->certFile();
  } else {
    unset.push_back("SSL_CERT_FILE");
  }
  return ChildEnvironment(env, unset);
}

std::string E2ETest::NewLog() {
  std::string log = ReadFile(dir->File("veldmark.log"));
  // With an offset of 100 and a log of 140 bytes this returns the last 40. A log now shorter than
  // the offset was replaced, so it is returned whole; substr would throw on a start past the end.
  std::string part = log.size() >= logOffset_ ? log.substr(logOffset_) : log;
  logOffset_ = log.size();
  return part;
}

HostRun E2ETest::Host(const std::string& command, const std::vector<std::string>& extra) {
  ProcessResult r;
  // Separate from dir, so each run's output files are fresh and vanish on return, after they have
  // been read.
  TempDir io;
  // No terminal here to approve the changes on.
  std::vector<std::string> args = extra;
  if (command == "apply" || command == "destroy") args.push_back("--auto-approve");
  pid_t pid =
      SpawnProcess(HostArgv(command, args), HostEnvironment(), io.File("out"), io.File("err"));
  if (pid >= 0) {
    r.status = WaitForExit(pid, std::chrono::seconds(180));
    r.out = ReadFile(io.File("out"));
    r.err = ReadFile(io.File("err"));
  }
  // NewLog runs after the wait, so it picks up what the run logged, and it moves the offset even
  // when the host could not start.
  return HostRun{r.status, r.out, r.err, NewLog()};
}

HostRun E2ETest::Show() {
  // Uses neither hostWrapper nor HostEnvironment, and leaves the log offset alone.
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
    // The first match wins and is returned as a copy, as state dies with this call. value() throws
    // on an entry that is not an object.
    if (r.value("type", "") == type && r.value("name", "") == name) return r;
  }
  return json();
}

std::string Describe(const HostRun& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" +
         r.err + "\n--- log\n" + r.log;
}

}  // namespace testing_support
