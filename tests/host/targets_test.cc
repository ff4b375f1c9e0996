#include "host/plan/targets.h"

#include <gtest/gtest.h>

#include "host/plan/plan_file.h"
#include "host/plan/plan_json.h"
#include "support/status_macros.h"

namespace host {
namespace {

// a <- b <- c in the configuration, d independent; the state holds a, b and
// the orphan o, which was applied after b.
TEST(TargetsTest, PlanTakesDependenciesDestroyTakesDependents) {
  ASSERT_OK_AND_ASSIGN(auto cfg, ParseConfig(R"({"provider": {"p": {}}, "resource": {"t": {
      "a": {"v": "x"}, "b": {"v": "${t.a.v}"}, "c": {"v": "${t.b.v}"}, "d": {"v": "y"}}}})"));
  std::map<std::string, StateResource> state;
  auto put = [&](const std::string& name, std::vector<std::string> deps) {
    StateResource r;
    r.type = "t";
    r.name = name;
    r.id = name;
    r.dependencies = std::move(deps);
    state[r.address()] = r;
  };
  put("a", {});
  put("b", {"t.a"});
  put("o", {"t.b"});
  struct Case {
    std::vector<std::string> targets;
    bool destroying;
    std::vector<char> config;  // a, b, c, d
    std::set<std::string> destroyed;
  };
  const std::set<std::string> all{"t.a", "t.b", "t.o"};
  for (const Case& c : std::vector<Case>{
           {{}, false, {1, 1, 1, 1}, all},
           {{"t.b"}, false, {1, 1, 0, 0}, {}},
           {{"t.c", "t.d"}, false, {1, 1, 1, 1}, {}},
           {{"t.o"}, false, {0, 0, 0, 0}, {"t.o"}},
           {{"t.a"}, true, {0, 0, 0, 0}, all},
           {{"t.b"}, true, {0, 0, 0, 0}, {"t.b", "t.o"}},
       }) {
    ASSERT_OK_AND_ASSIGN(auto sel, SelectTargets(c.targets, cfg, state, c.destroying));
    EXPECT_EQ(sel.config, c.config) << testing::PrintToString(c.targets);
    EXPECT_EQ(sel.destroyed, c.destroyed) << testing::PrintToString(c.targets);
  }
  // Unknown targets; c is configured but not in the state.
  EXPECT_FALSE(SelectTargets({"t.zz"}, cfg, state, false).ok());
  EXPECT_FALSE(SelectTargets({"t.c"}, cfg, state, true).ok());
}

// TYPE.NAME of a for_each stands for its instances, configured or left in
// the state.
TEST(TargetsTest, AForEachsNameTakesEveryInstance) {
  ASSERT_OK_AND_ASSIGN(auto cfg, ParseConfig(R"({"provider": {"p": {}}, "resource": {"t": {
      "m": {"for_each": {"x": "1", "y": "2"}, "v": "${each.value}"}, "n": {"v": "z"}}}})"));
  std::map<std::string, StateResource> state;
  StateResource gone;
  gone.type = "t";
  gone.name = "m[\"w\"]";
  gone.id = "w";
  state[gone.address()] = gone;
  ASSERT_OK_AND_ASSIGN(auto sel, SelectTargets({"t.m"}, cfg, state, false));
  EXPECT_EQ(sel.config, (std::vector<char>{1, 1, 0}));  // m["x"], m["y"], n
  EXPECT_EQ(sel.destroyed, std::set<std::string>{"t.m[\"w\"]"});
  EXPECT_FALSE(SelectTargets({"t.mm"}, cfg, state, false).ok());
}

TEST(PlanJsonTest, SensitiveValuesStayOutButChangeTheDigest) {
  PlannedChange c;
  c.address = "t.a";
  c.after = {{"name", "a"}, {"secret", "one"}};
  c.sensitive = {"secret"};
  const Json shown = PlanJson({c});
  EXPECT_EQ(shown["resource_changes"][0]["after"], Json({{"name", "a"}}));
  EXPECT_EQ(shown["resource_changes"][0]["sensitive"], Json({"secret"}));
  PlannedChange other = c;
  other.after["secret"] = "two";
  EXPECT_EQ(PlanJson({other}), shown);
  EXPECT_NE(PlanDigest({other}), PlanDigest({c}));
}

}  // namespace
}  // namespace host
