// Crash safety: plugin-host is killed with SIGKILL at a random point of a
// 200-resource apply. Afterwards the state must load with the host's own
// loader, the plugin must not outlive its host for long, and the next apply
// must converge without a second object for any resource the state holds.
//
// Each run is seeded; the seed and the kill point are printed, and
// CRASH_SEED=N replays run N's choices (the timing of the run itself still
// varies). Objects created by an operation whose answer died with the host
// (on the appliance, not in the state) are the window no host can close; the
// runs count them and print them as "lost answers".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state/state.h"
#include "reliability/reliability_support.h"
#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing_support::ReadFile;
using testing_support::Simulator;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;
constexpr uint64_t kBaseSeed = 20261220;
const char kZone[] = "crash.test";

// One network and 199 resources on it or beside it: allocations and A and
// PTR records on the network's next free addresses, CNAME records without a
// dependency (they start at once, beside the network). Only next-available
// addresses, so that an object whose answer was lost cannot block the
// re-created one; a lost CNAME blocks its name until it is removed.
json crashConfig() {
  const std::string cidr = "${ambrix_network.net.cidr}";
  json r;
  r["ambrix_network"]["net"] = {{"cidr", "10.60.0.0/22"}, {"tenant_id", "t1"}};
  for (int i = 0; i < 60; ++i) {
    r["ambrix_ip_allocation"]["alloc" + std::to_string(i)] = {
        {"vm_name", "alloc-" + std::to_string(i)}, {"cidr", cidr}, {"tenant_id", "t1"}};
  }
  for (int i = 0; i < 50; ++i) {
    r["ambrix_a_record"]["a" + std::to_string(i)] = {{"vm_name", "a-" + std::to_string(i)},
                                                     {"cidr", cidr},
                                                     {"ip_addr", ""},
                                                     {"zone", kZone},
                                                     {"tenant_id", "t1"}};
    r["ambrix_ptr_record"]["p" + std::to_string(i)] = {{"vm_name", "p-" + std::to_string(i)},
                                                       {"cidr", cidr},
                                                       {"ip_addr", ""},
                                                       {"zone", kZone},
                                                       {"tenant_id", "t1"}};
  }
  for (int i = 0; i < 39; ++i) {
    r["ambrix_cname_record"]["c" + std::to_string(i)] = {
        {"alias", "c-" + std::to_string(i)},
        {"zone", kZone},
        {"canonical", "a-" + std::to_string(i) + "." + kZone},
        {"tenant_id", "t1"}};
  }
  return r;
}

// Totals over all runs, printed at the end.
struct Totals {
  int runs = 0;
  int lostAnswers = 0;  // objects created whose answer died with the host
  int unwritten = 0;    // of those, reported complete before the kill
  int runsWithLostAnswers = 0;
  int lostNetworks = 0;          // of those, the network: the next apply cannot converge
  double longestPluginLife = 0;  // seconds from the kill to the plugin's end
};
Totals totals;

