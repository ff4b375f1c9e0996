// The planner and the applier in-process, against the fake provider of
// fake_provider.h: what a configuration plans to, and that apply does
// exactly what the plan says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "host/apply/applier.h"
#include "host/fake_provider.h"
#include "host/plan/plan_json.h"
#include "host/plan/plan_print.h"
#include "host/plan/planner.h"
#include "host/plan/validate.h"
#include "host/state/state_store.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class PlanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plan_apply_XXXXXX";
    dir_ = mkdtemp(tmpl);
    session_ =
        std::make_unique<Session>(*provider_.stub, 5, std::chrono::seconds(60), stop_, report_);
    ASSERT_TRUE(session_->LoadSchema());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The plan of `resources` (the configuration's "resource" member)
  // against the state, refreshed first.
  std::optional<Plan> PlanFor(const std::string& resources, bool destroying = false,
                              std::set<std::string> replace = {}) {
    absl::StatusOr<Config> cfg =
        ParseConfig(R"({"provider": {"fake": {}}, "resource": )" + resources + "}");
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    cfg_ = *std::move(cfg);
    Planner planner(
        *session_, cfg_, report_, progress_, [this](const std::string& l) { p_.Out(l); },
        PlannerOptions{4, true, destroying, {}, std::move(replace)});
    if (!planner.CheckSchemas(state_) || !planner.Refresh(&state_, nullptr)) return std::nullopt;
    return planner.MakePlan(state_);
  }
  // Applies plan to the state, which is written to disk and read back.
  bool Apply(const Plan& plan) {
    State initial = LoadState(dir_ + "/s.json").value_or(State{});
    initial.resources = state_;
    bool ok;
    {
      StateStore store(dir_ + "/s.json", std::move(initial));
      ok = Applier(*session_, cfg_, store, report_, p_, progress_, 4).Apply(plan);
      EXPECT_TRUE(store.Flush().ok());
    }
    state_ = LoadState(dir_ + "/s.json")->resources;
    return ok;
  }
  // A whole apply or destroy: refresh (recorded in the store), plan, apply,
  // the report's lines.
  bool ApplyRun(const std::string& resources, bool destroying, bool refresh = true) {
    absl::StatusOr<Config> cfg =
        ParseConfig(R"({"provider": {"fake": {}}, "resource": )" + resources + "}");
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    cfg_ = *std::move(cfg);
    State initial = LoadState(dir_ + "/s.json").value_or(State{});
    initial.resources = state_;
    bool ok;
    {
      StateStore store(dir_ + "/s.json", std::move(initial));
      report_.SetStore(&store);
      Planner planner(
          *session_, cfg_, report_, progress_, [this](const std::string& l) { p_.Out(l); },
          PlannerOptions{4, refresh, destroying, {}, {}});
      std::optional<Plan> plan;
      ok = planner.Refresh(&state_, &store) && (plan = planner.MakePlan(state_)) &&
           Applier(*session_, cfg_, store, report_, p_, progress_, 4).Apply(*plan);
      report_.PrintNotDone();
      EXPECT_TRUE(store.Flush().ok());
      if (ok) report_.PrintSummary(destroying);
      report_.SetStore(nullptr);
    }
    state_ = LoadState(dir_ + "/s.json")->resources;
    return ok;
  }
  std::string Text(const Plan& plan) { return FormatPlan(plan.Shown()); }

  testing_fake::InProcessProvider provider_;
  std::ostringstream out_, err_;
  Printer p_{out_, err_};
  StopRequest stop_;
  RunReport report_{p_, stop_};
  Progress progress_{[this](const std::string& l) { p_.Out(l); }};
  std::unique_ptr<Session> session_;
  std::string dir_;
  Config cfg_;
  std::map<std::string, StateResource> state_;
};

