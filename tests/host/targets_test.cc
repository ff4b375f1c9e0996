/*
 * Checks how a list of target addresses narrows a plan or a destroy, and what a saved plan's JSON
 * reveals. Each target test parses a small configuration, builds the state by hand as a map keyed
 * by address, and passes both to SelectTargets. The result says which configured resources take
 * part and which state entries may be destroyed, or it is an error that helps to correct the
 * address. The last test stands apart and compares PlanJson with PlanDigest.
 */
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
  // Keys each entry by its own address, such as "t.a", which is the form that targets and
  // dependencies use.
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
  // Planning t.b also takes a, which b reads, but not c, which reads b. Destroying t.b goes the
  // other way and takes o, which depends on b, but leaves a. An empty target list restricts
  // nothing, so every state entry passes.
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
    std::set<std::string> destroyed;
    for (const auto& [addr, r] : state) {
      // Asked for each address, since a run without targets must allow them all.
      if (sel.MayDestroy(addr)) destroyed.insert(addr);
    }
    EXPECT_EQ(destroyed, c.destroyed) << testing::PrintToString(c.targets);
  }
  // Unknown targets; c is configured but not in the state.
  EXPECT_FALSE(SelectTargets({"t.zz"}, cfg, state, false).ok());
  EXPECT_FALSE(SelectTargets({"t.c"}, cfg, state, true).ok());
}

// TYPE.NAME of a for_each stands for its instances, configured or left in
// the state.
TEST(TargetsTest, AForEachsNameTakesEveryInstance) {
  // The for_each expands to one entry per key, so sel.config has three flags for two resource
  // blocks. The state holds only m["w"], a key the configuration lacks, so t.m selects it for
  // destruction.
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
  // The name must match in full: t.mm begins like t.m but is refused.
  EXPECT_FALSE(SelectTargets({"t.mm"}, cfg, state, false).ok());
}

// A target without a dot also gets the TYPE.NAME form explained, and its bare name is enough to
// find net.acme_app. When nothing is near, as for zzz, an existing address serves as the example.
// A destroy looks at the state alone, so net.lab fails although it is configured.
TEST(TargetsTest, AnUnknownTargetIsToldTheNearestAddressAndTheForm) {
  ASSERT_OK_AND_ASSIGN(auto cfg, ParseConfig(R"({"provider": {"p": {}}, "resource": {
      "net": {"acme_app": {"v": "x"}, "lab": {"v": "y"}}}})"));
  std::map<std::string, StateResource> state;
  StateResource gone;
  gone.type = "view";
  gone.name = "old";
  state[gone.address()] = gone;
  const struct {
    std::string target;
    bool destroying;
    std::string error;
  } cases[] = {
      {"net.acme_ap", false,
       "--target net.acme_ap: the configuration and the state hold no such resource; did you "
       "mean net.acme_app?"},
      {"acme_app", false,
       "--target acme_app: the configuration and the state hold no such resource; an address is "
       "TYPE.NAME: did you mean net.acme_app?"},
      {"vew.old", false,
       "--target vew.old: the configuration and the state hold no such resource; did you mean "
       "view.old?"},
      {"zzz", false,
       "--target zzz: the configuration and the state hold no such resource; an address is "
       "TYPE.NAME, such as net.acme_app"},
      // A destroy names only what the state holds.
      {"net.lab", true, "--target net.lab: the state holds no such resource"},
      {"old", true,
       "--target old: the state holds no such resource; an address is TYPE.NAME: did you mean "
       "view.old?"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<TargetSelection> sel = SelectTargets({c.target}, cfg, state, c.destroying);
    ASSERT_FALSE(sel.ok()) << c.target;
    EXPECT_EQ(sel.status().message(), c.error);
  }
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
  // Both plans print alike, "one" or "two" being left out, so only the digest can tell that the
  // secret changed.
  EXPECT_EQ(PlanJson({other}), shown);
  EXPECT_NE(PlanDigest({other}), PlanDigest({c}));
}

}  // namespace
}  // namespace host
