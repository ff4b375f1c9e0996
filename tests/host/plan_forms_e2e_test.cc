// End to end through plugin-host and the framework's test-provider: the
// forms a plan and a configuration take besides the plan's text (a saved
// plan shown again, the graph, the canonical layout).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlanForms : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plan-forms-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/main.json";
    WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 1}}}}},
                 {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const json& resources) {
    json cfg = {{"provider", {{"test", {{"endpoint", "e"}, {"store_path", dir_ + "/store.json"}}}}},
                {"resource", resources}};
    std::ofstream(config_) << cfg.dump();
  }
  // plugin-host COMMAND with the plugin and the configuration, then args.
  testing_support::ProcessResult Host(const std::string& command,
                                      const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {PLUGIN_HOST_PATH,  command,    "--plugin",
                                     TEST_PROVIDER_BIN, "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Bare(argv);
  }
  testing_support::ProcessResult Bare(std::vector<std::string> argv) {
    if (argv.empty() || argv[0] != PLUGIN_HOST_PATH) argv.insert(argv.begin(), PLUGIN_HOST_PATH);
    return testing_support::Run(argv, testing_support::ChildEnvironment({}),
                                std::chrono::minutes(2));
  }

  std::string dir_, config_;
};

TEST_F(PlanForms, ASavedPlanShowsAsPlanPrintedIt) {
  ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
  // An update, a replacement and a create in one plan.
  ASSERT_EQ(Bare({"taint", "test_item.i", "--config", config_}).status, 0);
  WriteConfig({{"test_object", {{"a", {{"name", "a"}, {"size", 2}}}, {"b", {{"name", "b"}}}}},
               {"test_item", {{"i", {{"value", "${test_object.a.id}"}}}}}});
  const std::string plan = dir_ + "/p.plan";
  auto planned = Host("plan", {"--out", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  auto asJson = Host("plan", {"--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  // What the file holds counts, not the configuration as it is now.
  WriteConfig({});

  auto shown = Bare({"show", plan});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const size_t from = planned.out.find("Resource actions");
  ASSERT_NE(from, std::string::npos) << planned.out;
  EXPECT_EQ(shown.out, planned.out.substr(from, planned.out.find("\nSaved the plan") - from));
  EXPECT_THAT(shown.out, HasSubstr("~ test_object.a will be updated in place\n"
                                   "    size: 1 → 2\n"));
  EXPECT_THAT(shown.out, HasSubstr("-/+ test_item.i (tainted, must be replaced)\n"));
  auto shownJson = Bare({"show", plan, "--json"});
  ASSERT_EQ(shownJson.status, 0) << shownJson.err;
  EXPECT_EQ(json::parse(shownJson.out), json::parse(asJson.out));
  EXPECT_EQ(json::parse(shownJson.out)["format_version"], "1.1");

  std::ofstream(dir_ + "/not.plan") << "{}";
  auto wrong = Bare({"show", dir_ + "/not.plan"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("is not a plan file of this host"));
  EXPECT_EQ(Bare({"show", plan, "--state", dir_ + "/s.json"}).status, 1);
}

TEST_F(PlanForms, TheGraphHasAnEdgePerReferenceAndThePlansMarks) {
  auto graph = Bare({"graph", "--config", config_});
  ASSERT_EQ(graph.status, 0) << graph.err;
  EXPECT_EQ(graph.out,
            "digraph {\n"
            "  rankdir=\"BT\";\n"
            "  node [shape=\"box\"];\n"
            "  \"test_item.i\";\n"
            "  \"test_object.a\";\n"
            "  \"test_item.i\" -> \"test_object.a\";\n"
            "}\n");

  ASSERT_EQ(Host("apply", {"--auto-approve"}).status, 0);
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
  EXPECT_EQ(cycle.out, "");
  EXPECT_THAT(cycle.err, HasSubstr("dependency cycle: test_object.a -> test_object.b -> "
                                   "test_object.a"));
  EXPECT_EQ(cycle.err, Host("validate").err);
}

TEST_F(PlanForms, FmtRewritesAFileThroughItsLinkKeepingItsMode) {
  const std::string target = dir_ + "/real.json";
  const std::string link = dir_ + "/link.json";
  std::ofstream(target)
      << R"({"resource": {"t": {"b": {"z": 1, "a": "x"}}}, "provider": {"p": {}}})";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, link);
  const std::string laidOut =
      "{\n  \"resource\": {\n    \"t\": {\n      \"b\": {\n        \"z\": 1,\n        \"a\": "
      "\"x\"\n"
      "      }\n    }\n  },\n  \"provider\": {\n    \"p\": {}\n  }\n}\n";

  auto check = Bare({"fmt", "--check", link});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(readFile(target), laidOut);

  auto fmt = Bare({"fmt", link});
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  EXPECT_EQ(readFile(target), laidOut);
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
  EXPECT_EQ(Bare({"fmt", "--check", link}).status, 0);

  // A key given twice would lose a value: refused, the file untouched.
  std::ofstream(target) << R"({"a": 1, "a": 2})";
  auto twice = Bare({"fmt", target});
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr("key \"a\" declared twice"));
  EXPECT_EQ(readFile(target), R"({"a": 1, "a": 2})");
}

}  // namespace
}  // namespace host
