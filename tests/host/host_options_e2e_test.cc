// End to end through plugin-host and the framework's test-provider: the
// commands and options users of mature hosts reach for (validate, plan
// --destroy, --refresh-only, --target's warning, --lock-timeout, plugins
// found on PATH, colour on a terminal, show PLANFILE, graph, fmt, the JSON
// forms of validate, apply and destroy) and the answers to mistakes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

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

// Every test gets a fresh directory that holds the configuration, the state and the provider's
// store. The store plays the appliance: comparing it with the state shows whether a command
// changed real objects, the host's record of them, or neither.
class HostOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/host-options-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    // Host passes no --state, so this has to be the name the host itself picks beside the
    // configuration. Recorded and the lock test depend on it.
    state_ = dir_ + "/veldmark.state.json";
    // The default for tests that do not write their own: two independent objects, the first with a
    // size, the second without.
    WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 1}}}, {"b", {{"name", "b"}}}}}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const json& resources) {
    // The provider block stays the same whatever resources a test asks for, and it keeps the store
    // inside the test's directory. The store's absence later proves that the provider was never
    // configured.
    json cfg = {{"provider", {{"test", {{"endpoint", "e"}, {"store_path", store()}}}}},
                {"resource", resources}};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the host is started.
    std::ofstream(config_) << cfg.dump(2);
  }
  std::string store() const { return dir_ + "/store.json"; }
  // Throws when the store does not exist or is not JSON, so call it after an apply has created the
  // store.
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
      // The options go in behind the command, which must be args[0]; an empty args is not allowed
      // here. The program is put in front afterwards, or the position would be off by one.
      args.insert(args.begin() + 1, {"--plugin", TEST_PROVIDER_BIN, "--config", config_});
    }
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    // The run is given two minutes, so a host that hangs does not hold up the tests for good.
    return testing_support::Run(args, testing_support::ChildEnvironment(env),
                                std::chrono::minutes(2));
  }
  // Reads the state with the host's own loader. A load that fails marks the test as failed and
  // yields an empty map, so a caller that expects no resources still cannot pass by accident.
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

  // Two mistakes in two resources: a misspelled type and a misspelled attribute. Both must be
  // reported in one run, each with its nearest known name.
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

  // Zero bytes, as opposed to a missing file or broken JSON: this case has a message of its own.
  std::ofstream(config_, std::ios::trunc) << "";
  r = Host({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + config_ +
                       ": configuration: the file is empty; the configuration must be JSON\n");
}

TEST_F(HostOptions, HelpAndMistakesAreAboutTheCommandAtHand) {
  // Run bare, so help needs neither a plugin nor a configuration. The usage of another command,
  // such as state rm, must not be in it.
  auto r = Host({"plan", "--help"}, {}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("usage: plugin-host plan "));
  EXPECT_THAT(r.out, Not(HasSubstr("state rm")));

  r = Host({"apply", "--auto-aprove"}, {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              StartsWith("Error: unknown option --auto-aprove; did you mean --auto-approve?\n\n"
                         "usage: plugin-host apply "));
  // The usage shown after a mistake stays short, under ten lines, so the error above it remains in
  // sight.
  EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 10) << r.err;
}

TEST_F(HostOptions, ADestroyPlanIsSavedAndAppliedAsADestroy) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  // The plan file remembers that it is a destroy. The apply below is not told so, and yet it
  // removes both objects and reports a destroy.
  const std::string planFile = dir_ + "/d.plan";
  auto r = Host({"plan", "--destroy", "--out", planFile});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("- test_object.a will be destroyed\n- test_object.b will be "
                               "destroyed\n\nPlan: 0 to add, 0 to change, "
                               "2 to destroy.\n"));
  EXPECT_EQ(Recorded().size(), 2u);  // a plan changes nothing
  r = Host({"apply", planFile, "--plugin", TEST_PROVIDER_BIN}, {}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Destroy complete! Resources: 2 destroyed.\n"));
  // Both sides are checked: the state has no entries left and the store no objects.
  EXPECT_TRUE(Recorded().empty());
  EXPECT_TRUE(Store()["objects"].empty());
}