TEST_F(PlanApply, CreatesThenSeesNoChangesThenUpdates) {
  const std::string cfg = R"({"box": {"a": {"name": "a", "size": 1}},
                              "item": {"i": {"box_id": "${box.a.id}"}}})";
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 2 to add, 0 to change, 0 to destroy."));
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  EXPECT_EQ(state_.at("item.i").attributes["box_id"], "box-1");

  plan = PlanFor(cfg);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->HasChanges());
  EXPECT_EQ(Text(*plan), "No changes.");

  plan = PlanFor(R"({"box": {"a": {"name": "a", "size": 2}},
                     "item": {"i": {"box_id": "${box.a.id}"}}})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(Text(*plan), "~ box.a\n    size: 1 → 2\n\nPlan: 0 to add, 1 to change, 0 to destroy.");
  ASSERT_TRUE(Apply(*plan));
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "create item", "update box-1"));
  EXPECT_EQ(state_.at("box.a").attributes["size"], 2);
}

TEST_F(PlanApply, ApplyDoesExactlyThePlanItIsGiven) {
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}}})");
  ASSERT_TRUE(plan);
  // Whatever the configuration says, only what the plan holds is done.
  plan->configured[1].action = PlannedChange::ReadOnly;
  ASSERT_TRUE(Apply(*plan));
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box"));
  EXPECT_EQ(state_.count("box.a"), 1u);
  EXPECT_EQ(state_.count("box.b"), 0u);
}

TEST_F(PlanApply, AChangeTheUpdateCannotMakeIsAReplacement) {
  ASSERT_TRUE(Apply(*PlanFor(R"({"box": {"a": {"name": "a", "zone": "z1", "size": 1}}})")));
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a", "zone": "z2", "size": 1}}})");
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_EQ(Text(*plan),
            "-/+ box.a (must be replaced)\n"
            "    name: \"a\"\n"
            "    serial: (known after apply)\n"
            "    size: 1\n"
            "    zone: \"z1\" → \"z2\"  # forces replacement\n"
            "\n"
            "Plan: 1 to add, 0 to change, 1 to destroy.");
  const Json change = PlanJson(plan->Shown())["resource_changes"][0];
  EXPECT_EQ(change["action"], "replace");
  EXPECT_EQ(change["reason"], "requires_replace");
  EXPECT_EQ(change["forces_replacement"], Json::array({"zone"}));

  ASSERT_TRUE(Apply(*plan)) << err_.str();
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "delete box-1", "create box"));
  EXPECT_EQ(state_.at("box.a").id, "box-2");
  EXPECT_EQ(state_.at("box.a").attributes["zone"], "z2");
  EXPECT_FALSE(PlanFor(R"({"box": {"a": {"name": "a", "zone": "z2", "size": 1}}})")->HasChanges());
}

TEST_F(PlanApply, WhatCannotBeReplacedIsRefusedAtPlan) {
  ASSERT_TRUE(Apply(*PlanFor(R"({"view": {"v": {"name": "v1"}}})")));
  state_.at("view.v").tainted = true;
  EXPECT_FALSE(PlanFor(R"({"view": {"v": {"name": "v1"}}})"));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: view.v: the plan needs to replace it, which cannot be done: a "
                        "deleted view stays on the appliance\n"));
}

