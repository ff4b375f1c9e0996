// The crash loop: a mixed configuration of every resource type is applied
// and destroyed over and over while plugin-host or its plugin is killed with
// SIGKILL at a random moment and the appliance delays answers and loses
// some. After each kill:
//   - every change the host printed as complete is in the state;
//   - the next runs warn of each create whose outcome was not recorded;
//     `ulex-query orphans` prints an import line for the objects of those
//     creates, and each is run;
//   - converging runs (the same command again, with `import` for an object
//     whose create was carried out but never recorded) end with success;
//   - the appliance then holds exactly the state's objects, with a second
//     object only for a resource that such a warning named;
//   - after an apply, the plan says "No changes.".
// The figures are printed at the end. Each loop is seeded (printed);
// CRASH_LOOP_SEED=N replays its choices (the timing of the runs still varies).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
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

const char kZone[] = "loop.test";

// The configuration and, for each resource that is an object of its own on
// the appliance, the key reliability::ObjectKey gives that object (views
// are keyed by their name here).
struct LoopConfig {
  json resources;
  std::map<std::string, std::string> keyOf;  // address -> object key
};

LoopConfig loopConfig() {
  LoopConfig c;
  json& r = c.resources;
  const std::string cidr = "${ambrix_network.net.cidr}";
  r["ambrix_network"]["net"] = {{"cidr", "10.60.0.0/22"}, {"tenant_id", "t1"}};
  c.keyOf["ambrix_network.net"] = "network 10.60.0.0/22";
  for (int v = 0; v < 3; ++v) {
    const std::string view = "v" + std::to_string(v), name = "loop-v" + std::to_string(v);
    const std::string viewRef = "${ambrix_network_view." + view + ".network_view_name}";
    const std::string net = "vn" + std::to_string(v),
                      block = "10.64." + std::to_string(v) + ".0/24";
    r["ambrix_network_view"][view] = {{"network_view_name", name}, {"tenant_id", "t1"}};
    c.keyOf["ambrix_network_view." + view] = "networkview " + name;
    r["ambrix_network"][net] = {
        {"cidr", block}, {"network_view_name", viewRef}, {"tenant_id", "t1"}};
    c.keyOf["ambrix_network." + net] = "network " + block;
    for (int j = 0; j < 5; ++j) {
      const std::string n = std::to_string(v * 5 + j);
      r["ambrix_ip_allocation"]["valloc" + n] = {{"vm_name", "alloc-v" + n},
                                                 {"cidr", "${ambrix_network." + net + ".cidr}"},
                                                 {"network_view_name", viewRef},
                                                 {"tenant_id", "t1"}};
      c.keyOf["ambrix_ip_allocation.valloc" + n] = "fixedaddress alloc-v" + n;
    }
  }
  for (int i = 0; i < 45; ++i) {
    const std::string n = std::to_string(i);
    r["ambrix_ip_allocation"]["alloc" + n] = {
        {"vm_name", "alloc-" + n}, {"cidr", cidr}, {"tenant_id", "t1"}};
    c.keyOf["ambrix_ip_allocation.alloc" + n] = "fixedaddress alloc-" + n;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "0a:00:00:00:01:%02x", i);
    r["ambrix_ip_association"]["bind" + n] = {
        {"cidr", cidr},
        {"ip_addr", "${ambrix_ip_allocation.alloc" + n + ".ip_addr}"},
        {"mac_addr", mac},
        {"vm_name", "alloc-" + n},
        {"tenant_id", "t1"}};
  }
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    r["ambrix_a_record"]["a" + n] = {{"vm_name", "a-" + n},
                                     {"cidr", cidr},
                                     {"ip_addr", ""},
                                     {"zone", kZone},
                                     {"tenant_id", "t1"}};
    c.keyOf["ambrix_a_record.a" + n] = "record:a a-" + n + "." + kZone;
    r["ambrix_ptr_record"]["p" + n] = {{"vm_name", "p-" + n},
                                       {"cidr", cidr},
                                       {"ip_addr", ""},
                                       {"zone", kZone},
                                       {"tenant_id", "t1"}};
    c.keyOf["ambrix_ptr_record.p" + n] = "record:ptr p-" + n + "." + kZone;
  }
  for (int i = 0; i < 39; ++i) {
    const std::string n = std::to_string(i);
    r["ambrix_cname_record"]["c" + n] = {{"alias", "c-" + n},
                                         {"zone", kZone},
                                         {"canonical", "a-" + n + "." + kZone},
                                         {"tenant_id", "t1"}};
    c.keyOf["ambrix_cname_record.c" + n] = "record:cname c-" + n + "." + kZone;
  }
  return c;
}