TEST_F(HostOptions, RefreshOnlyShowsThenRecordsWhatChangedBehindTheHostsBack) {
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  const std::map<std::string, StateResource> before = Recorded();
  // Plays someone who works on the appliance directly: the store is edited while the state still
  // says size 1 for a and still lists b. The ids that lead to the objects come from the state.
  json s = Store();
  s["objects"][before.at("test_object.a").id]["size"] = 7;
  s["objects"].erase(before.at("test_object.b").id);
  std::ofstream(store(), std::ios::trunc) << s.dump();

  // One text for plan and apply, so what is approved is what was shown. One resource changed and
  // one is gone, which makes the two that apply later reports as recorded.
  const std::string drift =
      "~ test_object.a (changed outside the host)\n"
      "    size: 1 → 7\n"
      "- test_object.b (gone from the appliance)\n"
      "\n"
      "Refresh: 1 changed, 1 gone outside the host.\n";
  auto r = Host({"plan", "--refresh-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(drift));
  // Two entries, although b no longer exists: the plan reported the drift without recording it.
  EXPECT_EQ(Recorded().size(), 2u);

  // Without a terminal to ask on, nothing is recorded without approval.
  r = Host({"apply", "--refresh-only"});
  EXPECT_EQ(r.status, 1);
  // The refused run left the old size 1 in the state.
  EXPECT_EQ(Recorded().at("test_object.a").attributes["size"], 1);

  r = Host({"apply", "--refresh-only", "--auto-approve"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(drift + "\nRecorded in the state: 2 resources; nothing was changed "
                                       "on the appliance.\n"));
  const std::map<std::string, StateResource> after = Recorded();
  // The entry of the vanished object is dropped; the one that changed is kept with its new size.
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("test_object.a").attributes["size"], 7);
  // Nothing was created or changed on the appliance.
  EXPECT_EQ(Store()["objects"].size(), 1u);
  // Still 7, although the configuration asks for 1. Refresh-only brings the state in line with the
  // object and leaves the object as it is.
  EXPECT_EQ(Store()["objects"][before.at("test_object.a").id]["size"], 7);
  // Once recorded, the drift is gone, so a second look finds nothing.
  EXPECT_THAT(Host({"plan", "--refresh-only"}).out,
              HasSubstr("No changes outside the host: the state matches the objects.\n"));
}

TEST_F(HostOptions, TargetWarnsThatTheResultMayBeIncomplete) {
  // The warning goes to standard error, apart from the plan itself. The apply words it in the past
  // tense, as its changes have been made by then.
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
  // The test process takes the lock itself and so plays the other run. It must hold it until both
  // cases below have met it.
  absl::StatusOr<std::unique_ptr<StateLock>> held = StateLock::Acquire(state_);
  ASSERT_TRUE(held.ok()) << held.status();
  // Run bare with --state, as taint needs no plugin. The wait of 300 ms is short because the lock
  // is not released during this case and the run has to give up.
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
  // Waiting for this line makes sure that the child has met the lock. Were the lock released
  // earlier, the child might take it at once and the test would not show any waiting.
  ASSERT_TRUE(waiting.WaitForText(testing_support::Process::Stream::Out,
                                  "Waiting up to 30s for the state's lock, which another run "
                                  "holds...\n"))
      << waiting.Text(testing_support::Process::Stream::Out);
  // The arrow reaches through the StatusOr to the unique_ptr, and reset destroys the StateLock,
  // which gives the lock up.
  held->reset();
  // The pipes are read to their end before Wait, so the child cannot get stuck on a full pipe
  // while it is being waited for.
  ASSERT_TRUE(waiting.ReadToEnd(std::chrono::minutes(2)));
  EXPECT_EQ(waiting.Wait(), 0) << waiting.Text(testing_support::Process::Stream::Err);
  // The first apply made everything, so a run that got the lock and read the state finds nothing
  // to do.
  EXPECT_THAT(waiting.Text(testing_support::Process::Stream::Out), HasSubstr("No changes."));
}

TEST_F(HostOptions, APluginNameIsFoundOnPathAndTheInstalledOneIsTheDefault) {
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  // The test provider under the name the host looks for by default, so one link serves both the
  // named and the unnamed case.
  fs::create_symlink(TEST_PROVIDER_BIN, bin + "/veldmark-provider-ambrix");
  // The first entry does not exist, which shows that the search goes on to the next one.
  const std::map<std::string, std::string> path = {{"PATH", "/nonexistent:" + bin}};
  auto r =
      Host({"validate", "--plugin", "veldmark-provider-ambrix", "--config", config_}, path, true);
  EXPECT_EQ(r.status, 0) << r.err;
  // Without --plugin the same program is found under its default name.
  r = Host({"validate", "--config", config_}, path, true);
  EXPECT_EQ(r.status, 0) << r.err;

  // With the link's directory off PATH there is no default to fall back on, and the message names
  // both places that were searched.
  r = Host({"validate", "--config", config_}, {{"PATH", "/nonexistent"}}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: --plugin is required: the installed plugin veldmark-provider-ambrix is "
            "neither beside plugin-host nor on PATH\n");
  // A name given explicitly gets a message about that name, not the one about the missing default.
  r = Host({"validate", "--plugin", "no-such-plugin", "--config", config_}, path, true);
  EXPECT_THAT(r.err, HasSubstr("Error: --plugin no-such-plugin: no such program on PATH"));
}

// What a terminal showed while argv ran on it to its end.
std::string onTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Only the screen is handed back. The exit status is dropped, so a failed run shows through the
  // missing text.
  return testing_support::RunOnTerminal(argv, env).screen;
}

TEST_F(HostOptions, ColourOnATerminalOnlyAndNotWhenSwitchedOff) {
  const std::vector<std::string> plan = {PLUGIN_HOST_PATH,  "plan",     "--plugin",
                                         TEST_PROVIDER_BIN, "--config", config_};
  // Escape code 32 switches to green and 0 back to normal. The mark alone is coloured; the address
  // after it is plain.
  const std::string green = "\x1b[32m+\x1b[0m test_object.a";
  // NO_COLOR is taken out of the child's environment, or a value set on the machine that runs the
  // tests would turn the colours off.
  EXPECT_THAT(onTerminal(plan, testing_support::ChildEnvironment({}, {"NO_COLOR"})),
              HasSubstr(green));
  // The plain line is looked for as well, since output that is empty would also be free of
  // escapes.
  EXPECT_THAT(onTerminal(plan, testing_support::ChildEnvironment({{"NO_COLOR", "1"}})),
              AllOf(HasSubstr("+ test_object.a"), Not(HasSubstr("\x1b["))));
  std::vector<std::string> noColor = plan;
  noColor.push_back("--no-color");
  EXPECT_THAT(onTerminal(noColor, testing_support::ChildEnvironment({}, {"NO_COLOR"})),
              Not(HasSubstr("\x1b[")));
  // Not a terminal: none.
  EXPECT_THAT(Host({"plan"}, {}).out, Not(HasSubstr("\x1b[")));
}

// show PLANFILE, graph, fmt and the JSON forms of validate, apply and destroy.

std::string readFile(const std::string& path) {
  // The bytes as they are. A file that cannot be opened reads as an empty string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A box and an item that refers to it.
const json kBoxAndItem = {{"test_object", {{"a", {{"name", "a"}, {"size", 1}}}}},
                          {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}};

TEST_F(HostOptions, ASavedPlanShowsAsPlanPrintedIt) {
  WriteConfig(kBoxAndItem);
  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  // An update, a replacement and a create in one plan.
  ASSERT_EQ(Host({"taint", "test_item.i", "--config", config_}, {}, true).status, 0);
  // Against the applied state, a goes from size 1 to 2 (an update), b is new (a create), and the
  // tainted item is replaced.
  WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 2}}}, {"b", {{"name", "b"}}}}},
               {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}});
  const std::string plan = dir_ + "/p.plan";
  auto planned = Host({"plan", "--out", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // Made from the same state and configuration as the saved plan, so the two describe the same
  // changes and can be compared below.
  auto asJson = Host({"plan", "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  // What the file holds counts, not the configuration as it is now.
  WriteConfig(json::object());

  auto shown = Host({"show", plan}, {}, true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // What plan prints before this heading and the note about the saved file at the end are not part
  // of the plan. The text between them must equal what show prints, byte for byte.
  const size_t from = planned.out.find("Resource actions");
  ASSERT_NE(from, std::string::npos) << planned.out;
  EXPECT_EQ(shown.out, planned.out.substr(from, planned.out.find("\nSaved the plan") - from));
  EXPECT_THAT(shown.out, HasSubstr("~ test_object.a will be updated in place\n"
                                   "    size: 1 → 2\n"));
  EXPECT_THAT(shown.out, HasSubstr("-/+ test_item.i (tainted, must be replaced)\n"));
  auto shownJson = Host({"show", plan, "--json"}, {}, true);
  ASSERT_EQ(shownJson.status, 0) << shownJson.err;
  // Compared as parsed documents, so layout and the order of keys do not count.
  EXPECT_EQ(json::parse(shownJson.out), json::parse(asJson.out));
  EXPECT_EQ(json::parse(shownJson.out)["format_version"], "1.1");

  // Valid JSON but no plan, so the file must be recognised by its content and not merely by
  // whether it parses.
  std::ofstream(dir_ + "/not.plan") << "{}";
  auto wrong = Host({"show", dir_ + "/not.plan"}, {}, true);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("is not a plan file of this host"));
  EXPECT_EQ(Host({"show", plan, "--state", dir_ + "/s.json"}, {}, true).status, 1);
}

TEST_F(HostOptions, TheGraphHasAnEdgePerReferenceAndThePlansMarks) {
  WriteConfig(kBoxAndItem);
  // The plain graph comes from the configuration alone, so no plugin is given.
  auto graph = Host({"graph", "--config", config_}, {}, true);
  ASSERT_EQ(graph.status, 0) << graph.err;
  // An arrow leads from the resource that refers to the one referred to. With rankdir BT it points
  // upwards, so dependencies are drawn above what needs them.
  EXPECT_EQ(graph.out,
            "digraph {\n"
            "  rankdir=\"BT\";\n"
            "  node [shape=\"box\"];\n"
            "  \"test_item.i\";\n"
            "  \"test_object.a\";\n"
            "  \"test_item.i\" -> \"test_object.a\";\n"
            "}\n");

  ASSERT_EQ(Host({"apply", "--auto-approve"}).status, 0);
  // Against the applied state this gives one of each mark: a is updated, b is created, and the
  // item, no longer configured, is destroyed.
  WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 2}}}, {"b", {{"name", "b"}}}}}});
  // With --plan the state has to be refreshed and compared, so here the plugin is needed and Host
  // is used in its normal form.
  auto marked = Host({"graph", "--plan"});
  ASSERT_EQ(marked.status, 0) << marked.err;
  // Standard output is the document alone; the refresh's lines go to stderr.
  EXPECT_EQ(marked.out.rfind("digraph {\n", 0), 0u) << marked.out;
  EXPECT_THAT(marked.out, HasSubstr("\"test_object.a\" [label=\"~ test_object.a\", "
                                    "color=\"yellow\", fontcolor=\"yellow\"];\n"));
  EXPECT_THAT(marked.out, HasSubstr("\"test_object.b\" [label=\"+ test_object.b\", "
                                    "color=\"green\", fontcolor=\"green\"];\n"));
  // Left the configuration: drawn from the state, with what it referred to.
  EXPECT_THAT(marked.out, HasSubstr("\"test_item.i\" [label=\"- test_item.i\", color=\"red\", "
                                    "fontcolor=\"red\", style=\"dashed\"];\n"));
  // The configuration has no such reference any more, so the edge must come from the dependencies
  // recorded in the state.
  EXPECT_THAT(marked.out, HasSubstr("\"test_item.i\" -> \"test_object.a\";\n"));
  EXPECT_THAT(marked.err, HasSubstr("Refreshing state"));

  // A cycle is named with its members, as validate names it.
  WriteConfig(
      {{"test_object",
        {{"a", {{"name", "${test_object.b.name}"}}}, {"b", {{"name", "${test_object.a.name}"}}}}}});
  // Each name refers to the other, so there is no order in which the two could be created. No
  // partial graph is printed.
  auto cycle = Host({"graph", "--config", config_}, {}, true);
  EXPECT_EQ(cycle.status, 1);
  EXPECT_EQ(cycle.out, "");
  EXPECT_THAT(cycle.err, HasSubstr("dependency cycle: test_object.a -> test_object.b -> "
                                   "test_object.a"));
  EXPECT_EQ(cycle.err, Host({"validate"}).err);
}