class CrashSafety : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { reliability::BecomeSubreaper(); }
  static void TearDownTestSuite() {
    std::printf(
        "crash safety: %d runs, %d lost answers in %d runs (%d reported complete, %d runs lost "
        "the network), the plugin ended at most %.2f s after its host\n",
        totals.runs, totals.lostAnswers, totals.runsWithLostAnswers, totals.unwritten,
        totals.lostNetworks, totals.longestPluginLife);
  }

  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ASSERT_FALSE(dir_->path().empty());
    std::string error;
    sim_ = Simulator::Start(ULEX_SIM_PATH, dir_->path(), &error);
    ASSERT_TRUE(sim_) << error;
    const json provider = reliability::ProviderFor(*sim_);
    config_ = crashConfig();
    json file = {{"provider", {{"ambrix", provider}}}, {"resource", config_}};
    ASSERT_TRUE(testing_support::WriteFile(dir_->File("config.json"), file.dump(2)));
  }

  std::vector<std::string> hostArgs(const std::string& command) const {
    std::vector<std::string> args{PLUGIN_HOST_PATH, command,
                                  "--plugin",       PROVIDER_PATH,
                                  "--config",       dir_->File("config.json"),
                                  "--state",        dir_->File("state.json"),
                                  "--log",          dir_->File("veldmark.log")};
    if (command == "apply" || command == "destroy") args.push_back("--auto-approve");
    return args;
  }
  std::vector<std::string> hostEnv() const {
    return reliability::Environment({{"SSL_CERT_FILE", sim_->certFile()}},
                                    reliability::kProviderEnv);
  }

  // A complete run; its status, with its output in `out` and `err`.
  int runHost(const std::string& command, std::string* out, std::string* err) {
    const std::string o = dir_->File(command + ".out"), e = dir_->File(command + ".err");
    std::remove(o.c_str());
    std::remove(e.c_str());
    pid_t pid = reliability::Spawn(hostArgs(command), hostEnv(), o, e);
    if (pid < 0) return -1;
    int status = reliability::WaitFor(pid, 240);
    if (status < 0) {
      kill(pid, SIGKILL);
      reliability::WaitFor(pid, 10);
    }
    *out = ReadFile(o);
    *err = ReadFile(e);
    return status;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Simulator> sim_;
  json config_;
};

