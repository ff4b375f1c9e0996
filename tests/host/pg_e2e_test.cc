// plugin-host on the PostgreSQL backend, end to end through the test
// provider and the binary's throwaway cluster: two hosts at once, a killed
// lock holder, the database restarted in the middle of an apply, a short
// crash loop with restarts, connection mistakes, workspaces and moving a
// state between backends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state/pg_backend.h"
#include "host/state/state.h"
#include "support/pg_cluster.h"
#include "support/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::PgCluster;
using testing_support::Process;
using Stream = testing_support::Process::Stream;

// Gives each test its own directory and its own schema in the shared cluster, so states never
// meet. The host runs as a child process, as a user would start it: Host and Bare wait for its
// end, while Start leaves it running so that a test can kill it or run another beside it.
class PgHost : public ::testing::Test {
 protected:
  // The schema has to exist as a name before WriteConfig, which puts it into the configuration.
  // Tests that need other objects or timings write the file again.
  void SetUp() override {
    ASSERT_TRUE(cluster().ok()) << cluster().error();
    // mkdtemp replaces the X's in place, so the template is a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/pg-host-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    schema_ = cluster().NewSchema();
    WriteConfig(Objects(3, 0));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The cluster outlives the single test, so a test that stops it must start it again before going
  // on.
  static PgCluster& cluster() { return PgCluster::Shared(); }

  // n objects o0..o(n-1), each callback sleeping ms.
  static json Objects(int n, int ms) {
    json objects = json::object();
    for (int i = 0; i < n; ++i) {
      json o = {{"name", "o" + std::to_string(i)}};
      // With ms at zero the attribute is left out altogether, so the callbacks of that
      // configuration do not sleep.
      if (ms) o["sleep_ms"] = ms;
      objects["o" + std::to_string(i)] = o;
    }
    return {{"test_object", objects}};
  }
  void WriteConfig(const json& resources) {
    json cfg = {{"provider", {{"test", {{"endpoint", "e"}, {"store_path", dir_ + "/store.json"}}}}},
                {"backend", {{"pg", {{"conninfo", cluster().Conninfo()}, {"schema", schema_}}}}},
                {"resource", resources}};
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a host
    // started next reads the whole file.
    std::ofstream(config_, std::ios::trunc) << cfg.dump(2);
  }
  // Turns a command into the full argument list. The binary's path goes in last, at the front,
  // because args[0] must still be the command when it is tested. So {"plan"} becomes the host's
  // path, plan, --plugin with the provider, then --config with main.json.
  std::vector<std::string> Args(std::vector<std::string> args) {
    // Each command takes only its own options: the plugin is for the runs.
    const bool runs = args[0] == "plan" || args[0] == "apply" || args[0] == "destroy";
    if (runs) args.insert(args.end(), {"--plugin", TEST_PROVIDER_BIN});
    args.insert(args.end(), {"--config", config_});
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    return args;
  }
  testing_support::ProcessResult Host(std::vector<std::string> args) {
    return testing_support::Run(Args(std::move(args)), testing_support::ChildEnvironment(),
                                std::chrono::minutes(2));
  }
  // Adds nothing but the binary's path. Applying a saved plan goes this way: no --config is given,
  // and the caller passes --plugin itself.
  testing_support::ProcessResult Bare(std::vector<std::string> args) {
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    return testing_support::Run(args, testing_support::ChildEnvironment(), std::chrono::minutes(2));
  }
  // Returns at once. The caller has to read the output to its end and wait for the process before
  // judging its status or its text.
  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    return std::make_unique<Process>(Args(std::move(args)), testing_support::ChildEnvironment());
  }
  // The state as state pull prints it.
  State Pulled(const std::string& workspace = "default") {
    // Goes through the binary, so the check sees what a user would get. If the pull or the parse
    // fails, the failure is recorded and an empty state is returned, which lets the rest of the
    // test go on.
    auto r = Host({"state", "pull", "--workspace", workspace});
    EXPECT_EQ(r.status, 0) << r.err;
    absl::StatusOr<State> st = ParseState(r.out);
    EXPECT_TRUE(st.ok()) << st.status() << r.out;
    return st.ok() ? *st : State{};
  }
  // The addresses each line "ADDR: WHAT" names.
  static std::set<std::string> Named(const std::string& text, const std::string& what) {
    std::set<std::string> out;
    // The first group captures the address, which is what goes into the set. The text in what is
    // pasted into the expression, so it must hold no characters special to a regex.
    const std::regex re("(test_object\\.o[0-9]+): " + what);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
      out.insert((*it)[1]);
    return out;
  }
  // Every address reported complete is in the state; every one reported
  // destroyed is not.
  void ExpectNothingReportedLost(const std::string& out, const State& st) {
    // Checks in one direction: a change that is in the state without having been reported is
    // accepted, since a kill can fall between the write and its line. The output and the state
    // must belong together, because a later run may rightly undo what an earlier one reported.
    for (const auto& addr : Named(out, "Creation complete")) {
      EXPECT_TRUE(st.resources.count(addr)) << addr << " was reported created\n" << out;
    }
    for (const auto& addr : Named(out, "Destruction complete")) {
      EXPECT_FALSE(st.resources.count(addr)) << addr << " was reported destroyed\n" << out;
    }
  }

