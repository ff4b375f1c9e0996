// End to end through plugin-host and the framework's test-provider: the
// commands and options users of mature hosts reach for (validate, plan
// --destroy, --refresh-only, --target's warning, --lock-timeout, plugins
// found on PATH, colour on a terminal) and the answers to mistakes.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state/state.h"
#include "support/process.h"
#include "support/terminal.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HostOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-options-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    state_ = dir_ + "/veldmark.state.json";
    WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 1}}}, {"b", {{"name", "b"}}}}}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const json& resources) {
    json cfg = {{"provider", {{"test", {{"endpoint", "e"}, {"store_path", store()}}}}},
                {"resource", resources}};
    std::ofstream(config_) << cfg.dump(2);
  }
  std::string store() const { return dir_ + "/store.json"; }
  json Store() {
    std::ifstream in(store());
    return json::parse(in);
  }

  // plugin-host with args; the plugin and configuration come first unless
  // `bare`.
  testing_support::ProcessResult Host(std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env = {},
                                      bool bare = false) {
    if (!bare) {
      args.insert(args.begin() + 1, {"--plugin", TEST_PROVIDER_BIN, "--config", config_});
    }
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    return testing_support::Run(args, testing_support::ChildEnvironment(env),
                                std::chrono::minutes(2));
  }
  std::map<std::string, StateResource> Recorded() {
    absl::StatusOr<State> st = LoadState(state_);
    EXPECT_TRUE(st.ok()) << st.status();
    return st.ok() ? st->resources : std::map<std::string, StateResource>{};
  }

  std::string dir_, config_, state_;
};