TEST_F(PlanApply, ReplaceAsksForAReplacementWithoutMarkingTheState) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}},
                              "item": {"i": {"box_id": "${box.a.id}", "value": "x"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  std::optional<Plan> plan = PlanFor(cfg, false, {"box.a"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->configured[0].action, PlannedChange::Replace);
  EXPECT_EQ(plan->configured[0].replaceReason, kReplaceRequested);
  // What refers to it goes with it, as with a taint.
  EXPECT_EQ(plan->configured[1].replaceReason, kReplaceDependency);
  EXPECT_THAT(Text(*plan), HasSubstr("-/+ box.a (replacement requested with --replace)\n"));
  EXPECT_FALSE(state_.at("box.a").tainted);

  // Neither in the state nor configured: refused, nothing planned.
  EXPECT_FALSE(PlanFor(cfg, false, {"box.b"}));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: --replace box.b: the configuration holds no such resource\n"));
}

TEST_F(PlanApply, UnknownNamesSuggestTheNearestKnownOne) {
  EXPECT_FALSE(PlanFor(R"({"boxx": {"a": {"name": "a"}},
                           "item": {"i": {"box_id": "${box.b.serail}"}},
                           "box": {"b": {"name": "b"}}})"));
  EXPECT_THAT(err_.str(), HasSubstr("Error: boxx.a: unknown resource type \"boxx\"; did you mean "
                                    "box?\n"));
  EXPECT_THAT(err_.str(), HasSubstr("refers to unknown attribute box.b.serail; did you mean "
                                    "serial?\n"));
}

TEST_F(PlanApply, ValidateChecksWithoutConfiguringAndNamesEveryMistake) {
  absl::StatusOr<Config> cfg = ParseConfig(R"({"provider": {"fake": {}}, "resource": {
      "box": {"a": {"nmae": "a"}, "ok": {"name": "n"}},
      "item": {"i": {"box_id": "${box.ok.id}", "count": "many"}}}})");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_FALSE(ValidateConfig(*session_, *cfg, report_));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: box.a: unknown attribute \"nmae\"; did you mean name?\n"));
  EXPECT_THAT(err_.str(), HasSubstr("Error: box.a: missing required attribute \"name\"\n"));
  // Beside a reference, whose value is known only after apply.
  EXPECT_THAT(err_.str(), HasSubstr("Error: item.i: attribute \"count\": expected integer, got "
                                    "string\n"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("box.ok")));
}

// A literal that names an object the configuration manages hides the
// dependency from every plan: refused where the schema asks for a
// reference, and only where the scope agrees.
TEST_F(PlanApply, ALiteralNamingAManagedObjectIsRefusedForItsReference) {
  struct Case {
    std::string item;
    bool refused;
  };
  const Case cases[] = {
      {R"({"value": "a"})", true},
      {R"({"value": "a", "zone": "z1"})", false},  // another zone: another object
      {R"({"value": "${box.a.name}"})", false},
      {R"({"value": "b"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    err_.str("");
    absl::StatusOr<Config> cfg = ParseConfig(
        R"({"provider": {"fake": {}}, "resource": {"box": {"a": {"name": "a"}}, "item": {"i": )" +
        c.item + "}}}");
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    EXPECT_EQ(CheckConfigStatically(*session_, *cfg, report_), !c.refused);
    EXPECT_EQ(err_.str(), c.refused ? "Error: item.i: attribute \"value\": \"a\" is the name of "
                                      "box.a, which this configuration manages: write "
                                      "\"${box.a.name}\" instead, so that replacing or destroying "
                                      "box.a takes this resource along\n"
                                    : "");
  }
}

TEST_F(PlanApply, WhatDependsOnAReplacedObjectIsReplacedWithIt) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}},
                              "item": {"i": {"box_id": "${box.a.id}", "value": "x"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  state_.at("box.a").tainted = true;
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(Text(*plan),
              HasSubstr("-/+ item.i (must be replaced: replaced because box.a is replaced)\n"
                        "    box_id: (known after apply)\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 2 to add, 0 to change, 2 to destroy."));
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // The item goes first, then its box; both come back, the item in the new box.
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "create item", "delete item-2",
                                                "delete box-1", "create box", "create item"));
  std::set<std::string> named;
  for (const auto& [addr, r] : state_) named.insert(r.id);
  EXPECT_EQ(named, provider_.fake.Ids());
  EXPECT_EQ(state_.at("item.i").attributes["box_id"], state_.at("box.a").id);
}

