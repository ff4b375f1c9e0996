// End to end: the real plugin-host binary driving the framework's
// test-provider through both protocol versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/state/state.h"
#include "support/line_of.h"
#include "support/process.h"

namespace host {
namespace {

using testing_support::LineOf;

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The output of a plan after its refresh lines.
std::string planPart(const std::string& out) {
  std::string rest;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": Refreshing state... [id=") == std::string::npos) rest += line + "\n";
  }
  return rest;
}

// apply and destroy without a terminal need --auto-approve.
std::vector<std::string> approved(std::vector<std::string> args) {
  if (!args.empty() && (args[0] == "apply" || args[0] == "destroy")) {
    args.push_back("--auto-approve");
  }
  return args;
}

// Runs the host to its end, with its output captured.
Result runHost(std::vector<std::string> args, const std::string& /*dir*/) {
  args = approved(std::move(args));
  args.insert(args.begin(), PLUGIN_HOST_PATH);
  testing_support::ProcessResult r =
      testing_support::Run(args, testing_support::ChildEnvironment(), std::chrono::minutes(5));
  return Result{r.status, r.out, r.err};
}

// A host run in the background whose standard output the test reads live.
class Background {
 public:
  // Standard error goes to errPath.
  explicit Background(std::vector<std::string> args, const std::string& errPath = "")
      : process_(
            (args = approved(std::move(args)), args.insert(args.begin(), PLUGIN_HOST_PATH), args),
            testing_support::ChildEnvironment(), testing_support::Sink::ToPipe(),
            errPath.empty() ? testing_support::Sink::ToNothing()
                            : testing_support::Sink::ToFile(errPath)) {}
  pid_t pid() const { return process_.pid(); }
  // Reads output until `count` lines contain `needle` (or 30 s pass).
  bool WaitFor(const std::string& needle, int count) {
    return process_.WaitForText(testing_support::Process::Stream::Out, needle, count);
  }
  const std::string& out() const { return process_.Text(testing_support::Process::Stream::Out); }
  void Signal(int sig) { process_.Signal(sig); }
  void Kill() { process_.Kill(); }
  int Wait() { return process_.Wait(); }

 private:
  testing_support::Process process_;
};

class HostEndToEndFixture : public ::testing::Test {
 protected:
  // The protocol version asked for; 0: the host's own choice.
  virtual int Protocol() const { return 0; }
  void SetUp() override {
    char tmpl[] = "/tmp/host-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    state_ = dir_ + "/veldmark.state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const json& resources) {
    json cfg = {
        {"provider",
         {{"test",
           {{"endpoint", "e"}, {"token", "tok-Secret-1"}, {"store_path", dir_ + "/store.json"}}}}},
        {"resource", resources}};
    std::ofstream(config_) << cfg.dump(2);
  }
  std::vector<std::string> Args(const std::string& command, int parallelism = 10) {
    std::vector<std::string> args = {
        command, "--plugin",      TEST_PROVIDER_BIN,          "--config",
        config_, "--parallelism", std::to_string(parallelism)};
    if (Protocol() != 0) args.insert(args.end(), {"--protocol", std::to_string(Protocol())});
    return args;
  }
  Result Host(const std::string& command, int parallelism = 10) {
    return runHost(Args(command, parallelism), dir_);
  }
  State LoadedState() {
    auto stOr = LoadState(state_);
    EXPECT_TRUE(stOr.ok()) << stOr.status().message();
    return stOr.value_or(State{});
  }
  json Store() { return json::parse(readFile(dir_ + "/store.json")); }

  std::string dir_;
  std::string config_;
  std::string state_;
};

// Values travel between host and plugin: every protocol version.
class HostEndToEnd : public HostEndToEndFixture, public ::testing::WithParamInterface<int> {
 protected:
  int Protocol() const override { return GetParam(); }
};

// The host's own run (locks, kills, interrupts, state writes): the version changes nothing.
using HostEndToEndOnce = HostEndToEndFixture;