TEST_F(HostOptions, MistakesAreFoundWithoutConfiguringTheProvider) {
  auto r = Host({"validate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The configuration is valid.\n");
  // Configure is what would reach the appliance: the provider never saw it.
  EXPECT_FALSE(fs::exists(store()));

  WriteConfig({{"test_objcet", {{"a", {{"name", "a"}}}}},
               {"test_object", {{"b", {{"nmae", "b"}, {"size", "${test_objcet.a.size}"}}}}}});
  r = Host({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: test_objcet.a: unknown resource type \"test_objcet\"; did "
                               "you mean test_object?\n"));
  EXPECT_THAT(r.err,
              HasSubstr("Error: test_object.b: unknown attribute \"nmae\"; did you mean name?\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(store()));
  // plan too finds the configuration's mistakes before it configures the
  // provider, which may need the appliance.
  WriteConfig({{"test_object", {{"b", {{"nmae", "b"}}}}}});
  r = Host({"plan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Error: test_object.b: unknown attribute \"nmae\"; did you mean name?\n"));
  EXPECT_FALSE(fs::exists(store()));

  std::ofstream(config_, std::ios::trunc) << "";
  r = Host({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + config_ +
                       ": configuration: the file is empty; the configuration must be JSON\n");
}

TEST_F(HostOptions, HelpAndMistakesAreAboutTheCommandAtHand) {
  auto r = Host({"plan", "--help"}, {}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("usage: plugin-host plan "));
  EXPECT_THAT(r.out, Not(HasSubstr("state rm")));

  r = Host({"apply", "--auto-aprove"}, {}, true);
  EXPECT_EQ(r.status, 64);
  EXPECT_THAT(r.err,
              StartsWith("Error: unknown option --auto-aprove; did you mean --auto-approve?\n\n"
                         "usage: plugin-host apply "));
  EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 8) << r.err;
}

TEST_F(HostOptions, ADestroyPlanIsSavedAndAppliedAsADestroy) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  const std::string planFile = dir_ + "/d.plan";
  auto r = Host({"plan", "--destroy", "--out", planFile});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("- test_object.a\n- test_object.b\n\nPlan: 0 to add, 0 to change, "
                               "2 to destroy.\n"));
  EXPECT_EQ(Recorded().size(), 2u);  // a plan changes nothing
  r = Host({"apply", planFile, "--plugin", TEST_PROVIDER_BIN}, {}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Destroy complete! Resources: 2 destroyed.\n"));
  EXPECT_TRUE(Recorded().empty());
  EXPECT_TRUE(Store()["objects"].empty());
}

TEST_F(HostOptions, RefreshOnlyShowsThenRecordsWhatChangedBehindTheHostsBack) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  const std::map<std::string, StateResource> before = Recorded();
  json s = Store();
  s["objects"][before.at("test_object.a").id]["size"] = 7;
  s["objects"].erase(before.at("test_object.b").id);
  std::ofstream(store(), std::ios::trunc) << s.dump();

  const std::string drift =
      "~ test_object.a (changed outside the host)\n"
      "    size: 1 → 7\n"
      "- test_object.b (gone from the appliance)\n"
      "\n"
      "Refresh: 1 changed, 1 gone outside the host.\n";
  auto r = Host({"plan", "--refresh-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(drift));
  EXPECT_EQ(Recorded().size(), 2u);

  // Without a terminal to ask on, nothing is recorded without approval.
  r = Host({"apply", "--refresh-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Recorded().at("test_object.a").attributes["size"], 1);

  r = Host({"apply", "--refresh-only", "--auto-approve"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(drift + "\nRecorded in the state: 2 resources; nothing was changed "
                                       "on the appliance.\n"));
  const std::map<std::string, StateResource> after = Recorded();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("test_object.a").attributes["size"], 7);
  // Nothing was created or changed on the appliance.
  EXPECT_EQ(Store()["objects"].size(), 1u);
  EXPECT_EQ(Store()["objects"][before.at("test_object.a").id]["size"], 7);
  EXPECT_THAT(Host({"plan", "--refresh-only"}).out,
              HasSubstr("No changes outside the host: the state matches the objects.\n"));
}

TEST_F(HostOptions, TargetWarnsThatTheResultMayBeIncomplete) {
  auto r = Host({"plan", "--target", "test_object.a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warning: --target is in effect, so this plan may be incomplete"));
  r = Host({"apply", "--target", "test_object.a", "--auto-approve"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warning: --target was in effect, so the changes applied may be "
                               "incomplete"));
  EXPECT_THAT(Host({"plan"}).err, Not(HasSubstr("Warning")));
}

TEST_F(HostOptions, LockTimeoutWaitsForTheLockOfAnotherRun) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  absl::StatusOr<std::unique_ptr<StateLock>> held = StateLock::Acquire(state_);
  ASSERT_TRUE(held.ok()) << held.status();
  auto r = Host({"taint", "test_object.a", "--state", state_, "--lock-timeout", "300ms"}, {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("state is locked by another run (pid "));
  EXPECT_THAT(r.err, HasSubstr("; waited 300ms (--lock-timeout)\n"));

  // The lock is released once the run says it waits for it.
  testing_support::Process waiting({PLUGIN_HOST_PATH, "plan", "--plugin", TEST_PROVIDER_BIN,
                                    "--config", config_, "--lock-timeout", "30s"},
                                   testing_support::ChildEnvironment(),
                                   testing_support::Sink::ToPipe(),
                                   testing_support::Sink::ToPipe());
  ASSERT_TRUE(waiting.WaitForText(testing_support::Process::Stream::Out,
                                  "Waiting up to 30s for the state's lock, which another run "
                                  "holds...\n"))
      << waiting.Text(testing_support::Process::Stream::Out);
  held->reset();
  ASSERT_TRUE(waiting.ReadToEnd(std::chrono::minutes(2)));
  EXPECT_EQ(waiting.Wait(), 0) << waiting.Text(testing_support::Process::Stream::Err);
  EXPECT_THAT(waiting.Text(testing_support::Process::Stream::Out), HasSubstr("No changes."));
}

TEST_F(HostOptions, APluginNameIsFoundOnPathAndTheInstalledOneIsTheDefault) {
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  fs::create_symlink(TEST_PROVIDER_BIN, bin + "/veldmark-provider-ambrix");
  const std::map<std::string, std::string> path = {{"PATH", "/nonexistent:" + bin}};
  auto r =
      Host({"validate", "--plugin", "veldmark-provider-ambrix", "--config", config_}, path, true);
  EXPECT_EQ(r.status, 0) << r.err;
  r = Host({"validate", "--config", config_}, path, true);
  EXPECT_EQ(r.status, 0) << r.err;

  r = Host({"validate", "--config", config_}, {{"PATH", "/nonexistent"}}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: --plugin is required: the installed plugin veldmark-provider-ambrix is "
            "neither beside plugin-host nor on PATH\n");
  r = Host({"validate", "--plugin", "no-such-plugin", "--config", config_}, path, true);
  EXPECT_EQ(r.err, "Error: --plugin no-such-plugin: no such program on PATH\n");
  // Run in the folder that holds it, the hint names the plugin there.
  r = testing_support::Run(
      {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", bin, PLUGIN_HOST_PATH, "validate", "--plugin",
       "veldmark-provider-ambrix", "--config", config_},
      testing_support::ChildEnvironment({{"PATH", "/nonexistent"}}), std::chrono::minutes(1));
  EXPECT_EQ(r.err,
            "Error: --plugin veldmark-provider-ambrix: no such program on PATH (a plugin in this "
            "directory is ./veldmark-provider-ambrix)\n");
}

// What a terminal showed while argv ran on it to its end.
std::string onTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return testing_support::RunOnTerminal(argv, env).screen;
}

TEST_F(HostOptions, ColourOnATerminalOnlyAndNotWhenSwitchedOff) {
  const std::vector<std::string> plan = {PLUGIN_HOST_PATH,  "plan",     "--plugin",
                                         TEST_PROVIDER_BIN, "--config", config_};
  const std::string green = "\x1b[32m+\x1b[0m test_object.a";
  EXPECT_THAT(onTerminal(plan, testing_support::ChildEnvironment({}, {"NO_COLOR"})),
              HasSubstr(green));
  EXPECT_THAT(onTerminal(plan, testing_support::ChildEnvironment({{"NO_COLOR", "1"}})),
              AllOf(HasSubstr("+ test_object.a"), Not(HasSubstr("\x1b["))));
  std::vector<std::string> noColor = plan;
  noColor.push_back("--no-color");
  EXPECT_THAT(onTerminal(noColor, testing_support::ChildEnvironment({}, {"NO_COLOR"})),
              Not(HasSubstr("\x1b[")));
  // Not a terminal: none.
  EXPECT_THAT(Host({"plan"}, {}).out, Not(HasSubstr("\x1b[")));
}

TEST_F(HostOptions, ChdirRunsAsIfStartedThereAndInputFalseNeverAsks) {
  // Before or after the command: the configuration and the default state
  // are taken from the folder, not from where the host started.
  for (const bool before : {true, false}) {
    std::vector<std::string> args = {"plan",      "--plugin", TEST_PROVIDER_BIN, "--config",
                                     "main.json", "--out",    "c.plan"};
    args.insert(before ? args.begin() : args.end(), {"--chdir", dir_});
    auto r = Host(args, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/c.plan")) << before;
    fs::remove(dir_ + "/c.plan");
  }
  EXPECT_EQ(Host({"--chdir", dir_ + "/none", "show"}, {}, true).err,
            "Error: --chdir " + dir_ + "/none: No such file or directory\n");

  // On a terminal apply would ask; --input=false asks nothing and changes nothing.
  const testing_support::TerminalRun run = testing_support::RunOnTerminal(
      {PLUGIN_HOST_PATH, "apply", "--plugin", TEST_PROVIDER_BIN, "--config", config_,
       "--input=false", "--no-color"},
      testing_support::ChildEnvironment({}, {"NO_COLOR"}), "Only \"yes\"", "yes");
  EXPECT_EQ(run.status, 1) << run.screen;
  EXPECT_FALSE(run.asked) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("Error: apply needs approval, and --input=false asks nothing; "
                                    "nothing was changed."));
  EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace host