TEST_F(HostOptions, FmtRewritesAFileThroughItsLinkKeepingItsMode) {
  // The directory ends up with exactly three entries: these two and the main.json from SetUp. A
  // temporary file left behind would make it four.
  const std::string target = dir_ + "/real.json";
  const std::string link = dir_ + "/link.json";
  // resource stands before provider and z before a. The expected layout keeps that order, so fmt
  // must not sort the keys as the default JSON type would.
  std::ofstream(target)
      << R"({"resource": {"t": {"b": {"z": 1, "a": "x"}}}, "provider": {"p": {}}})";
  // Set explicitly, so the test does not depend on the umask and a file newly made with a default
  // mode would be noticed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, link);
  const std::string laidOut =
      "{\n  \"resource\": {\n    \"t\": {\n      \"b\": {\n        \"z\": 1,\n        \"a\": "
      "\"x\"\n"
      "      }\n    }\n  },\n  \"provider\": {\n    \"p\": {}\n  }\n}\n";

  // With --check the exit status alone tells that the layout is off; the file must not be
  // rewritten.
  auto check = Host({"fmt", "--check", link}, {}, true);
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(readFile(target), laidOut);

  auto fmt = Host({"fmt", link}, {}, true);
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  EXPECT_EQ(readFile(target), laidOut);
  // The new text has to land in the target. Replacing the path that was given would turn the link
  // into a regular file and leave the target as it was.
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
  // Its own output passes the check, so formatting a second time would change nothing.
  EXPECT_EQ(Host({"fmt", "--check", link}, {}, true).status, 0);

  // A key given twice would lose a value: refused, the file untouched.
  std::ofstream(target) << R"({"a": 1, "a": 2})";
  // A usual JSON parser keeps one of the two values, and writing that back would silently drop the
  // other.
  auto twice = Host({"fmt", target}, {}, true);
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr("key \"a\" declared twice"));
  EXPECT_EQ(readFile(target), R"({"a": 1, "a": 2})");
}