  std::string dir_, config_, schema_;
};

// The first apply holds the lock during its 5 s create. The second gives no --lock-timeout and is
// refused; the third waits, and then finds the work done.
TEST_F(PgHost, TwoHostsAtOnceOneRunsTheOtherIsRefusedOrWaitsNamingTheHolder) {
  // Long enough for the other two runs to meet the lock, also under a sanitizer.
  WriteConfig(Objects(1, 5000));
  auto first = Start({"apply", "--auto-approve"});
  // The create starts under the lock, so seeing this line means the lock is held before the next
  // host asks for it.
  ASSERT_TRUE(first->WaitForText(Stream::Out, "test_object.o0: Creating..."))
      << first->Text(Stream::Err);
  // One byte less than the buffer is offered, so the last zero stays in place even if the name is
  // cut off.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  auto refused = Host({"apply", "--auto-approve"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("state is locked by another run (pid " +
                                     std::to_string(first->pid()) + " on " + host + ", user "));
  auto waiting = Start({"apply", "--auto-approve", "--lock-timeout", "30s"});
  // This has to be seen while the first run still works, or the test would not show a wait. The
  // first run's 5 s fit well into the 30 s allowed.
  ASSERT_TRUE(waiting->WaitForText(Stream::Out, "Waiting up to 30s for the state's lock"));
  ASSERT_TRUE(first->ReadToEnd(std::chrono::minutes(1)));
  EXPECT_EQ(first->Wait(), 0) << first->Text(Stream::Err);
  ASSERT_TRUE(waiting->ReadToEnd(std::chrono::minutes(1)));
  EXPECT_EQ(waiting->Wait(), 0) << waiting->Text(Stream::Err);
  // The waiting run must plan from the state the first one left. A plan made from the state before
  // the wait would create o0 a second time.
  EXPECT_THAT(waiting->Text(Stream::Out), HasSubstr("No changes."));
}

