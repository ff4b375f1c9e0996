// The planner and the applier in-process, against the fake provider of
// fake_provider.h: what a configuration plans to, and that apply does
// exactly what the plan says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "host/applier.h"
#include "host/plan_json.h"
#include "host/plan_print.h"
#include "host/planner.h"
#include "host/state_store.h"
#include "tests/host/fake_provider.h"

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
  std::optional<Plan> PlanFor(const std::string& resources, bool destroying = false) {
    absl::StatusOr<Config> cfg =
        ParseConfig(R"({"provider": {"fake": {}}, "resource": )" + resources + "}");
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    cfg_ = *std::move(cfg);
    Planner planner(
        *session_, cfg_, report_, progress_, [this](const std::string& l) { p_.Out(l); },
        PlannerOptions{4, true, destroying, {}});
    if (!planner.CheckSchemas(state_) || !planner.Refresh(&state_, nullptr)) return std::nullopt;
    return planner.MakePlan(state_);
  }
  // Applies plan to the state, which is written to disk and read back.
  bool Apply(const Plan& plan) {
    State initial;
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

}  // namespace
}  // namespace host
