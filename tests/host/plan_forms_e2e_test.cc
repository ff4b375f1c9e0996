// End to end through plugin-host and the framework's test-provider: the
// forms a plan and a configuration take besides the plan's text (a saved
// plan shown again, the graph, the canonical layout).
#include <sys/stat.h>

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

#include "support/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The bytes come through stream buffer iterators, which skip no whitespace, so layouts can be
// compared exactly. A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets a temporary directory of its own, holding the configuration, the plugin's store
// and whatever files the test adds, so no state passes from one test to the next. Host and Bare
// both run the real binary as a child process and hand back its status and output.
class PlanForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/plan-forms-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    // The item refers to the object's id: one dependency, which the graph test expects as its one
    // edge.
    WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 1}}}}},
                 {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole configuration: a resource left out of the argument has left the
  // configuration, and an empty object leaves none. The store path stays the same, so what an
  // earlier apply made is still there for the next command.
  void WriteConfig(const json& resources) {
    json cfg = {{"provider", {{"test", {{"endpoint", "e"}, {"store_path", dir_ + "/store.json"}}}}},
                {"resource", resources}};
    // The unnamed stream is closed at the end of this statement, so the text is on disk before a
    // child process reads it.
    std::ofstream(config_) << cfg.dump();
  }
  // plugin-host COMMAND with the plugin and the configuration, then args.
  testing_support::ProcessResult Host(const std::string& command,
                                      const std::vector<std::string>& args = {}) {
    // The program's path comes first here, so Bare finds it and adds nothing. Host("plan",
    // {"--json"}) thus runs plan --plugin P --config C --json.
    std::vector<std::string> argv = {PLUGIN_HOST_PATH,  command,    "--plugin",
                                     TEST_PROVIDER_BIN, "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Bare(argv);
  }
  // For commands that are to run without the plugin or the configuration. The vector is taken by
  // value because the path may have to be put in front.
  testing_support::ProcessResult Bare(std::vector<std::string> argv) {
    // The test for empty comes first, since argv[0] may not be read from an empty vector.
    if (argv.empty() || argv[0] != PLUGIN_HOST_PATH) argv.insert(argv.begin(), PLUGIN_HOST_PATH);
    return testing_support::Run(argv, testing_support::ChildEnvironment({}),
                                std::chrono::minutes(2));
  }

  std::string dir_, config_;
};

TEST_F(PlanForms, ASavedPlanShowsAsPlanPrintedIt) {
  // The update and the replacement below need resources that exist already; without this apply the
  // plan would hold creates alone.
  ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
  // An update, a replacement and a create in one plan.
  ASSERT_EQ(Bare({"taint", "test_item.i", "--config", config_}).status, 0);
  // Size 1 → 2 gives the update and the new b the create. The item's entry is as before: its
  // replacement comes from the taint alone.
  WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 2}}}, {"b", {{"name", "b"}}}}},
               {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}});
  const std::string plan = dir_ + "/p.plan";
  auto planned = Host("plan", {"--out", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // A second plan over the same configuration and state, to compare the saved one with. It has to
  // run before the configuration is emptied below.
  auto asJson = Host("plan", {"--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  // What the file holds counts, not the configuration as it is now.
  WriteConfig(json::object());

  // Neither --plugin nor --config is passed: the plan file is all that show is given.
  auto shown = Bare({"show", plan});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // plan prints more than the plan itself, so the comparison takes the part from this heading up
  // to the line break before "Saved the plan". Were that last line absent, the length would run
  // past the end and substr would take all the rest.
  const size_t from = planned.out.find("Resource actions");
  ASSERT_NE(from, std::string::npos) << planned.out;
  EXPECT_EQ(shown.out, planned.out.substr(from, planned.out.find("\nSaved the plan") - from));
  EXPECT_THAT(shown.out, HasSubstr("~ test_object.a will be updated in place\n"
                                   "    size: 1 → 2\n"));
  EXPECT_THAT(shown.out, HasSubstr("-/+ test_item.i (tainted, must be replaced)\n"));
  auto shownJson = Bare({"show", plan, "--json"});
  ASSERT_EQ(shownJson.status, 0) << shownJson.err;
  // Compared as parsed values, so spacing and the order of keys do not matter.
  EXPECT_EQ(json::parse(shownJson.out), json::parse(asJson.out));
  EXPECT_EQ(json::parse(shownJson.out)["format_version"], "1.1");

  // Valid JSON, yet no plan: it has to be refused by name, not shown as a plan without changes.
  std::ofstream(dir_ + "/not.plan") << "{}";
  auto wrong = Bare({"show", dir_ + "/not.plan"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("is not a plan file of this host"));
  // A plan file and --state name two different things to show; giving both is an error.
  EXPECT_EQ(Bare({"show", plan, "--state", dir_ + "/s.json"}).status, 1);
}

TEST_F(PlanForms, TheGraphHasAnEdgePerReferenceAndThePlansMarks) {
  // Without --plan the graph is drawn with no plugin named on the command line.
  auto graph = Bare({"graph", "--config", config_});
  ASSERT_EQ(graph.status, 0) << graph.err;
  // The whole text is compared, so the order of nodes and edges counts too. An edge runs from the
  // resource that refers to the one referred to, and rankdir BT makes Graphviz draw the latter
  // above.
  EXPECT_EQ(graph.out,
            "digraph {\n"
            "  rankdir=\"BT\";\n"
            "  node [shape=\"box\"];\n"
            "  \"test_item.i\";\n"
            "  \"test_object.a\";\n"
            "  \"test_item.i\" -> \"test_object.a\";\n"
            "}\n");

  ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
  // Against the state just applied this gives one mark of each kind: a is updated, b is created
  // and the item, no longer configured, is destroyed.
  WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 2}}}, {"b", {{"name", "b"}}}}}});
  auto marked = Host("graph", {"--plan"});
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
  EXPECT_THAT(marked.out, HasSubstr("\"test_item.i\" -> \"test_object.a\";\n"));
  EXPECT_THAT(marked.err, HasSubstr("Refreshing state"));

  // A cycle is named with its members, as validate names it.
  WriteConfig(
      {{"test_object",
        {{"a", {{"name", "${test_object.b.name}"}}}, {"b", {{"name", "${test_object.a.name}"}}}}}});
  auto cycle = Bare({"graph", "--config", config_});
  EXPECT_EQ(cycle.status, 1);
  // A failed graph leaves standard output empty, so a program reading it gets no partial document.
  EXPECT_EQ(cycle.out, "");
  EXPECT_THAT(cycle.err, HasSubstr("dependency cycle: test_object.a -> test_object.b -> "
                                   "test_object.a"));
  // Comparing the whole of standard error keeps the two commands to the same message.
  EXPECT_EQ(cycle.err, Host("validate").err);
}