// The 30 s create makes sure the kill lands while the object is being made and the lock is held.
TEST_F(PgHost, AKilledLockHolderFreesTheLockAtOnce) {
  WriteConfig(Objects(1, 30000));
  auto holder = Start({"apply", "--auto-approve"});
  ASSERT_TRUE(holder->WaitForText(Stream::Out, "test_object.o0: Creating..."));
  // SIGKILL cannot be caught, so the host has no chance to release the lock or to record how the
  // create ended.
  holder->Signal(SIGKILL);
  holder->Wait();
  // The lock is tried from within the test, on the same schema and workspace, which allows a try
  // every 20 ms instead of one for each host started.
  absl::StatusOr<std::unique_ptr<PgBackend>> b =
      PgBackend::Open(PgSettings{cluster().Conninfo(), schema_}, "default");
  ASSERT_TRUE(b.ok()) << b.status();
  // The server drops a dead client's session, and its lock, by itself (within
  // a fraction of a second): nobody has to remove a stale lock.
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<std::unique_ptr<HeldLock>> lock = (*b)->TryLock();
  while (!lock.ok() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = (*b)->TryLock();
  }
  ASSERT_TRUE(lock.ok()) << lock.status();
  // The test's own lock has to go first: the next apply sets no --lock-timeout and would be
  // refused.
  lock->reset();
  // The create it sent is named by its open intent; the next run converges.
  WriteConfig(Objects(1, 0));
  auto next = Host({"apply", "--auto-approve"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr("Warning: test_object.o0: its create was sent"));
  EXPECT_THAT(next.err, HasSubstr("`plugin-host state pull > STATE.json`, then `ulex-query "
                                  "orphans --state STATE.json`, lists such objects"));
}

// Both faults strike after the first completed creation. With 12 objects of 400 ms and three at a
// time, the work takes at least four rounds, so creates are under way and others have yet to start
// when the database goes.
TEST_F(PgHost, ARestartOrACutConnectionMidApplyStartsNothingNewAndLosesNothingReported) {
  const struct {
    std::string fault;
    std::function<void()> inject;
  } faults[] = {
      {"restart",
       [] {
         ASSERT_TRUE(cluster().Stop());
         // Twice the length of a create, so the creates under way end while the server is down and
         // their results cannot be written.
         std::this_thread::sleep_for(std::chrono::milliseconds(800));  // writes meet no server
         ASSERT_TRUE(cluster().Start()) << cluster().error();
       }},
      {"cut",
       [] {
         // Ends the host's sessions while the server stays up. The run is expected to stop here as
         // it does in a restart, although a new connection could be had at once.
         EXPECT_THAT(cluster().Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                   "WHERE application_name = 'plugin-host'"),
                     HasSubstr("t"));
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    // The state and the provider's store are renewed together. If just one were, the second fault
    // would begin with objects that no state names, or the other way round.
    schema_ = cluster().NewSchema();
    fs::remove(dir_ + "/store.json");
    WriteConfig(Objects(12, 400));
    auto run = Start({"apply", "--auto-approve", "--parallelism", "3"});
    ASSERT_TRUE(run->WaitForText(Stream::Out, "Creation complete", 1, std::chrono::minutes(1)));
    f.inject();
    ASSERT_TRUE(run->ReadToEnd(std::chrono::minutes(1)));
    const int status = run->Wait();
    const std::string out = run->Text(Stream::Out), err = run->Text(Stream::Err);
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_THAT(err, HasSubstr("not attempted because the state cannot be written"));
    const State st = Pulled();
    ExpectNothingReportedLost(out, st);
    // A change the state does not hold was named, as made but unrecorded.
    json store = json::parse(std::ifstream(dir_ + "/store.json"), nullptr, false);
    const std::set<std::string> unrecorded = Named(err, "the change was made");
    // The provider's store is the measure of what was really made. Since key and name are the same
    // in Objects, the name o3 there leads to the address test_object.o3.
    for (const auto& [id, object] : store["objects"].items()) {
      const std::string addr = "test_object." + object.value("name", std::string());
      if (!st.resources.count(addr)) {
        EXPECT_TRUE(unrecorded.count(addr)) << addr << "\n" << err;
      }
    }
    // The next run converges.
    WriteConfig(Objects(12, 0));
    // The sleeps are gone from the configuration, and what the broken run left behind must not
    // stand in the way. The plan after it shows that nothing remains to be done.
    auto again = Host({"apply", "--auto-approve"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(Host({"plan"}).out, HasSubstr("No changes."));
  }
}

// Even rounds apply and odd rounds destroy, and each ends with the state full or empty, so the
// next one has real work to interrupt.
TEST_F(PgHost, AShortCrashLoopWithDatabaseRestartsLosesNothingReported) {
  // The fixed seed repeats the same delays on every run of the test.
  std::mt19937 rng(20270103);
  for (int i = 0; i < 8; ++i) {
    WriteConfig(Objects(8, 60));
    const bool destroy = i % 2 == 1;
    auto run = Start({destroy ? "destroy" : "apply", "--auto-approve", "--parallelism", "4"});
    // Between 150 and 649 ms, so the fault falls at different points of the run, from its start to
    // after its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 500));
    // True for rounds 2 and 5, so the database is restarted once under an apply and once under a
    // destroy. In the other six rounds the host is killed.
    if (i % 3 == 2) {
      ASSERT_TRUE(cluster().Stop());
      ASSERT_TRUE(cluster().Start()) << cluster().error();
    } else {
      run->Signal(SIGKILL);
    }
    ASSERT_TRUE(run->ReadToEnd(std::chrono::minutes(1)));
    // The status is not checked, because the run may have finished before the fault reached it.
    run->Wait();
    ExpectNothingReportedLost(run->Text(Stream::Out), Pulled());
    // The same command again until it succeeds, with what it left.
    WriteConfig(Objects(8, 0));
    int tries = 0;
    testing_support::ProcessResult r;
    // At most three runs: a success ends the loop at once, and the third failure brings tries to
    // 3. What a failed try reported is checked against the state as well.
    do {
      r = Host({destroy ? "destroy" : "apply", "--auto-approve"});
      ExpectNothingReportedLost(r.out, Pulled());
    } while (r.status != 0 && ++tries < 3);
    EXPECT_EQ(r.status, 0) << "iteration " << i << "\n" << r.out << r.err;
    EXPECT_EQ(Pulled().resources.size(), destroy ? 0u : 8u) << "iteration " << i;
  }
}

// The three cases fail at different stages: the login, reaching the server, and the rights on the
// schema.
TEST_F(PgHost, ConnectionMistakesNameTheBackendAndTheFixButNeverThePassword) {
  ASSERT_THAT(cluster().Sql("CREATE ROLE no_privs LOGIN"), Not(StartsWith("ERROR")));
  // The new role is granted nothing on this schema, so it can log in and then fails for want of
  // USAGE.
  ASSERT_THAT(cluster().Sql("CREATE SCHEMA closed_" + schema_), Not(StartsWith("ERROR")));
  // Searched for in the output below, so it has to be a text that would not turn up there by
  // itself. The schema's name makes it differ between tests.
  const std::string wrong = "Wr0ng-Pa55-" + schema_;
  struct Case {
    std::string conninfo, schema, says;
  } cases[] = {
      {cluster().Conninfo(PgCluster::kPasswordUser) + " password=" + wrong, schema_,
       "refused the login"},
      {"host=/nonexistent-pg-dir user=postgres password=" + wrong, schema_, "cannot be reached"},
      {cluster().Conninfo("no_privs") + " password=" + wrong, "closed_" + schema_,
       "Fix: grant the user USAGE on the schema closed_" + schema_},
  };
  for (const Case& c : cases) {
    // The configuration file still holds settings that work, so the expected failure also shows
    // that --backend-config takes precedence over the file.
    auto r = Host({"plan", "--backend-config", "conninfo=" + c.conninfo, "--backend-config",
                   "schema=" + c.schema});
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_THAT(r.err, HasSubstr("Error: the PostgreSQL state backend ("));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(wrong)));
  }
  // The right password, given on the command line, works and is written
  // nowhere: not in the output, the log or a saved plan.
  const std::string right =
      cluster().Conninfo(PgCluster::kPasswordUser) + " password=" + PgCluster::kPassword;
  // PostgreSQL asks for CREATE on the database before a user may make a schema, and the run below
  // names one that the test has not made.
  ASSERT_THAT(cluster().Sql("GRANT CREATE ON DATABASE postgres TO " +
                            std::string(PgCluster::kPasswordUser)),
              Not(StartsWith("ERROR")));
  const std::string plan = dir_ + "/p.plan";
  auto planned = Host({"plan", "--backend-config", "conninfo=" + right, "--backend-config",
                       "schema=pw_" + schema_, "--out", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // The connection string is given again, since the saved plan must not hold the password.
  auto applied =
      Bare({"apply", plan, "--backend-config", "conninfo=" + right, "--plugin", TEST_PROVIDER_BIN});
  EXPECT_EQ(applied.status, 0) << applied.err;
  // The plan and the log are read into one string, so a single search below covers them and both
  // commands' output.
  std::string files;
  for (const std::string& f : {plan, dir_ + "/veldmark.log"}) {
    std::ifstream in(f);
    files += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(planned.out + planned.err + applied.out + applied.err + files,
              Not(HasSubstr(PgCluster::kPassword)));
  // A password in the configuration's block is refused: the file is shared.
  std::ifstream in(config_);
  json cfg = json::parse(in);
  // The same string that worked on the command line, so its place in the file is the sole reason
  // for the refusal.
  cfg["backend"]["pg"]["conninfo"] = right;
  std::ofstream(config_, std::ios::trunc) << cfg.dump();
  auto refused = Host({"plan"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("backend: the connection string holds a password"));
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(PgCluster::kPassword)));
}

TEST_F(PgHost, WorkspacesAreStatesOfTheirOwnAndASavedPlanAppliesOnlyToItsOwn) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  auto made = Host({"workspace", "new", "dev"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Making a workspace also selects it, so the plan below is made in dev without naming it.
  EXPECT_EQ(Host({"workspace", "list"}).out, "  default\n* dev\n");
  EXPECT_TRUE(Pulled("dev").resources.empty());
  const std::string plan = dir_ + "/dev.plan";
  ASSERT_EQ(Host({"plan", "--out", plan}).status, 0);
  ASSERT_EQ(Host({"workspace", "select", "default"}).status, 0);
  // The plan carries the workspace it was made in, and is refused while another is selected.
  auto elsewhere = Bare({"apply", plan, "--plugin", TEST_PROVIDER_BIN});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_THAT(elsewhere.err, HasSubstr("was made in the workspace dev, not default"));
  // The option chooses the workspace for this command alone; the selection stays at default.
  auto inDev = Bare({"apply", plan, "--workspace", "dev", "--plugin", TEST_PROVIDER_BIN});
  EXPECT_EQ(inDev.status, 0) << inDev.err;
  EXPECT_EQ(Pulled("dev").resources.size(), 3u);
  // Deleting is refused while the state still names objects, which would otherwise be left without
  // any record. After the destroy it goes through.
  auto full = Host({"workspace", "delete", "dev"});
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(full.err, HasSubstr("the workspace dev is not empty"));
  ASSERT_EQ(Host({"destroy", "--auto-approve", "--workspace", "dev"}).status, 0);
  auto gone = Host({"workspace", "delete", "dev"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(Host({"workspace", "list"}).out, "* default\n");
  // The destroy in dev must have left the default workspace's three entries alone.
  EXPECT_EQ(Pulled().resources.size(), 3u);
}

TEST_F(PgHost, AStateMovesFromAFileToPostgreSQLAndBackButNeverOverAnother) {
  // The file backend: the configuration without its block.
  std::ifstream in(config_);
  json cfg = json::parse(in);
  in.close();
  json fileCfg = cfg;
  fileCfg.erase("backend");
  // Without the backend block the same configuration keeps its state in a file.
  std::ofstream(config_, std::ios::trunc) << fileCfg.dump();
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  auto pulled = Host({"state", "pull"});
  ASSERT_EQ(pulled.status, 0);
  const std::string file = dir_ + "/moved.json";
  std::ofstream(file) << pulled.out;
  // The block has to be back before the push, because the configuration decides where the pushed
  // state goes.
  std::ofstream(config_, std::ios::trunc) << cfg.dump();
  auto pushed = Host({"state", "push", file});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // Shows that the pushed state describes the real objects: nothing is planned anew.
  EXPECT_THAT(Host({"plan"}).out, HasSubstr("No changes."));
  const State there = Pulled();
  EXPECT_EQ(there.resources.size(), 3u);
  EXPECT_EQ(there.lineage, ParseState(pulled.out)->lineage);
  // The file is older now than what it was pushed to.
  auto older = Host({"state", "push", file});
  EXPECT_EQ(older.status, 1);
  EXPECT_THAT(older.err, HasSubstr("older than"));
  // A state of another lineage is refused, unless forced.
  State other;
  other.lineage = NewLineage();
  // Far above the stored serial, so the push cannot fail for being older and the lineage alone
  // decides.
  other.serial = 99;
  std::ofstream(dir_ + "/other.json") << SerializeState(other);
  auto foreign = Host({"state", "push", dir_ + "/other.json"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_THAT(foreign.err, HasSubstr("of another lineage"));
  EXPECT_EQ(Pulled().resources.size(), 3u);
  // A forced push replaces the stored state as a whole and merges nothing, so the three resources
  // are gone from it afterwards.
  EXPECT_EQ(Host({"state", "push", dir_ + "/other.json", "--force"}).status, 0);
  EXPECT_TRUE(Pulled().resources.empty());
}

}  // namespace
}  // namespace host