TEST_P(HostEndToEnd, CreateReadUpdateDeleteAndNoOpPlans) {
  WriteConfig({{"test_object",
                {{"a", {{"name", "alpha"}, {"size", 20}, {"secret", "pw-Hidden-9"}}},
                 {"b", {{"name", "b-${test_object.a.serial}"}, {"enabled", false}}}}},
               {"test_item",
                {{"x", {{"value", "${test_object.b.id}"}, {"count", "${test_object.a.size}"}}}}}});
  Result r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Plan: 3 to add, 0 to change, 0 to destroy."), std::string::npos);
  EXPECT_NE(r.out.find("test_object.a: Creating..."), std::string::npos);
  EXPECT_NE(r.out.find("test_object.a: Creation complete after "), std::string::npos);
  EXPECT_NE(r.out.find("[id=test_object-1]"), std::string::npos);
  EXPECT_NE(r.out.find("\nApply complete! Resources: 3 added, 0 changed, 0 destroyed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("secret: (sensitive)"), std::string::npos);
  EXPECT_EQ(r.out.find("pw-Hidden-9"), std::string::npos);
  EXPECT_EQ(r.err.find("pw-Hidden-9"), std::string::npos);

  State st = LoadedState();
  EXPECT_EQ(st.protocol, GetParam());
  ASSERT_EQ(st.resources.size(), 3u);
  const StateResource& a = st.resources.at("test_object.a");
  const StateResource& b = st.resources.at("test_object.b");
  const StateResource& x = st.resources.at("test_item.x");
  EXPECT_EQ(a.attributes["size"], 20);  // typed, whichever version carried it
  EXPECT_EQ(b.attributes["enabled"], false);
  EXPECT_EQ(b.attributes["name"], "b-" + a.attributes["serial"].get<std::string>());
  EXPECT_EQ(x.attributes["value"], b.id);
  EXPECT_EQ(x.attributes["count"], 20);
  EXPECT_EQ(x.dependencies, (std::vector<std::string>{"test_object.a", "test_object.b"}));
  EXPECT_EQ(a.attributes["secret"], "pw-Hidden-9");  // the state must reproduce the object
  EXPECT_EQ(Store()["objects"].size(), 3u);
  EXPECT_EQ(readFile(state_).find("tok-Secret-1"), std::string::npos);  // no provider config
  EXPECT_NE(readFile(dir_ + "/veldmark.log").find("test-provider: "), std::string::npos);

  r = Host("plan");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(planPart(r.out), "No changes.\n");
  for (const auto& [addr, res] : st.resources) {
    EXPECT_NE(r.out.find(addr + ": Refreshing state... [id=" + res.id + "]\n"), std::string::npos)
        << r.out;
  }

  // A change travels to the dependents that refer to it.
  WriteConfig({{"test_object",
                {{"a", {{"name", "alpha"}, {"size", 30}, {"secret", "pw-Hidden-9"}}},
                 {"b", {{"name", "b-${test_object.a.serial}"}, {"enabled", false}}}}},
               {"test_item",
                {{"x", {{"value", "${test_object.b.id}"}, {"count", "${test_object.a.size}"}}}}}});
  r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("~ test_object.a will be updated in place\n    size: 20 → 30\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("~ test_item.x will be updated in place\n    count: 20 → 30\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Plan: 0 to add, 2 to change, 0 to destroy."), std::string::npos);
  EXPECT_NE(r.out.find("test_object.a: Modifying..."), std::string::npos);
  EXPECT_NE(r.out.find("Apply complete! Resources: 0 added, 2 changed, 0 destroyed."),
            std::string::npos);
  st = LoadedState();
  EXPECT_EQ(st.resources.at("test_item.x").attributes["count"], 30);
  EXPECT_EQ(st.resources.at("test_object.a").attributes["revision"], 2);
  EXPECT_EQ(Store()["objects"]["test_object-1"]["size"], 30);

  // Drift: an object removed behind the host's back is created again.
  json store = Store();
  store["objects"].erase(st.resources.at("test_object.b").id);
  std::ofstream(dir_ + "/store.json") << store.dump();
  r = Host("plan");
  EXPECT_NE(r.out.find("+ test_object.b"), std::string::npos) << r.out;

  // Leaving the configuration destroys, dependents first.
  WriteConfig(
      {{"test_object", {{"a", {{"name", "alpha"}, {"size", 30}, {"secret", "pw-Hidden-9"}}}}}});
  r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("- test_item.x"), std::string::npos);
  EXPECT_NE(r.out.find("test_item.x: Destruction complete after "), std::string::npos);
  EXPECT_NE(r.out.find("Apply complete! Resources: 0 added, 0 changed, 1 destroyed."),
            std::string::npos);
  EXPECT_EQ(LoadedState().resources.size(), 1u);

  r = Host("destroy");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("- test_object.a will be destroyed\n\nPlan: 0 to add, 0 to change, 1 to destroy."),
            std::string::npos);
  EXPECT_NE(r.out.find("\nDestroy complete! Resources: 1 destroyed.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(LoadedState().resources.empty());
  EXPECT_TRUE(Store()["objects"].empty());
}

// An attribute changed behind the host's back that the configuration leaves
// to the object: the plan has nothing to do, and the refreshed value is in
// the state file all the same (show and --refresh=false work from it).
TEST_P(HostEndToEnd, RefreshWritesADriftedAttributeThoughNothingIsPlanned) {
  WriteConfig({{"test_object", {{"a", {{"name", "alpha"}}}}}});
  std::vector<std::string> apply = Args("apply");
  apply.push_back("--auto-approve");
  ASSERT_EQ(runHost(apply, dir_).status, 0);
  const std::string id = LoadedState().resources.at("test_object.a").id;
  json store = Store();
  ASSERT_EQ(store["objects"][id]["note"], "auto-note");
  store["objects"][id]["note"] = "changed behind";
  std::ofstream(dir_ + "/store.json") << store.dump();
  Result r = runHost(apply, dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(planPart(r.out).rfind("No changes.\n", 0), 0u) << r.out;
  auto onDisk = ParseState(readFile(state_));  // the state file alone, after the run's fold
  ASSERT_TRUE(onDisk.ok()) << onDisk.status().message();
  EXPECT_EQ(onDisk->resources.at("test_object.a").attributes["note"], "changed behind");
}

// Without a terminal and without --auto-approve nobody approved anything:
// apply and destroy, like plan and plan --out, leave STATE, its journal and
// its backup byte for byte as they were, whatever the refresh found.
TEST_F(HostEndToEndOnce, AnUnapprovedRunLeavesTheStateFilesAsTheyWere) {
  WriteConfig({{"test_object", {{"a", {{"name", "alpha"}}}, {"b", {{"name", "beta"}}}}}});
  ASSERT_EQ(Host("apply").status, 0);
  const State applied = LoadedState();
  json store = Store();
  store["objects"].erase(applied.resources.at("test_object.a").id);
  store["objects"][applied.resources.at("test_object.b").id]["note"] = "changed behind";
  std::ofstream(dir_ + "/store.json") << store.dump();
  auto files = [this] {
    std::string out;
    for (const std::string& f : {state_, JournalPath(state_), BackupPath(state_)}) {
      out += f + (fs::exists(f) ? ":\n" + readFile(f) : " missing") + "\n";
    }
    return out;
  };
  const std::string before = files();
  for (std::vector<std::string> extra :
       std::vector<std::vector<std::string>>{{"plan"},
                                             {"plan", "--out", dir_ + "/p.plan"},
                                             {"apply"},
                                             {"apply", "--refresh-only"},
                                             {"destroy"}}) {
    std::vector<std::string> args = Args(extra[0]);
    args.insert(args.end(), extra.begin() + 1, extra.end());
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    testing_support::ProcessResult r =
        testing_support::Run(args, testing_support::ChildEnvironment(), std::chrono::minutes(5));
    const bool asks = extra[0] != "plan";
    EXPECT_EQ(r.status, asks ? 1 : 0) << extra[0] << r.out << r.err;
    if (asks) {
      EXPECT_NE(r.err.find(" needs approval, and standard input is not a terminal"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(files(), before) << extra[0] << " " << extra.size();
  }
}

TEST_P(HostEndToEnd, FailedCreateKeepsPartialStateAndStopsOnlyDependents) {
  WriteConfig({{"test_object",
                {{"partial", {{"name", "p"}, {"fail_after_id", true}}},
                 {"broken", {{"name", "q"}, {"fail_on", "create"}}},
                 {"child", {{"name", "${test_object.partial.serial}"}}},
                 {"free", {{"name", "f"}}}}}});
  Result r = Host("apply");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: test_object.partial: injected create failure after id test_object-"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: test_object.broken: injected create failure\n"), std::string::npos);
  // One count for what waited for them, and no summary of a failed run.
  EXPECT_NE(r.err.find("Error: 1 operation not attempted because a dependency failed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Apply complete!"), std::string::npos);
  State st = LoadedState();
  EXPECT_TRUE(st.resources.count("test_object.partial"));  // it exists on the other side
  EXPECT_TRUE(st.resources.count("test_object.free"));
  EXPECT_FALSE(st.resources.count("test_object.broken"));
  EXPECT_FALSE(st.resources.count("test_object.child"));
  EXPECT_EQ(Store()["objects"].size(), 2u);
}

TEST_P(HostEndToEnd, DependenciesOrderTheWorkAndIndependentOnesRunInParallel) {
  // Four independent roots, each with a dependent.
  json objects = json::object();
  for (int i = 0; i < 4; ++i) {
    std::string root = "r" + std::to_string(i);
    objects[root] = {{"name", root}, {"sleep_ms", 150}};
    objects["d" + std::to_string(i)] = {{"name", "${test_object." + root + ".serial}"},
                                        {"sleep_ms", 150}};
  }
  WriteConfig({{"test_object", objects}});
  Result r = Host("apply", 4);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(Store()["max_parallel"].get<int>(), 2);
  State st = LoadedState();
  auto serialNumber = [&](const std::string& name) {
    return std::stoi(
        st.resources.at("test_object." + name).attributes["serial"].get<std::string>().substr(7));
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(serialNumber("r" + std::to_string(i)), serialNumber("d" + std::to_string(i)));
  }
  // The lines follow the same order: a dependent's start comes after its
  // root's "complete", which is printed once the root is on disk.
  for (int i = 0; i < 4; ++i) {
    const std::string root = "test_object.r" + std::to_string(i) + ": ";
    const std::string dep = "test_object.d" + std::to_string(i) + ": ";
    EXPECT_LT(LineOf(r.out, root + "Creation complete"), LineOf(r.out, dep + "Creating..."))
        << r.out;
  }
  // Destroy goes the other way: each dependent is deleted before its root's
  // delete starts. Both sleep in delete and there is room for all eight at
  // once, so run together the root would as often be deleted first.
  r = Host("destroy", 8);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 4; ++i) {
    const std::string root = "test_object.r" + std::to_string(i) + ": ";
    const std::string dep = "test_object.d" + std::to_string(i) + ": ";
    const size_t done = LineOf(r.out, dep + "Destruction complete");
    ASSERT_NE(done, std::string::npos) << r.out;
    EXPECT_LT(done, LineOf(r.out, root + "Destroying...")) << r.out;
  }
  const std::string log = readFile(dir_ + "/veldmark.log");
  for (int i = 0; i < 4; ++i) {
    auto deleted = [&](const std::string& name) {
      return log.find("deleted " + st.resources.at("test_object." + name).id + "\n");
    };
    size_t dep = deleted("d" + std::to_string(i)), root = deleted("r" + std::to_string(i));
    ASSERT_NE(root, std::string::npos) << log;
    EXPECT_LT(dep, root) << log;
  }

  // One at a time when asked.
  WriteConfig(
      {{"test_object",
        {{"s1", {{"name", "1"}, {"sleep_ms", 50}}}, {"s2", {{"name", "2"}, {"sleep_ms", 50}}}}}});
  fs::remove(dir_ + "/store.json");
  r = Host("apply", 1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Store()["max_parallel"], 1);
}

TEST_P(HostEndToEnd, ComputedValuesOfAWaitingResourceAreAwaitedByItsDependents) {
  // b waits for a's id, so b is planned by the host alone; c needs b's
  // computed serial, which exists only once b has been created.
  WriteConfig({{"test_object",
                {
                    {"a", {{"name", "a"}}},
                    {"b", {{"name", "${test_object.a.id}"}}},
                    {"c", {{"name", "${test_object.b.serial}"}}},
                }},
               // a default of b's, not configured, is known only after apply as well
               {"test_item", {{"d", {{"value", "d"}, {"count", "${test_object.b.size}"}}}}}});
  Result r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  State st = LoadedState();
  EXPECT_EQ(st.resources.at("test_object.c").attributes["name"],
            st.resources.at("test_object.b").attributes["serial"]);
  EXPECT_EQ(st.resources.at("test_item.d").attributes["count"], 10);
}

TEST_F(HostEndToEndOnce, KilledApplyLeavesAValidStateThatConverges) {
  json objects = json::object();
  for (int i = 0; i < 30; ++i) {
    objects["o" + std::to_string(i)] = {{"name", "n" + std::to_string(i)}, {"sleep_ms", 100}};
  }
  WriteConfig({{"test_object", objects}});
  std::set<std::string> reported;
  {
    Background bg(Args("apply", 3));
    ASSERT_TRUE(bg.WaitFor("Creation complete", 6)) << bg.out();
    // Whatever was reported a moment ago must be on disk when the kill comes.
    std::istringstream lines(bg.out());
    for (std::string line; std::getline(lines, line);) {
      size_t p = line.find(": Creation complete");
      if (p != std::string::npos) reported.insert(line.substr(0, p));
    }
    // The kill comes while later operations are in flight, right after one more completed.
    ASSERT_TRUE(bg.WaitFor("Creation complete", 9)) << bg.out();
    bg.Kill();
  }
  State st = LoadedState();
  for (const auto& addr : reported) EXPECT_TRUE(st.resources.count(addr)) << addr;
  const json store = Store()["objects"];
  for (const auto& [addr, r] : st.resources) EXPECT_TRUE(store.contains(r.id)) << addr;

  // The lock died with the run; the next apply finishes the work and keeps
  // every object the state held.
  Result r = Host("apply", 10);
  ASSERT_EQ(r.status, 0) << r.err;
  State after = LoadedState();
  EXPECT_EQ(after.resources.size(), 30u);
  for (const auto& [addr, res] : st.resources) EXPECT_EQ(after.resources.at(addr).id, res.id);
  EXPECT_EQ(planPart(Host("plan").out), "No changes.\n");
}

TEST_F(HostEndToEndOnce, AnInterruptFinishesTheWorkUnderWayAndRecordsIt) {
  // Ten roots and a dependent of each.
  json objects = json::object();
  for (int i = 0; i < 10; ++i) {
    const std::string root = "o" + std::to_string(i);
    objects[root] = {{"name", "n" + std::to_string(i)}, {"sleep_ms", 150}};
    objects["d" + std::to_string(i)] = {{"name", "${test_object." + root + ".serial}"}};
  }
  WriteConfig({{"test_object", objects}});
  const std::string errPath = dir_ + "/bg.err";
  Background bg(Args("apply", 2), errPath);
  ASSERT_TRUE(bg.WaitFor("Creation complete", 1));
  bg.Signal(SIGINT);
  EXPECT_EQ(bg.Wait(), 1);
  State st = LoadedState();
  EXPECT_GE(st.resources.size(), 1u);
  EXPECT_LT(st.resources.size(), 20u);
  // Nothing the provider created is missing from the state.
  EXPECT_EQ(Store()["objects"].size(), st.resources.size());
  // One line counts the rest; nothing failed, so no line says so.
  const std::string err = readFile(errPath);
  const std::string counted = " operations not attempted because the run was interrupted\n";
  const size_t at = err.find(counted);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(std::stoul(err.substr(err.rfind("Error: ", at) + 7)) + st.resources.size(), 20u) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // the notice and the count
}

TEST_F(HostEndToEndOnce, AStateThatCannotBeWrittenFailsTheRun) {
  WriteConfig(
      {{"test_object", {{"a", {{"name", "a"}}}, {"b", {{"name", "${test_object.a.serial}"}}}}}});
  // Neither a new state file nor the journal can be written (the journal
  // reads as missing): the state's folder takes no new file, as the host
  // runs without the capabilities that let root write anywhere, and the
  // journal is a dangling link. The lock and the log exist.
  const std::string ro = dir_ + "/ro", state = ro + "/veldmark.state.json";
  fs::create_directory(ro);
  for (const std::string& f : {state + ".lock", ro + "/veldmark.log"}) {
    ASSERT_TRUE(WriteFileAtomic(f, "").ok());
  }
  fs::create_symlink(dir_ + "/missing/journal", state + ".journal");
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  std::vector<std::string> args = approved(Args("apply"));
  args.insert(args.end(), {"--state", state});
  args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set",
                             "-dac_override,-dac_read_search,-fowner", "--", PLUGIN_HOST_PATH});
  testing_support::ProcessResult r =
      testing_support::Run(args, testing_support::ChildEnvironment(), std::chrono::minutes(5));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: cannot write the state: "), std::string::npos) << r.err;
  // b never starts; a does only when its write (or that of the protocol
  // before it) had not failed yet.
  EXPECT_NE(r.err.find(" not attempted because the state cannot be written\n"), std::string::npos)
      << r.err;
  EXPECT_LE(Store()["objects"].size(), 1u);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(HostEndToEndOnce, AStateReachedThroughALinkIsLockedAndWrittenAsItsTarget) {
  // The state path is a relative link to a file not written yet: a run
  // through it must take the target's lock and write the target.
  WriteConfig({{"test_object", {{"a", {{"name", "a"}}}}}});
  fs::create_directory(dir_ + "/data");
  const std::string target = dir_ + "/data/state.json";
  fs::create_symlink("data/state.json", state_);
  {
    auto lockOr = StateLock::Acquire(target);
    ASSERT_TRUE(lockOr.ok()) << lockOr.status().message();
    Result locked = Host("plan");
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("state is locked by another run (pid "), std::string::npos)
        << locked.err;
  }
  Result r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(state_));
  auto stOr = LoadState(target);
  ASSERT_TRUE(stOr.ok()) << stOr.status().message();
  auto& st = *stOr;
  EXPECT_EQ(st.resources.size(), 1u);
}

TEST_F(HostEndToEndOnce, ASecondRunIsRefusedWhileTheFirstHoldsTheLock) {
  WriteConfig({{"test_object", {{"slow", {{"name", "s"}, {"sleep_ms", 1200}}}}}});
  Background first(Args("apply"));
  ASSERT_TRUE(first.WaitFor("Creating...", 1));
  Result second = Host("plan");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("state is locked by another run (pid "), std::string::npos)
      << second.err;
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(Host("plan").status, 0);  // released at exit
}