TEST_F(PlanApply, ATargetedReplacementTakesWhatRefersToIt) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}},
                              "item": {"i": {"box_id": "${box.a.id}"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  state_.at("box.a").tainted = true;
  absl::StatusOr<Config> parsed =
      ParseConfig(R"({"provider": {"fake": {}}, "resource": )" + cfg + "}");
  ASSERT_TRUE(parsed.ok());
  cfg_ = *std::move(parsed);
  Planner planner(
      *session_, cfg_, report_, progress_, [](const std::string&) {},
      PlannerOptions{4, false, false, {"box.a"}, {}});
  EXPECT_FALSE(planner.MakePlan(state_));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: item.i: it would go with box.a, which is replaced; target it too"));
}

TEST_F(PlanApply, AnObjectGoneFromTheApplianceLeavesTheStateAndIsPlannedAgain) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  const std::string id = state_.at("box.a").id;
  provider_.fake.Forget(id);
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(err_.str(), HasSubstr("Warning: box.a: GetObject: " + id +
                                    " not found (404); the object is gone, so it leaves the state "
                                    "and is planned anew\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("+ box.a\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_EQ(state_.count("box.a"), 0u);
}

TEST_F(PlanApply, OnlyWhatIsNotKnownYetIsKnownAfterApply) {
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a"}},
                                         "item": {"i": {"box_id": "${box.a.id}"}}})");
  ASSERT_TRUE(plan) << err_.str();
  // Unset optional attributes are not shown; a default is known; a value
  // taken from the plugin's environment and the box's id are not.
  EXPECT_EQ(Text(*plan),
            "+ box.a\n"
            "    name: \"a\"\n"
            "    serial: (known after apply)\n"
            "+ item.i\n"
            "    box_id: (known after apply)\n"
            "    color: \"red\"\n"
            "    owner: (known after apply)\n"
            "\n"
            "Plan: 2 to add, 0 to change, 0 to destroy.");
  EXPECT_EQ(plan->configured[1].unknownBecause.at("box_id"), "box.a.id");
}

TEST_F(PlanApply, AValueCopiedFromASensitiveOneIsHiddenToo) {
  const std::string cfg = R"({"box": {"a": {"name": "a", "secret": "Hunter-2"}},
                              "item": {"i": {"value": "${box.a.secret}"},
                                       "j": {"value": "via ${item.i.value}"}}})";
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  plan = PlanFor(R"({"box": {"a": {"name": "a", "secret": "Hunter-3"}},
                     "item": {"i": {"value": "${box.a.secret}"},
                              "j": {"value": "via ${item.i.value}"}}})");
  ASSERT_TRUE(plan) << err_.str();
  const std::string text = Text(*plan) + PlanJson(plan->Shown()).dump();
  EXPECT_THAT(text, HasSubstr("~ item.j\n    value: (sensitive) → (sensitive)\n"));
  EXPECT_THAT(text + out_.str(), Not(HasSubstr("Hunter")));
  EXPECT_THAT(state_.at("item.i").sensitive, ElementsAre("value"));
  EXPECT_THAT(state_.at("item.j").sensitive, ElementsAre("value"));
  State st;
  st.resources = state_;
  EXPECT_THAT(StateJson(st).dump(), Not(HasSubstr("Hunter")));
}

// An output that, at each "complete" line, reads the state from disk: the
// change it reports must be there already.
class DiskCheckingOutput : public std::streambuf {
 public:
  explicit DiskCheckingOutput(std::string statePath) : path_(std::move(statePath)) {}
  std::vector<std::string> problems;
  int checked = 0;

 protected:
  int overflow(int c) override {
    if (c == '\n') {
      check(line_);
      line_.clear();
    } else if (c != EOF) {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  void check(const std::string& line) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.find(" complete after ") == std::string::npos) return;
    ++checked;
    const std::string addr = line.substr(0, colon);
    absl::StatusOr<State> st = LoadState(path_);
    const bool recorded = st.ok() && st->resources.count(addr);
    if (recorded != (line.find("Destruction") == std::string::npos)) problems.push_back(line);
  }
  const std::string path_;
  std::string line_;
};