TEST_F(PlanForms, FmtRewritesAFileThroughItsLinkKeepingItsMode) {
  const std::string target = dir_ + "/real.json";
  const std::string link = dir_ + "/link.json";
  // The keys are out of alphabetical order on purpose (resource before provider, z before a): the
  // expected layout keeps them so, and a formatter that sorted them would fail here.
  std::ofstream(target)
      << R"({"resource": {"t": {"b": {"z": 1, "a": "x"}}}, "provider": {"p": {}}})";
  // A mode that new files do not commonly get, so a rewrite that dropped the old mode would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // With main.json from SetUp the directory now has three entries, the number counted again after
  // the rewrite.
  fs::create_symlink(target, link);
  const std::string laidOut =
      "{\n  \"resource\": {\n    \"t\": {\n      \"b\": {\n        \"z\": 1,\n        \"a\": "
      "\"x\"\n"
      "      }\n    }\n  },\n  \"provider\": {\n    \"p\": {}\n  }\n}\n";

  // --check answers through its status, 1 for a file that is not laid out, and leaves the file as
  // it was.
  auto check = Bare({"fmt", "--check", link});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(readFile(target), laidOut);

  auto fmt = Bare({"fmt", link});
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  EXPECT_EQ(readFile(target), laidOut);
  // Renaming a new file over the link would have turned it into a regular file and left the target
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also carries the file type; the mask keeps the permission bits and the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
  // The formatter's own output passes its check, so a second run would have nothing to do.
  EXPECT_EQ(Bare({"fmt", "--check", link}).status, 0);

  // A key given twice would lose a value: refused, the file untouched.
  std::ofstream(target) << R"({"a": 1, "a": 2})";
  auto twice = Bare({"fmt", target});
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
    // With exceptions turned off a bad line becomes a discarded value, which is no object, so the
    // next check can report the line itself. An empty line fails in the same way.
    json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object() && e.contains("type")) << line;
    list.push_back(std::move(e));
  }
  return list;
}

// The events of a type without their timing and ids, in order of address
// (independent operations run at once).
std::vector<json> ofType(const std::vector<json>& list, const std::string& type) {
  std::vector<json> out;
  // A copy, because the fields that vary are cut from it while the caller's list stays whole for
  // the next type.
  for (json e : list) {
    if (e["type"] != type) continue;
    e.erase("elapsed_seconds");
    // What follows the first dash differs between runs: "test_object-17" would become
    // "test_object". An id without a dash is kept whole, as find then gives npos.
    if (e.contains("id"))
      e["id"] = e["id"].get<std::string>().substr(0, e["id"].get<std::string>().find('-'));
    out.push_back(std::move(e));
  }
  // An event without an address counts as "" and sorts first. Events with equal addresses keep the
  // order in which they were printed.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a.value("address", "") < b.value("address", "");
  });
  return out;
}