// Each line of standard output, parsed; a line that is not a JSON object
// fails the test.
std::vector<json> events(const std::string& out) {
  std::vector<json> list;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line, nullptr, false);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The odd line still ends up in the list.
    EXPECT_TRUE(e.is_object() && e.contains("type")) << line;
    list.push_back(std::move(e));
  }
  return list;
}

// The events of a type without their timing and ids, in order of address
// (independent operations run at once).
std::vector<json> ofType(const std::vector<json>& list, const std::string& type) {
  std::vector<json> out;
  // Taken by value, since the fields that differ from run to run are removed from the copy and the
  // caller's list must stay whole for the next type.
  for (json e : list) {
    if (e["type"] != type) continue;
    e.erase("elapsed_seconds");
    // An id is cut at its first dash: one of the form test_object-5 becomes test_object. Without a
    // dash, find gives npos and the id is kept whole.
    if (e.contains("id"))
      e["id"] = e["id"].get<std::string>().substr(0, e["id"].get<std::string>().find('-'));
    out.push_back(std::move(e));
  }
  // An event without an address counts as the empty string and sorts first. The sort is stable, so
  // events with equal addresses keep the order in which they were printed.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a.value("address", "") < b.value("address", "");
  });
  return out;
}

TEST_F(HostOptions, ApplyAndDestroyPrintOneJsonObjectPerEvent) {
  // One resource succeeds, one is made to fail on create, and the child needs the serial of the
  // failing one, so it can never be started.
  WriteConfig({{"test_object",
                {{"ok", {{"name", "ok"}}},
                 {"broken", {{"name", "q"}, {"fail_on", "create"}}},
                 {"child", {{"name", "${test_object.broken.serial}"}}}}}});
  auto failed = Host({"apply", "--json", "--auto-approve"});
  EXPECT_EQ(failed.status, 1);
  const std::vector<json> list = events(failed.out);
  ASSERT_FALSE(list.empty()) << failed.out;
  EXPECT_EQ(list.front()["type"], "plan");
  // The plan still counts all three; the failure shows only during the apply.
  EXPECT_EQ(list.front()["plan"]["summary"]["add"], 3);
  // No start event for the child, as its dependency failed first.
  EXPECT_EQ(ofType(list, "start"),
            (std::vector<json>{
                {{"type", "start"}, {"address", "test_object.broken"}, {"action", "create"}},
                {{"type", "start"}, {"address", "test_object.ok"}, {"action", "create"}}}));
  EXPECT_EQ(ofType(list, "complete"), (std::vector<json>{{{"type", "complete"},
                                                          {"address", "test_object.ok"},
                                                          {"action", "create"},
                                                          {"id", "test_object"}}}));
  // The message about the child has no address of its own, which is why it comes before the error
  // of the broken resource in this order.
  EXPECT_EQ(
      ofType(list, "error"),
      (std::vector<json>{
          {{"type", "error"}, {"message", "1 operation not attempted because a dependency failed"}},
          {{"type", "error"},
           {"address", "test_object.broken"},
           {"message", "injected create failure"}}}));
  // The summary marks a run that completed, so a program that reads the events can take its
  // absence as failure.
  EXPECT_TRUE(ofType(list, "summary").empty());
  // The errors are already events on standard output, and they must not be repeated as text on
  // standard error.
  EXPECT_EQ(failed.err.find("Error:"), std::string::npos) << failed.err;

  auto destroyed = Host({"destroy", "--json", "--auto-approve"});
  EXPECT_EQ(destroyed.status, 0) << destroyed.err;
  // One destroyed, not three: ok was the only object made before the apply failed.
  EXPECT_EQ(ofType(events(destroyed.out), "summary"), (std::vector<json>{{{"type", "summary"},
                                                                          {"operation", "destroy"},
                                                                          {"add", 0},
                                                                          {"change", 0},
                                                                          {"destroy", 1}}}));

  // Standard output is for programs: no question is asked on it.
  auto asked = Host({"apply", "--json"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("--json needs --auto-approve"));
  // Nothing was printed, not even the plan, so a program reading the output cannot mistake it for
  // a run that began.
  EXPECT_EQ(asked.out, "");
}

TEST_F(HostOptions, ValidateJsonPlacesEachMistake) {
  // Written by hand and not with WriteConfig, because the expected lines and columns depend on
  // this exact layout.
  std::ofstream(config_)
      << "{\n"
         "  \"provider\": {\"test\": {\"endpoint\": \"e\", \"store_path\": \"s\", \"bogus\": 1}},\n"
         "  \"resource\": {\"test_object\": {\n"
         "    \"a\": {\"size\": \"big\"}\n"
         "  }}\n"
         "}\n";
  auto r = Host({"validate", "--json"});
  EXPECT_EQ(r.status, 1);
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["format_version"], "1.0");
  EXPECT_EQ(doc["valid"], false);
  // Every diagnostic carries the same eight keys, with null for those that do not apply: a mistake
  // in the provider block has no resource, and one in a resource has no provider.
  auto diagnostic = [&](json line, json column, json resource, json provider, json attribute,
                        const std::string& message) {
    return json{{"severity", "error"},  {"message", message},    {"file", config_},
                {"line", line},         {"column", column},      {"resource", resource},
                {"provider", provider}, {"attribute", attribute}};
  };
  EXPECT_EQ(doc["diagnostics"],
            json::array({diagnostic(2, 61, nullptr, "test", "bogus", "unknown attribute \"bogus\""),
                         diagnostic(4, 11, "test_object.a", nullptr, "size",
                                    "attribute \"size\": expected integer, got string"),
                         // Not written: placed at its resource.
                         diagnostic(4, 5, "test_object.a", nullptr, "name",
                                    "missing required attribute \"name\"")}));

  std::ofstream(config_) << "{\"provider\": {\"test\": {}},\n \"resource\": [}";
  r = Host({"validate", "--json"});
  EXPECT_EQ(r.status, 1);
  const json broken = json::parse(r.out, nullptr, false);
  ASSERT_EQ(broken["diagnostics"].size(), 1u) << r.out;
  EXPECT_EQ(broken["diagnostics"][0]["line"], 2);
  EXPECT_EQ(broken["diagnostics"][0]["column"], 15);

  // No resources at all is still a valid configuration, and the document says so outright instead
  // of being empty.
  WriteConfig(json::object());
  r = Host({"validate", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["valid"], true);
}

}  // namespace
}  // namespace host