TEST_F(PlanApply, NoCompleteLineComesBeforeTheStateOnDiskHoldsIt) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}, "c": {"name": "c"}},
                              "item": {"i": {"box_id": "${box.a.id}"}, "j": {"box_id": "${box.b.id}"}}})";
  DiskCheckingOutput checking(dir_ + "/s.json");
  std::ostream out(&checking);
  Printer p(out, err_);
  for (bool destroying : {false, true}) {
    std::optional<Plan> plan = PlanFor(cfg, destroying);
    ASSERT_TRUE(plan) << err_.str();
    // The store continues the state on disk (its serial and change numbers).
    State initial = LoadState(dir_ + "/s.json").value_or(State{});
    initial.resources = state_;
    StateStore store(dir_ + "/s.json", std::move(initial));
    ASSERT_TRUE(Applier(*session_, cfg_, store, report_, p, progress_, 2).Apply(*plan))
        << err_.str();
    ASSERT_TRUE(store.Flush().ok());
    state_ = LoadState(dir_ + "/s.json")->resources;
  }
  EXPECT_EQ(checking.checked, 10);
  EXPECT_THAT(checking.problems, ::testing::IsEmpty());
}

TEST_F(PlanApply, OnlyPlannedOperationsCountAsNotAttempted) {
  auto cfg = [](const std::string& name) {
    return R"({"box": {"a": {"name": ")" + name + R"("}},
               "item": {"same": {"box_id": "${box.a.id}"}, "copy": {"value": "${box.a.name}"}}})";
  };
  ASSERT_TRUE(ApplyRun(cfg("a"), false)) << err_.str();
  err_.str("");
  // The box's update fails: the copy's update is not attempted; the other
  // item had nothing to do.
  EXPECT_FALSE(ApplyRun(cfg("refuse"), false));
  EXPECT_THAT(err_.str(), HasSubstr("Error: box.a: the update of box-1 is refused\n"));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: 1 operation not attempted because a dependency failed\n"));
}

TEST_F(PlanApply, AResourceIsPlannedOnceItsOwnReadsAreBack) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}},
                              "item": {"i": {"box_id": "${box.a.id}"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  provider_.fake.HoldReadsOf(state_.at("box.a").id);
  std::optional<Plan> plan;
  std::thread run([&] {
    Planner planner(
        *session_, cfg_, report_, progress_, [](const std::string&) {},
        PlannerOptions{4, true, false, {}, {}});
    plan = planner.RefreshAndPlan(&state_, nullptr);
  });
  // b is planned while a's read is still under way.
  EXPECT_TRUE(provider_.fake.WaitForPlanOf("b"));
  provider_.fake.ReleaseReads();
  run.join();
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_FALSE(plan->HasChanges());
}

// An interrupted destroy leaves objects deleted that the state still names:
// run again, they count as destroyed, with the refresh or without it.
class DestroyAgain : public PlanApply, public ::testing::WithParamInterface<bool> {};

TEST_P(DestroyAgain, CountsWhatIsGoneAlreadyAsDestroyed) {
  const std::string cfg =
      R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}, "c": {"name": "c"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  provider_.fake.Forget(state_.at("box.a").id);
  provider_.fake.Forget(state_.at("box.b").id);
  ASSERT_TRUE(ApplyRun(cfg, true, GetParam())) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("box.a: already gone; counted as destroyed\n"));
  EXPECT_THAT(out_.str(), HasSubstr("box.c: Destruction complete after "));
  EXPECT_THAT(out_.str(), HasSubstr("Destroy complete! Resources: 3 destroyed."));
  EXPECT_TRUE(state_.empty());
  EXPECT_TRUE(provider_.fake.Ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Refresh, DestroyAgain, ::testing::Bool());

}  // namespace
}  // namespace host