TEST_P(CrashSafety, KilledApplyLeavesALoadableStateAndTheNextApplyConverges) {
  const int run = GetParam();
  const char* fixed = std::getenv("CRASH_SEED");
  const uint64_t seed = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : kBaseSeed + run;
  std::mt19937_64 rng(seed);
  const size_t total = reliability::ResourceCount(config_);
  ASSERT_EQ(total, 200u);
  // The kill point: after the K-th "Creating..." line and a jitter. Every
  // tenth run kills during start-up (K = 0) and every tenth at the end (after
  // the last "Creating...", while the last operations, the final state write
  // and the plugin's stop are under way), with a longer jitter.
  int stage = std::uniform_int_distribution<int>(1, static_cast<int>(total))(rng);
  int jitterUs = std::uniform_int_distribution<int>(0, 3000)(rng);
  if (run % 10 == 0) {
    stage = 0;
    jitterUs *= 30;
  } else if (run % 10 == 9) {
    stage = static_cast<int>(total);
    jitterUs *= 5;
  }
  std::printf("run %d: seed %llu, kill after %d creations + %d us\n", run,
              static_cast<unsigned long long>(seed), stage, jitterUs);
  std::fflush(stdout);

  const std::string out = dir_->File("killed.out"), err = dir_->File("killed.err");
  pid_t hostPid = reliability::Spawn(hostArgs("apply"), hostEnv(), out, err);
  ASSERT_GT(hostPid, 0);
  const auto started = Clock::now();
  while (reliability::Count(ReadFile(out), ": Creating...") < static_cast<size_t>(stage)) {
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(120)) << ReadFile(err);
    ASSERT_TRUE(reliability::Alive(hostPid)) << "the apply ended before the kill point\n"
                                             << ReadFile(out) << ReadFile(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::microseconds(jitterUs));
  std::vector<pid_t> plugins = reliability::ChildrenOf(hostPid);
  ASSERT_EQ(kill(hostPid, SIGKILL), 0);  // also when it has just ended: not reaped yet
  const auto killed = Clock::now();
  const int hostStatus = reliability::WaitFor(hostPid, 10);
  if (hostStatus != 128 + SIGKILL) {
    // A kill at the very end may come after the host's own exit.
    EXPECT_EQ(hostStatus, 0) << ReadFile(err);
    std::printf("run %d: the apply finished before the kill\n", run);
  }
  // A plugin started between the look and the kill is now this process's
  // child (it is the reaper of orphans).
  for (pid_t p : reliability::ChildrenOf(getpid())) {
    if (reliability::Runs(p, PROVIDER_PATH) &&
        std::find(plugins.begin(), plugins.end(), p) == plugins.end()) {
      plugins.push_back(p);
    }
  }
  double pluginLife = 0;
  for (pid_t p : plugins) {
    while (reliability::Alive(p) && Clock::now() < killed + std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(reliability::Alive(p)) << "plugin " << p << " outlived its host by 10 s";
    pluginLife = std::max(pluginLife, std::chrono::duration<double>(Clock::now() - killed).count());
    if (reliability::Alive(p)) kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  totals.longestPluginLife = std::max(totals.longestPluginLife, pluginLife);

  // The state loads with the host's loader; everything it holds exists.
  auto stateOr = host::LoadState(dir_->File("state.json"));
  ASSERT_TRUE(stateOr.ok()) << stateOr.status().message();
  auto& state = *stateOr;
  const auto before = reliability::ObjectsByKey(sim_->Objects());
  std::set<std::string> stored;
  for (const auto& [key, refs] : before) stored.insert(refs.begin(), refs.end());
  std::set<std::string> held;
  for (const auto& [address, r] : state.resources) {
    EXPECT_TRUE(stored.count(r.id)) << address << " holds " << r.id << ", which does not exist";
    held.insert(r.id);
  }
  // A resource the host reported complete must be in the state: the report
  // waits for the state write.
  int unwritten = 0;
  for (const auto& [type, byName] : config_.items()) {
    for (const auto& [name, attrs] : byName.items()) {
      const std::string address = type + "." + name;
      if (!state.resources.count(address) &&
          ReadFile(out).find(address + ": Creation complete") != std::string::npos) {
        ++unwritten;
      }
    }
  }
  EXPECT_EQ(unwritten, 0) << "resources reported complete are missing from the state";
  int lost = 0;
  bool lostNetwork = false;
  std::vector<std::string> lostCnames;  // refs: a CNAME's name takes no second record
  for (const auto& [key, refs] : before) {
    for (const auto& ref : refs) {
      if (held.count(ref)) continue;
      ++lost;
      lostNetwork = lostNetwork || key.rfind("network ", 0) == 0;
      if (key.rfind("record:cname ", 0) == 0) lostCnames.push_back(ref);
    }
  }
  std::printf(
      "run %d: killed %.2f s into the apply; the state holds %zu resources; %d lost "
      "answers (%d reported complete but not yet written); the plugin ended %.2f s after "
      "the kill\n",
      run, std::chrono::duration<double>(killed - started).count(), state.resources.size(), lost,
      unwritten, pluginLife);
  ++totals.runs;
  totals.lostAnswers += lost;
  totals.unwritten += unwritten;
  totals.runsWithLostAnswers += lost > 0;
  totals.lostNetworks += lostNetwork;

  std::string applyOut, applyErr;
  int status = runHost("apply", &applyOut, &applyErr);
  if (lostNetwork) {
    // The network exists without the host knowing: the new one overlaps it,
    // which must be a clear error, not a silent second network.
    std::printf("run %d: the network's answer was lost; the next apply must refuse it\n", run);
    EXPECT_EQ(status, 1);
    EXPECT_NE(applyErr.find("Error: ambrix_network.net:"), std::string::npos) << applyErr;
    EXPECT_EQ(sim_->ObjectsOf("network").size(), 1u);
    return;
  }
  if (!lostCnames.empty()) {
    // The appliance refuses a second CNAME at a name: the apply names each
    // one, and removing the objects no state holds lets the next one converge.
    EXPECT_EQ(status, 1);
    for (const auto& ref : lostCnames) {
      EXPECT_NE(applyErr.find("already holds a CNAME record"), std::string::npos) << applyErr;
      EXPECT_TRUE(sim_->RemoveObject(ref)) << ref;
    }
    lost -= static_cast<int>(lostCnames.size());
    status = runHost("apply", &applyOut, &applyErr);
  }
  ASSERT_EQ(status, 0) << applyOut << applyErr;

  // Converged: nothing left to do, every resource once in the state, and the
  // resources the killed run recorded kept their objects.
  std::string planOut, planErr;
  ASSERT_EQ(runHost("plan", &planOut, &planErr), 0) << planErr;
  EXPECT_NE(planOut.find("No changes."), std::string::npos) << planOut;
  auto afterOr = host::LoadState(dir_->File("state.json"));
  ASSERT_TRUE(afterOr.ok()) << afterOr.status().message();
  auto& after = *afterOr;
  EXPECT_EQ(after.resources.size(), total);
  for (const auto& [address, r] : state.resources) {
    auto it = after.resources.find(address);
    ASSERT_NE(it, after.resources.end()) << address;
    EXPECT_EQ(it->second.id, r.id) << address << " was created again";
  }
  // One object per resource, apart from the lost answers counted above.
  const auto objects = reliability::ObjectsByKey(sim_->Objects());
  std::map<std::string, int> refCount;
  for (const auto& [key, refs] : objects) {
    for (const auto& ref : refs) ++refCount[ref];
  }
  int extra = 0;
  for (const auto& [key, refs] : objects) extra += static_cast<int>(refs.size()) - 1;
  EXPECT_EQ(objects.size(), total);
  EXPECT_EQ(extra, lost);
  for (const auto& [address, r] : after.resources) {
    EXPECT_EQ(refCount[r.id], 1) << address << " " << r.id;
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashSafety, ::testing::Range(0, kRuns));

// The host dies while the plugin waits for the appliance without a time
// limit: the plugin ends at once and sends nothing more, so the network's
// gateway address is never created.
using HostGone = CrashSafety;

TEST_F(HostGone, PluginCancelsTheCallInFlightAndEnds) {
  json provider = {{"server", "127.0.0.1"},    {"port", std::to_string(sim_->port())},
                   {"username", sim_->user()}, {"password", sim_->password()},
                   {"sslmode", false},         {"connect_timeout", 0}};
  json resources;
  resources["ambrix_network"]["net"] = {{"cidr", "10.61.0.0/24"}, {"tenant_id", "t1"}};
  json file = {{"provider", {{"ambrix", provider}}}, {"resource", resources}};
  ASSERT_TRUE(testing_support::WriteFile(dir_->File("config.json"), file.dump(2)));
  constexpr int kDelayMs = 8000;
  json fault = {{"method", "POST"},
                {"path", "/network$"},
                {"action", "delay"},
                {"delay_ms", kDelayMs},
                {"count", 1}};
  ASSERT_EQ(sim_->Call("POST", "/_sim/faults", fault.dump()).status, 200);

  pid_t hostPid = reliability::Spawn(hostArgs("apply"), hostEnv(), dir_->File("gone.out"),
                                     dir_->File("gone.err"));
  ASSERT_GT(hostPid, 0);
  const auto started = Clock::now();
  // The network's POST is waiting on the appliance once it took the fault.
  while (json::parse(sim_->Call("GET", "/_sim/faults").body, nullptr, false) != json::array()) {
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(30)) << ReadFile(dir_->File("gone.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<pid_t> plugins = reliability::ChildrenOf(hostPid);
  ASSERT_EQ(plugins.size(), 1u);
  const auto delayEnds = Clock::now() + std::chrono::milliseconds(kDelayMs);
  ASSERT_EQ(kill(hostPid, SIGKILL), 0);
  reliability::WaitFor(hostPid, 10);
  // Well before the appliance answers.
  const int pluginStatus = reliability::WaitFor(plugins[0], 5);
  EXPECT_EQ(pluginStatus, 0) << "the plugin outlived its host";
  if (pluginStatus < 0) {
    kill(plugins[0], SIGKILL);
    reliability::WaitFor(plugins[0], 10);
  }
  std::this_thread::sleep_until(delayEnds + std::chrono::seconds(1));
  EXPECT_EQ(sim_->ObjectsOf("network").size(), 1u);  // the delayed write itself
  EXPECT_EQ(sim_->ObjectsOf("fixedaddress").size(), 0u) << sim_->Journal().dump(1);
}

}  // namespace