// The processes `pid` started, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream in(readFile(task.path().string() + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The names after `prefix` on its line, split at ", ".
std::set<std::string> namesAfter(const std::string& text, const std::string& prefix) {
  std::set<std::string> out;
  size_t at = text.find(prefix);
  if (at == std::string::npos) return out;
  at += prefix.size();
  std::string line = text.substr(at, text.find_first_of(";\n", at) - at);
  for (size_t start = 0; start <= line.size();) {
    size_t comma = line.find(", ", start);
    out.insert(line.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return out;
}

TEST_F(HostEndToEndOnce, ADeadPluginEndsTheRunWithOneReportNamingWhatWasNotRecorded) {
  json objects = json::object();
  for (int i = 0; i < 40; ++i) {
    objects["o" + std::to_string(i)] = {{"name", "n" + std::to_string(i)}, {"sleep_ms", 300}};
  }
  WriteConfig({{"test_object", objects}});
  const std::string errPath = dir_ + "/bg.err";
  Background bg(Args("apply", 4), errPath);
  ASSERT_TRUE(bg.WaitFor("Creation complete", 4)) << bg.out();
  std::vector<pid_t> plugin = childrenOf(bg.pid());
  ASSERT_EQ(plugin.size(), 1u);
  kill(plugin[0], SIGKILL);
  EXPECT_EQ(bg.Wait(), 1);
  const std::string err = readFile(errPath);

  // One line for the plugin's end, none per failed call.
  EXPECT_NE(err.find("Error: plugin " + std::string(TEST_PROVIDER_BIN) +
                     " was killed by signal 9 (SIGKILL); no further operation starts\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("killed by signal"), err.rfind("killed by signal")) << err;
  EXPECT_EQ(err.find("plugin call failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("Warning"), std::string::npos) << err;

  // Every resource is recorded, named as under way when the plugin ended,
  // or counted as not attempted.
  const std::set<std::string> underWay = namesAfter(err, "the plugin ended during the changes of ");
  const std::string counted = " operations not attempted because the plugin ended\n";
  const size_t at = err.find(counted);
  ASSERT_NE(at, std::string::npos) << err;
  const int notTried = std::stoi(err.substr(err.rfind("Error: ", at) + 7));
  EXPECT_GT(notTried, 0);
  State st = LoadedState();
  for (const auto& addr : underWay) EXPECT_FALSE(st.resources.count(addr)) << addr;
  EXPECT_EQ(static_cast<int>(st.resources.size() + underWay.size()) + notTried, 40) << err;
  // What the provider made and the state lacks was named as under way.
  const json store = Store();  // items() must not outlive what it walks
  for (const auto& [id, o] : store["objects"].items()) {
    const std::string addr = "test_object.o" + o["name"].get<std::string>().substr(1);
    EXPECT_TRUE(st.resources.count(addr) || underWay.count(addr)) << addr << "\n" << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostEndToEnd, ::testing::Values(4, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Ten seconds into an operation the host says it is still at it; the
// progress thread's own timing is covered by the unit tests.
using HostProgress = HostEndToEnd;

TEST_P(HostProgress, ALongOperationIsReportedEveryTenSeconds) {
  WriteConfig({{"test_object", {{"slow", {{"name", "s"}, {"sleep_ms", 10500}}}}}});
  Result r = Host("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(LineOf(r.out, "test_object.slow: Creating..."),
            LineOf(r.out, "test_object.slow: Still creating... [10s elapsed]\n"))
      << r.out;
  EXPECT_LT(LineOf(r.out, "test_object.slow: Still creating... [10s elapsed]\n"),
            LineOf(r.out, "test_object.slow: Creation complete after 10."))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostProgress, ::testing::Values(5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-cmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& body) {
    std::string path = dir_ + "/plugin.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string dir_;
};

TEST_F(HostCommands, SchemaPrintsJsonForTheAgreedVersion) {
  for (const char* version : {"4", "5"}) {
    Result r = runHost({"schema", "--plugin", TEST_PROVIDER_BIN, "--protocol", version}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["protocol_version"], std::stoi(version));
    EXPECT_TRUE(j["resources"].contains("test_object"));
  }
}

TEST_F(HostCommands, ReportsPluginsThatFailTheHandshake) {
  std::string cfg = dir_ + "/c.json";
  std::ofstream(cfg) << R"({"provider": {"p": {}}})";
  struct Case {
    std::string script;
    std::string wantInError;
  } cases[] = {
      {"echo broken setup >&2; exit 3", "exited with status 3 before the handshake"},
      {"echo 'hello world'; sleep 5", "invalid handshake line \"hello world\""},
      {"echo \"$VELDMARK_PLUGIN_PROTOCOL_VERSIONS\" >&2; echo '7|unix|/x|grpc'; sleep 5",
       "chose protocol version 7"},
  };
  for (const auto& c : cases) {
    Result r = runHost({"plan", "--plugin", Script(c.script), "--config", cfg}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.wantInError), std::string::npos) << r.err;
  }
  // Standard error of a plugin that ends early is shown.
  Result r =
      runHost({"plan", "--plugin", Script("echo broken setup >&2; exit 3"), "--config", cfg}, dir_);
  EXPECT_NE(r.err.find("broken setup"), std::string::npos);
}

TEST_F(HostCommands, ConfigurationErrorsNameTheResource) {
  std::string cfg = dir_ + "/c.json";
  std::ofstream(cfg) << R"({"provider": {"p": {}}, "resource": {"t": {
      "a": {"x": "${t.b.x}"}, "b": {"x": "${t.a.x}"}}}})";
  Result r = runHost({"plan", "--plugin", TEST_PROVIDER_BIN, "--config", cfg}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dependency cycle: t.a -> t.b -> t.a"), std::string::npos) << r.err;

  std::ofstream(cfg) << R"({"provider": {"test": {"endpoint": "e", "store_path": ")" << dir_
                     << R"(/s.json"}}, "resource": {"test_object": {"a": {"name": 5}},
      "nope": {"b": {}}}})";
  r = runHost({"plan", "--plugin", TEST_PROVIDER_BIN, "--config", cfg}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: nope.b: unknown resource type \"nope\""), std::string::npos)
      << r.err;

  // The first of two equal keys would be lost without a word.
  std::ofstream(cfg) << R"({"provider": {"p": {}}, "resource": {"t": {"a": {}, "a": {}}}})";
  r = runHost({"plan", "--plugin", TEST_PROVIDER_BIN, "--config", cfg}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + cfg + ": t.a: declared twice\n");
}