// The simulator's objects by key, with their references; network views by
// their name, which is also their id.
std::map<std::string, std::vector<std::string>> objectsByKey(const json& dump) {
  auto out = reliability::ObjectsByKey(dump);
  if (dump.is_object() && dump.contains("networkview")) {
    for (const auto& v : dump["networkview"]) {
      const std::string name = v.value("name", "");
      out["networkview " + name].push_back(name);
    }
  }
  return out;
}

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

struct Figures {
  int iterations = 0;
  int hostKills = 0;
  int pluginKills = 0;
  int destroys = 0;
  int duplicates = 0;      // second objects, all of resources a warning named
  int named = 0;           // resources named by the warning of an open intent
  int intentImports = 0;   // objects adopted by the import lines of orphans
  int imports = 0;         // objects adopted by import while converging
  int staleRemovals = 0;   // entries naming a deleted object that a run failed on (must be 0)
  int convergingRuns = 0;  // runs after the killed ones until success
  int mostConvergingRuns = 0;
};

class CrashLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reliability::BecomeSubreaper(); }

  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ASSERT_FALSE(dir_->path().empty());
    std::string error;
    sim_ = Simulator::Start(ULEX_SIM_PATH, dir_->path(), &error);
    ASSERT_TRUE(sim_) << error;
    const json provider = reliability::ProviderFor(*sim_);
    config_ = loopConfig();
    ASSERT_GE(reliability::ResourceCount(config_.resources), 200u);
    json file = {{"provider", {{"ambrix", provider}}}, {"resource", config_.resources}};
    ASSERT_TRUE(testing_support::WriteFile(dir_->File("config.json"), file.dump(2)));
    out_ = dir_->File("run.out");
    err_ = dir_->File("run.err");
  }

  std::vector<std::string> hostArgs(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{PLUGIN_HOST_PATH};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(),
                {"--plugin", PROVIDER_PATH, "--config", dir_->File("config.json"), "--state",
                 dir_->File("state.json"), "--log", dir_->File("veldmark.log")});
    return argv;
  }
  std::vector<std::string> hostEnv() const {
    return reliability::Environment({{"SSL_CERT_FILE", sim_->certFile()}},
                                    reliability::kProviderEnv);
  }
  pid_t spawn(const std::vector<std::string>& command) {
    std::remove(out_.c_str());
    std::remove(err_.c_str());
    return reliability::Spawn(hostArgs(command), hostEnv(), out_, err_);
  }
  // A complete run: its status; its output in lastOut_ and lastErr_.
  int run(const std::vector<std::string>& command) {
    pid_t pid = spawn(command);
    if (pid < 0) {
      ADD_FAILURE() << "cannot start plugin-host " << command[0] << ": " << std::strerror(errno);
      return -1;
    }
    int status = reliability::WaitFor(pid, 240);
    if (status < 0 && isChild(pid)) {
      ADD_FAILURE() << "plugin-host " << command[0] << " did not end within 240 s";
      kill(pid, SIGKILL);
      reliability::WaitFor(pid, 10);
    } else if (status < 0) {
      ADD_FAILURE() << "plugin-host " << command[0] << " (pid " << pid
                    << ") cannot be waited for: " << std::strerror(errno);
    }
    reapPlugins({});
    lastOut_ = ReadFile(out_);
    lastErr_ = ReadFile(err_);
    noteWarnings(lastErr_);
    return status;
  }
  // The resources a run named as having a create of unrecorded outcome.
  void noteWarnings(const std::string& err) {
    for (const auto& addr :
         matches(err, "Warning: (\\S+): its create was sent, but its outcome was never recorded")) {
      figures_.named += named_.insert(addr).second;
    }
  }
  // Runs the import line that `ulex-query orphans` prints for each object an
  // open intent may have made (the first, when several match one).
  void importOrphans() {
    // A host killed before it wrote anything sent no create either (each
    // create's intent is written first): there is no state to look into.
    const std::string state = dir_->File("state.json");
    if (!std::filesystem::exists(state) && !std::filesystem::exists(state + ".journal")) return;
    testing_support::ProcessResult r = testing_support::RunProcess(
        {ULEX_QUERY_PATH, "orphans", "--state", dir_->File("state.json")},
        {{"AMBRIX_SERVER", "127.0.0.1"},
         {"PORT", std::to_string(sim_->port())},
         {"AMBRIX_USERNAME", sim_->user()},
         {"AMBRIX_PASSWORD", sim_->password()},
         {"SSL_CERT_FILE", sim_->certFile()}});
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.out << r.err;
    const std::regex line("plugin-host import (\\S+) (\\S+)");
    std::set<std::string> done;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         it != std::sregex_iterator(); ++it) {
      const std::string addr = (*it)[1].str(), id = (*it)[2].str();
      if (!done.insert(addr).second) continue;
      ASSERT_EQ(run({"import", addr, id}), 0) << lastOut_ << lastErr_;
      ++figures_.intentImports;
    }
  }
  static bool isChild(pid_t pid) {
    const std::vector<pid_t> children = reliability::ChildrenOf(getpid());
    return std::find(children.begin(), children.end(), pid) != children.end();
  }
  // Waits for the plugins left behind to end, and reaps those that became
  // this process's children (it is the reaper of orphans once their host is
  // gone; a plugin whose host lives is its host's to reap).
  void reapPlugins(std::vector<pid_t> plugins) {
    for (pid_t p : reliability::ChildrenOf(getpid())) {
      if (reliability::Runs(p, PROVIDER_PATH) &&
          std::find(plugins.begin(), plugins.end(), p) == plugins.end()) {
        plugins.push_back(p);
      }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (pid_t p : plugins) {
      while (reliability::Alive(p) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const bool ours = isChild(p);
      if (reliability::Alive(p)) {
        ADD_FAILURE() << "plugin " << p << " outlived its host by 10 s";
        if (ours) kill(p, SIGKILL);
      }
      if (ours) waitpid(p, nullptr, 0);
    }
  }
  host::State loadState() {
    auto st = host::LoadState(dir_->File("state.json"));
    EXPECT_TRUE(st.ok()) << st.status().message();
    return st.value_or(host::State{});
  }
  void addFaults(std::mt19937_64& rng) {
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    if (chance(0.5)) {
      json delay = {{"path", "^/ulex/[^/]+/(?!userprofile)"},
                    {"count", -1},
                    {"probability", 0.05},
                    {"action", "delay"},
                    {"delay_ms", std::uniform_int_distribution<int>(20, 300)(rng)}};
      ASSERT_EQ(sim_->Call("POST", "/_sim/faults", delay.dump()).status, 200);
    }
    if (chance(0.5)) {
      json lose = {{"method", "POST"},
                   {"path", "^/ulex/[^/]+/(record:|fixedaddress|network)"},
                   {"count", 2},
                   {"probability", 0.03},
                   {"action", "lose"}};
      ASSERT_EQ(sim_->Call("POST", "/_sim/faults", lose.dump()).status, 200);
    }
  }

  // One killed run of `command` and the runs that converge after it.
  void iteration(int i, std::mt19937_64& rng, bool withDestroys) {
    // Applies and destroys take turns; without destroys in the loop, a
    // destroy that is not killed makes room for the next killed apply.
    const bool built = !loadState().resources.empty();
    if (built && !withDestroys) {
      ASSERT_NO_FATAL_FAILURE(converge("destroy"));
    }
    const bool destroying = built && withDestroys;
    const std::string command = destroying ? "destroy" : "apply";
    const int stage = std::uniform_int_distribution<int>(0, 90)(rng);
    const int jitterUs = std::uniform_int_distribution<int>(0, 5000)(rng);
    const bool killPlugin = rng() % 2 == 0;
    ASSERT_NO_FATAL_FAILURE(addFaults(rng));
    std::printf("iteration %d: %s, kill the %s after %d operations + %d us\n", i, command.c_str(),
                killPlugin ? "plugin" : "host", stage, jitterUs);
    std::fflush(stdout);
    ++figures_.iterations;
    figures_.destroys += destroying;

    pid_t hostPid = spawn({command, "--auto-approve"});
    ASSERT_GT(hostPid, 0);
    const auto started = Clock::now();
    auto operations = [&] {
      const std::string text = ReadFile(out_);
      return reliability::Count(text, ": Creating...") +
             reliability::Count(text, ": Destroying...");
    };
    while (operations() < static_cast<size_t>(stage) && reliability::Alive(hostPid)) {
      ASSERT_LT(Clock::now() - started, std::chrono::seconds(120)) << ReadFile(err_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(jitterUs));
    std::vector<pid_t> plugins;
    for (pid_t p : reliability::ChildrenOf(hostPid)) {
      if (reliability::Runs(p, PROVIDER_PATH)) plugins.push_back(p);
    }
    if (reliability::Alive(hostPid)) {
      if (killPlugin && !plugins.empty()) {
        kill(plugins[0], SIGKILL);
        ++figures_.pluginKills;
      } else {
        kill(hostPid, SIGKILL);
        ++figures_.hostKills;
      }
    }
    reliability::WaitFor(hostPid, 120);
    reapPlugins(plugins);
    sim_->Call("DELETE", "/_sim/faults");
    const std::string out = ReadFile(out_), err = ReadFile(err_);

    // What was reported complete is in the state; what was reported
    // destroyed is not.
    host::State state = loadState();
    for (const auto& addr : matches(out, "(\\S+): Creation complete after")) {
      EXPECT_TRUE(state.resources.count(addr)) << addr << " reported complete, not in the state";
    }
    for (const auto& addr : matches(out, "(\\S+): Destruction complete after")) {
      EXPECT_FALSE(state.resources.count(addr))
          << addr << " reported destroyed, still in the state";
    }
    // What may have left an object the state does not know is named by the
    // next run's warnings: the import lines of orphans adopt those objects.
    noteWarnings(err);
    ASSERT_NO_FATAL_FAILURE(importOrphans());
    ASSERT_NO_FATAL_FAILURE(converge(command));
    ASSERT_NO_FATAL_FAILURE(checkAgainstAppliance(destroying));
  }

  // Runs command until it succeeds: an object created but not recorded is
  // imported. An entry whose object a killed destroy deleted needs nothing:
  // its read finds it gone.
  void converge(const std::string& command) {
    int runs = 0;
    for (;;) {
      ASSERT_LT(runs, 8) << "no convergence\n" << lastOut_ << lastErr_;
      ++runs;
      if (run({command, "--auto-approve"}) == 0) break;
      const host::State state = loadState();
      const auto objects = objectsByKey(sim_->Objects());
      bool acted = false;
      for (const auto& addr : matches(lastErr_, "Error: (ambrix_\\w+\\.\\w+): ")) {
        auto key = config_.keyOf.find(addr);
        auto held = state.resources.find(addr);
        std::set<std::string> refs;
        if (key != config_.keyOf.end() && objects.count(key->second)) {
          refs.insert(objects.at(key->second).begin(), objects.at(key->second).end());
        }
        if (held == state.resources.end() && refs.size() == 1 && command == "apply") {
          ASSERT_EQ(run({"import", addr, *refs.begin()}), 0) << lastOut_ << lastErr_;
          ++figures_.imports;
          acted = true;
        } else if (held != state.resources.end() && key != config_.keyOf.end() &&
                   !refs.count(held->second.id) && addr.rfind("ambrix_network_view.", 0) != 0) {
          // A read that finds the object gone drops the entry by itself.
          ++figures_.staleRemovals;
          ADD_FAILURE() << addr << " holds " << held->second.id
                        << ", which the appliance no longer has, and the run failed on it";
        }
      }
      ASSERT_TRUE(acted) << "a converging run failed\n" << lastOut_ << lastErr_;
    }
    figures_.convergingRuns += runs;
    figures_.mostConvergingRuns = std::max(figures_.mostConvergingRuns, runs);
  }

  // The appliance holds the state's objects, a second one only for a
  // resource of unknown outcome; an apply leaves nothing to plan.
  void checkAgainstAppliance(bool destroyed) {
    const host::State state = loadState();
    const auto objects = objectsByKey(sim_->Objects());
    if (destroyed) {
      EXPECT_TRUE(state.resources.empty());
    } else {
      EXPECT_EQ(state.resources.size(), reliability::ResourceCount(config_.resources));
    }
    std::set<std::string> held;
    for (const auto& [addr, r] : state.resources) {
      held.insert(r.id);
      auto key = config_.keyOf.find(addr);
      if (key == config_.keyOf.end()) continue;
      auto it = objects.find(key->second);
      EXPECT_TRUE(it != objects.end() &&
                  std::find(it->second.begin(), it->second.end(), r.id) != it->second.end())
          << addr << " holds " << r.id << ", which the appliance does not";
    }
    int duplicates = 0;
    for (const auto& [addr, key] : config_.keyOf) {
      auto it = objects.find(key);
      if (it == objects.end()) continue;
      // A destroy only forgets a view: it stays on the appliance.
      if (addr.rfind("ambrix_network_view.", 0) == 0) continue;
      for (const auto& ref : it->second) {
        if (held.count(ref)) continue;
        ++duplicates;
        EXPECT_TRUE(named_.count(addr)) << addr << ": " << ref << " is on the appliance, in no "
                                        << "state, and no warning named its create";
      }
    }
    figures_.duplicates = duplicates;  // they stay: the count so far
    if (!destroyed) {
      ASSERT_EQ(run({"plan"}), 0) << lastErr_;
      EXPECT_NE(lastOut_.find("No changes."), std::string::npos) << lastOut_;
    }
  }

  void loop(int iterations, bool withDestroys) {
    const char* fixed = std::getenv("CRASH_LOOP_SEED");
    const uint64_t seed = fixed && *fixed
                              ? std::strtoull(fixed, nullptr, 10)
                              : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    std::printf("crash loop: seed %llu (CRASH_LOOP_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < iterations; ++i) {
      ASSERT_NO_FATAL_FAILURE(iteration(i, rng, withDestroys));
    }
    std::printf(
        "crash loop: %d iterations (%d destroys), %d host kills, %d plugin kills, %d duplicates "
        "(all named), %d resources named by a warning, %d imports by the lines of orphans, %d "
        "imports while converging, %d entries naming deleted objects, %d converging runs (at "
        "most %d after one kill)\n",
        figures_.iterations, figures_.destroys, figures_.hostKills, figures_.pluginKills,
        figures_.duplicates, figures_.named, figures_.intentImports, figures_.imports,
        figures_.staleRemovals, figures_.convergingRuns, figures_.mostConvergingRuns);
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Simulator> sim_;
  LoopConfig config_;
  std::string out_, err_;  // the current run's output files
  std::string lastOut_, lastErr_;
  std::set<std::string> named_;  // addresses a warning named as of unrecorded outcome
  Figures figures_;
};

// In the default run: kills during applies only.
TEST_F(CrashLoop, ShortApplyLoop) { loop(4, false); }

// Slow: applies and destroys.
TEST_F(CrashLoop, LongApplyAndDestroyLoop) { loop(50, true); }

}  // namespace