TEST_F(PlanForms, ApplyAndDestroyPrintOneJsonObjectPerEvent) {
  // One create succeeds, one is made to fail by fail_on, and the child refers to the failing one,
  // so it cannot be attempted.
  WriteConfig({{"test_object",
                {{"ok", {{"name", "ok"}}},
                 {"broken", {{"name", "q"}, {"fail_on", "create"}}},
                 {"child", {{"name", "${test_object.broken.serial}"}}}}}});
  auto failed = Host("apply", {"--json", "--auto-approve"});
  EXPECT_EQ(failed.status, 1);
  const std::vector<json> list = events(failed.out);
  ASSERT_FALSE(list.empty()) << failed.out;
  EXPECT_EQ(list.front()["type"], "plan");
  EXPECT_EQ(list.front()["plan"]["summary"]["add"], 3);
  // The plan counted three creates but two start: the child gets no start event, only a share in
  // the message about operations not attempted.
  EXPECT_EQ(ofType(list, "start"),
            (std::vector<json>{
                {{"type", "start"}, {"address", "test_object.broken"}, {"action", "create"}},
                {{"type", "start"}, {"address", "test_object.ok"}, {"action", "create"}}}));
  EXPECT_EQ(ofType(list, "complete"), (std::vector<json>{{{"type", "complete"},
                                                          {"address", "test_object.ok"},
                                                          {"action", "create"},
                                                          {"id", "test_object"}}}));
  // The message about the child has no address and so sorts before the one for test_object.broken.
  EXPECT_EQ(
      ofType(list, "error"),
      (std::vector<json>{
          {{"type", "error"}, {"message", "1 operation not attempted because a dependency failed"}},
          {{"type", "error"},
           {"address", "test_object.broken"},
           {"message", "injected create failure"}}}));
  EXPECT_TRUE(ofType(list, "summary").empty());
  // Under --json the failures are events on standard output and are not repeated as error text.
  EXPECT_EQ(failed.err.find("Error:"), std::string::npos) << failed.err;

  // The configuration still names three resources, but the failed run created one, so one is
  // destroyed.
  auto destroyed = Host("destroy", {"--json", "--auto-approve"});
  EXPECT_EQ(destroyed.status, 0) << destroyed.err;
  EXPECT_EQ(ofType(events(destroyed.out), "summary"), (std::vector<json>{{{"type", "summary"},
                                                                          {"operation", "destroy"},
                                                                          {"add", 0},
                                                                          {"change", 0},
                                                                          {"destroy", 1}}}));

  // Standard output is for programs: no question is asked on it.
  auto asked = Host("apply", {"--json"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("--json needs --auto-approve"));
  EXPECT_EQ(asked.out, "");
}

TEST_F(PlanForms, ValidateJsonPlacesEachMistake) {
  // Written by hand and not through WriteConfig, whose dump is a single line: the positions
  // expected below depend on this exact layout.
  std::ofstream(config_) << "{\n"
                            "  \"provider\": {\"test\": {\"endpoint\": \"e\", \"store_path\": \"s\", \"bogus\": 1}},\n"
                            "  \"resource\": {\"test_object\": {\n"
                            "    \"a\": {\"size\": \"big\"}\n"
                            "  }}\n"
                            "}\n";
  auto r = Host("validate", {"--json"});
  EXPECT_EQ(r.status, 1);
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["format_version"], "1.0");
  EXPECT_EQ(doc["valid"], false);
  // Every diagnostic has all eight keys, with null where one does not apply. The parameters are
  // json so that a call can pass either a text or nullptr.
  auto diagnostic = [&](json line, json column, json resource, json provider, json attribute,
                        const std::string& message) {
    return json{{"severity", "error"},  {"message", message},    {"file", config_},
                {"line", line},         {"column", column},      {"resource", resource},
                {"provider", provider}, {"attribute", attribute}};
  };
  // Lines and columns count from 1 and point at the opening quote of a key: column 61 is "bogus"
  // and column 11 is "size". The missing name has no key, so it gets column 5, where "a" starts.
  // The order of the array counts too.
  EXPECT_EQ(doc["diagnostics"],
            json::array({diagnostic(2, 61, nullptr, "test", "bogus", "unknown attribute \"bogus\""),
                         diagnostic(4, 11, "test_object.a", nullptr, "size",
                                    "attribute \"size\": expected integer, got string"),
                         // Not written: placed at its resource.
                         diagnostic(4, 5, "test_object.a", nullptr, "name",
                                    "missing required attribute \"name\"")}));

  // A syntax error gives a single diagnostic, placed at the character that cannot stand there: the
  // closing brace, column 15 of the second line.
  std::ofstream(config_) << "{\"provider\": {\"test\": {}},\n \"resource\": [}";
  r = Host("validate", {"--json"});
  EXPECT_EQ(r.status, 1);
  const json broken = json::parse(r.out, nullptr, false);
  ASSERT_EQ(broken["diagnostics"].size(), 1u) << r.out;
  EXPECT_EQ(broken["diagnostics"][0]["line"], 2);
  EXPECT_EQ(broken["diagnostics"][0]["column"], 15);

  WriteConfig(json::object());
  r = Host("validate", {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["valid"], true);
}

}  // namespace
}  // namespace host