// The plugin starts while the configuration is read; a configuration that
// fails ends it, the host waits for it, and the error is the same as without
// a plugin. As a subreaper the test would inherit a plugin left behind.
TEST_F(HostCommands, AConfigurationErrorEndsTheStartedPlugin) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string cfg = dir_ + "/c.json";
  std::ofstream(cfg) << "{not json";
  Result r = runHost({"plan", "--plugin", Script("exec sleep 30"), "--config", cfg}, dir_);
  int status = 0;
  pid_t left = waitpid(-1, &status, WNOHANG);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("configuration: not valid JSON"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(left, -1) << "a plugin outlived the host";
}

// A plugin that never answers a quick call no longer holds the run: the
// call's deadline ends it, and an interrupt cancels a call under way.
class StuckPlugin : public HostCommands {
 protected:
  void SetUp() override {
    HostCommands::SetUp();
    cfg_ = dir_ + "/c.json";
    std::ofstream(cfg_) << R"({"provider": {"stuck": {}},
        "resource": {"stuck_object": {"a": {"name": "x"}}}})";
  }
  void TearDown() override {
    unsetenv("STUCK_ON");
    unsetenv("STUCK_NOTE");
    unsetenv("STUCK_FOR_MS");
    HostCommands::TearDown();
  }
  std::vector<std::string> Args(const std::string& command) {
    return {command, "--plugin", STUCK_PROVIDER_BIN, "--config", cfg_};
  }
  std::string cfg_;
};

TEST_F(StuckPlugin, AQuickCallThatIsNeverAnsweredEndsAtItsDeadline) {
  for (const char* call : {"validate", "plan"}) {
    setenv("STUCK_ON", call, 1);
    std::vector<std::string> args = Args("apply");
    args.insert(args.end(), {"--call-timeout", "1"});
    Result r = runHost(args, dir_);
    EXPECT_EQ(r.status, 1) << call;
    EXPECT_NE(r.err.find("the plugin did not answer within 1 s"), std::string::npos) << call << "\n"
                                                                                     << r.err;
    EXPECT_EQ(r.out.find("Creating"), std::string::npos) << call;
  }
}

// Configure may log in to the appliance: the plugin's own time limits bound
// it, not the host's deadline for quick calls.
TEST_F(StuckPlugin, ConfigureOutlastsTheQuickCallsDeadline) {
  // Configure answers after 2.5 s: a quick call's deadline of 1 s would
  // have ended the run first.
  setenv("STUCK_ON", "configure", 1);
  setenv("STUCK_FOR_MS", "2500", 1);
  std::vector<std::string> args = Args("plan");
  args.insert(args.end(), {"--call-timeout", "1"});
  Result r = runHost(args, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
}

TEST_F(StuckPlugin, AnInterruptCancelsACallUnderWay) {
  ASSERT_EQ(runHost(Args("apply"), dir_).status, 0);  // a state for the read
  for (const char* call : {"read", "plan", "configure"}) {
    setenv("STUCK_ON", call, 1);
    if (std::string(call) == "plan") fs::remove(dir_ + "/veldmark.state.json");
    const std::string errPath = dir_ + "/bg.err";
    const std::string note = dir_ + "/stuck.note";
    fs::remove(note);
    setenv("STUCK_NOTE", note.c_str(), 1);
    Background bg(Args("plan"), errPath);
    ASSERT_TRUE(testing_support::WaitForFileText(note, std::string("stuck in ") + call)) << call;
    bg.Signal(SIGINT);
    EXPECT_EQ(bg.Wait(), 1) << call;
    const std::string err = readFile(errPath);
    EXPECT_NE(err.find("Interrupted"), std::string::npos) << call << "\n" << err;
    EXPECT_EQ(err.find("plugin call failed"), std::string::npos) << call << "\n" << err;
    EXPECT_EQ(err.find("Error: provider"), std::string::npos) << call << "\n" << err;
  }
}

TEST_F(HostCommands, ShowHidesSensitiveValues) {
  State st;
  StateResource res;
  res.type = "t";
  res.name = "n";
  res.id = "i-1";
  res.attributes = {{"pw", "Hidden-Value"}, {"size", 3}};
  res.sensitive = {"pw"};
  st.resources[res.address()] = res;
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/s.json", SerializeState(st)).ok());
  Result r = runHost({"show", "--state", dir_ + "/s.json"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "t.n [id=i-1]\n    pw: (sensitive)\n    size: 3\n");
}

}  // namespace
}  // namespace host
