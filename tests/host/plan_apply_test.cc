// The planner and the applier in-process, against the fake provider of
// fake_provider.h: what a configuration plans to, and that apply does
// exactly what the plan says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/apply/applier.h"
#include "host/apply/run_sequence.h"
#include "host/fake_provider.h"
#include "host/plan/outputs.h"
#include "host/plan/plan_json.h"
#include "host/plan/plan_print.h"
#include "host/plan/planner.h"
#include "host/plan/resolve.h"
#include "host/plan/validate.h"
#include "host/run/call_failure.h"
#include "host/state/state_store.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the planner and the applier against a provider in the same process. Between steps state_
// holds the resources: planning reads it and leaves it alone, applying writes it to disk through a
// StateStore and reads it back. Tests edit state_ directly to play a taint, an older state or one
// that has drifted.
class PlanApply : public ::testing::Test {
 protected:
  // Loads just the schema. Configuring the provider is left to the test that checks how it fails.
  void SetUp() override {
    char tmpl[] = "/tmp/plan_apply_XXXXXX";
    dir_ = mkdtemp(tmpl);
    session_ = std::make_unique<Session>(*provider_.stub, 5, std::chrono::seconds(60), stop_);
    ASSERT_TRUE(session_->LoadSchema().ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The text is pasted into a whole configuration, so it must be a complete JSON object. The
  // result stays in cfg_, which the planner and the applier are both given.
  void Configure(const std::string& resources) {
    absl::StatusOr<Config> cfg =
        ParseConfig(R"({"provider": {"fake": {}}, "resource": )" + resources + "}");
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    cfg_ = *std::move(cfg);
  }
  // The plan of `resources` (the configuration's "resource" member)
  // against the state, refreshed first; the state is left as it is.
  std::optional<Plan> PlanFor(const std::string& resources, bool destroying = false,
                              std::set<std::string> replace = {}) {
    Configure(resources);
    return PlanConfigured(destroying, std::move(replace));
  }
  // As PlanFor, for a whole configuration's members beside the provider
  // (variables, outputs).
  std::optional<Plan> PlanConfig(const std::string& members, bool destroying = false,
                                 std::vector<std::string> targets = {}) {
    absl::StatusOr<Config> cfg = ParseConfig(R"({"provider": {"fake": {}}, )" + members + "}");
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    if (!cfg.ok()) return std::nullopt;
    cfg_ = *std::move(cfg);
    return PlanConfigured(destroying, {}, std::move(targets));
  }
  std::optional<Plan> PlanConfigured(bool destroying, std::set<std::string> replace,
                                     std::vector<std::string> targets = {}) {
    // The options go by position: after the first number come the refresh, here always on, then
    // destroying, the targets and the requested replacements.
    Planner planner(
        *session_, cfg_, report_, progress_, [this](const std::string& l) { p_.Out(l); },
        PlannerOptions{4, true, destroying, std::move(targets), std::move(replace)});
    // The state is checked against the schema before anything is read or planned. On a refusal the
    // caller gets no plan, and the reason is in err_.
    if (!planner.CheckSchemas(state_)) return std::nullopt;
    return planner.RefreshAndPlan(state_);
  }
  std::string StatePath() const { return dir_ + "/s.json"; }
  // The store continues the state on disk (its serial and change numbers).
  State Initial() const {
    // Before the first apply there is no state to continue, so an empty one stands in. The
    // resources then come from state_, which is how a test's edits reach the store.
    State initial = LoadState(StatePath()).value_or(State{});
    initial.resources = state_;
    return initial;
  }
  // Applies plan to the state, which is written to disk and read back.
  bool Apply(const Plan& plan) {
    bool ok;
    {
      // The store lives in a block of its own, so it is flushed and gone before the file is read
      // back below.
      StateStore store(StatePath(), Initial());
      ok = Applier(*session_, cfg_, store, report_, p_, progress_, 4).Apply(plan);
      EXPECT_TRUE(store.Flush().ok());
    }
    // Read back after a failed apply too, so tests can look at what a broken run left.
    state_ = LoadState(StatePath())->resources;
    return ok;
  }
  // A whole apply or destroy as the command line runs it: refresh, plan,
  // the approval (`approve`), only then the store and the apply; the
  // report's lines.
  bool ApplyRun(const std::string& resources, bool destroying, bool refresh = true,
                bool approve = true) {
    Configure(resources);
    // Taken before the run, so the store opened later starts from the state that was planned
    // against.
    const State initial = Initial();
    // Stays null until the run asks for a store. A declined or interrupted run therefore never
    // opens one and cannot touch the files.
    std::unique_ptr<StateStore> store;
    RunSteps steps;
    steps.show = [this](const Plan& plan) {
      p_.Out(Text(plan));
      return true;
    };
    steps.approve = [approve](const Plan&) { return approve; };
    // Called after the approval. The report learns of the store here, since it exists from this
    // moment on.
    steps.openStore = [&]() -> StateStore& {
      store = std::make_unique<StateStore>(StatePath(), initial);
      report_.SetStore(store.get());
      return *store;
    };
    Planner planner(
        *session_, cfg_, report_, progress_, [this](const std::string& l) { p_.Out(l); },
        PlannerOptions{4, refresh, destroying, {}, {}});
    // A failed schema check ends the run before any planning.
    const bool ok =
        planner.CheckSchemas(state_) &&
        PlanAndApply(planner, state_, *session_, cfg_, report_, p_, progress_, 4, steps).ok;
    // Said for failed runs as well, which is where operations are left undone; the summary below
    // is for successful ones.
    report_.PrintNotDone();
    if (store) {
      EXPECT_TRUE(store->Flush().ok());
    }
    if (ok) report_.PrintSummary(destroying);
    // The report holds a plain pointer, so it must let go of the store before the store is
    // destroyed.
    report_.SetStore(nullptr);
    store.reset();
    state_ = LoadState(StatePath())->resources;
    return ok;
  }
  std::string Text(const Plan& plan) { return FormatPlan(plan.Shown()); }

  // The order of these members matters. The printer is built on the two streams, the report on the
  // printer and the stop request, and the session uses the provider's stub. Members are built from
  // top to bottom and destroyed in reverse, so what is used outlives its user.
  testing_fake::InProcessProvider provider_;
  std::ostringstream out_, err_;
  Printer p_{out_, err_};
  StopRequest stop_;
  RunReport report_{p_, stop_};
  Progress progress_{[this](const RunEvent& e) { p_.Event(e); }};
  std::unique_ptr<Session> session_;
  std::string dir_;
  Config cfg_;
  // Keyed by address, such as box.a. It is replaced as a whole after each apply.
  std::map<std::string, StateResource> state_;
};

TEST_F(PlanApply, CreatesThenSeesNoChangesThenUpdates) {
  const std::string cfg = R"({"box": {"a": {"name": "a", "size": 1}},
                              "item": {"i": {"box_id": "${box.a.id}"}}})";
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 2 to add, 0 to change, 0 to destroy."));
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // The reference was open at plan time; apply fills in the id the box got.
  EXPECT_EQ(state_.at("item.i").attributes["box_id"], "box-1");

  plan = PlanFor(cfg);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->HasChanges());
  EXPECT_EQ(Text(*plan), "No changes.");

  plan = PlanFor(R"({"box": {"a": {"name": "a", "size": 2}},
                     "item": {"i": {"box_id": "${box.a.id}"}}})");
  ASSERT_TRUE(plan);
  // The item is not listed: an update in place keeps the box's id, so its reference still gives
  // box-1. The two hidden attributes are the name and the serial.
  EXPECT_EQ(Text(*plan),
            "Resource actions are shown with these symbols:\n"
            "  ~ update in place\n"
            "\n"
            "~ box.a will be updated in place\n"
            "    size: 1 → 2\n"
            "    (2 unchanged attributes hidden)\n"
            "\n"
            "Plan: 0 to add, 1 to change, 0 to destroy.");
  ASSERT_TRUE(Apply(*plan));
  // The fake's log runs through the whole test, so this also shows that the second round sent
  // nothing.
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "create item", "update box-1"));
  EXPECT_EQ(state_.at("box.a").attributes["size"], 2);
}

// The applier starts each change from the prior the plan carries, not from
// what the store holds when it gets there.
TEST_F(PlanApply, AChangeStartsFromThePriorInThePlan) {
  // Creates the object as box-1, the id the plan below will carry as its prior.
  ASSERT_TRUE(Apply(*PlanFor(R"({"box": {"a": {"name": "a", "size": 1}}})")));
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a", "size": 2}}})");
  ASSERT_TRUE(plan) << err_.str();
  ASSERT_TRUE(plan->configured[0].prior);
  // Changed between plan and apply. The store is filled from state_ and so says box-elsewhere,
  // while the plan still says box-1; the log shows which of the two was used.
  state_.at("box.a").id = "box-elsewhere";
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "update box-1"));
}

// The plan is altered after it was made: entry 1, for box.b, becomes a mere read, while cfg_ still
// asks for the box. No create for it may reach the provider.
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
  // The serial is computed by the provider, so a new object makes it unknown again, although the
  // configuration never mentions it. The hidden two are the name and the size. A replacement
  // counts once as added and once as destroyed.
  EXPECT_EQ(Text(*plan),
            "Resource actions are shown with these symbols:\n"
            "  -/+ destroy, then create anew (replace)\n"
            "\n"
            "-/+ box.a (must be replaced)\n"
            "    serial: 1 → (known after apply)\n"
            "    zone: \"z1\" → \"z2\"  # forces replacement\n"
            "    (2 unchanged attributes hidden)\n"
            "\n"
            "Plan: 1 to add, 0 to change, 1 to destroy.");
  const Json change = PlanJson(plan->Shown())["resource_changes"][0];
  EXPECT_EQ(change["action"], "replace");
  EXPECT_EQ(change["reason"], "requires_replace");
  // Names the zone alone: the serial changes as a result of the replacement and is not a cause of
  // it.
  EXPECT_EQ(change["forces_replacement"], Json::array({"zone"}));

  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // The old box goes before the new one is made, and the new one gets the next id, box-2.
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "delete box-1", "create box"));
  EXPECT_EQ(state_.at("box.a").id, "box-2");
  EXPECT_EQ(state_.at("box.a").attributes["zone"], "z2");
  EXPECT_FALSE(PlanFor(R"({"box": {"a": {"name": "a", "zone": "z2", "size": 1}}})")->HasChanges());
}

TEST_F(PlanApply, WhatCannotBeReplacedIsRefusedAtPlan) {
  ASSERT_TRUE(Apply(*PlanFor(R"({"view": {"v": {"name": "v1"}}})")));
  // The configuration is unchanged, so the taint is the one reason for a replacement. Since a view
  // cannot be deleted, no plan comes back at all.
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
  // Nothing differs from the configuration here, so the replacement comes from the request alone.
  std::optional<Plan> plan = PlanFor(cfg, false, {"box.a"});
  ASSERT_TRUE(plan);
  // Entry 0 is the box and entry 1 the item that refers to it.
  EXPECT_EQ(plan->configured[0].action, PlannedChange::Replace);
  ASSERT_TRUE(plan->configured[0].replacement && plan->configured[1].replacement);
  EXPECT_EQ(plan->configured[0].replacement->reason, kReplaceRequested);
  // What refers to it goes with it, as with a taint.
  EXPECT_EQ(plan->configured[1].replacement->reason, kReplaceDependency);
  EXPECT_EQ(plan->configured[1].replacement->dependency, "box.a");
  EXPECT_THAT(Text(*plan), HasSubstr("-/+ box.a (replacement requested with --replace)\n"));
  // The request lives in the plan. If it is never applied, the next plan without --replace asks
  // for nothing.
  EXPECT_FALSE(state_.at("box.a").tainted);

  // Neither in the state nor configured: refused, nothing planned.
  EXPECT_FALSE(PlanFor(cfg, false, {"box.b"}));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: --replace box.b: the configuration holds no such resource; did "
                        "you mean box.a?\n"));
}

TEST_F(PlanApply, UnknownNamesSuggestTheNearestKnownOne) {
  // Both mistakes are in one configuration, and both must be reported by the one attempt: the
  // first must not hide the second.
  EXPECT_FALSE(PlanFor(R"({"boxx": {"a": {"name": "a"}},
                           "item": {"i": {"box_id": "${box.b.serail}"}},
                           "box": {"b": {"name": "b"}}})"));
  EXPECT_THAT(err_.str(), HasSubstr("Error: boxx.a: unknown resource type \"boxx\"; did you mean "
                                    "box?\n"));
  EXPECT_THAT(err_.str(), HasSubstr("refers to unknown attribute box.b.serail; did you mean "
                                    "serial?\n"));
}

// A refused configure comes back with the plugin's code, its words and its
// hint, for the caller to report; the session prints nothing.
TEST_F(PlanApply, AFailedConfigureIsAStatusWithThePluginsCodeAndHint) {
  provider_.fake.configureError = "login refused";
  provider_.fake.configureHint = "check the username";
  // The call hands everything back in the status. The message and the hint travel as a
  // PluginError, which PluginErrorsOf takes out again.
  const absl::Status st = session_->Configure(Json::object());
  EXPECT_EQ(st.code(), absl::StatusCode::kUnauthenticated);
  const std::vector<PluginError> errors = PluginErrorsOf(st);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "login refused");
  EXPECT_EQ(errors[0].hint, "check the username");
  // Empty up to here, so the text compared below comes from ReportFailure alone. It puts the
  // subject before the message and the hint on a line of its own.
  EXPECT_EQ(err_.str(), "");
  ReportFailure(report_, "provider \"fake\"", st);
  EXPECT_EQ(err_.str(), "Error: provider \"fake\": login refused\ncheck the username\n");
}

TEST_F(PlanApply, ValidateChecksWithoutConfiguringAndNamesEveryMistake) {
  // Three mistakes in two resources. The misspelt nmae counts twice: as an attribute nobody knows,
  // and because the required name is then not set.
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
  // The correct box is not mentioned, although the faulty item refers to it.
  EXPECT_THAT(err_.str(), Not(HasSubstr("box.ok")));
}

// A literal that names an object the configuration manages hides the
// dependency from every plan: refused where the schema asks for a
// reference, and only where the scope agrees.
TEST_F(PlanApply, ALiteralNamingAManagedObjectIsRefusedForItsReference) {
  // The item's members as JSON text, and whether the check should refuse them beside a box named
  // "a" that has no zone.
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
    // The output is compared as a whole in each round, so the message of the round before must not
    // remain.
    err_.str("");
    absl::StatusOr<Config> cfg = ParseConfig(
        R"({"provider": {"fake": {}}, "resource": {"box": {"a": {"name": "a"}}, "item": {"i": )" +
        c.item + "}}}");
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    // This check works on the configuration and the schema alone; no state is given to it.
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
  // Nothing in the configuration changes. The taint replaces the box, its id becomes unknown, and
  // with it the item's box_id.
  state_.at("box.a").tainted = true;
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(Text(*plan),
              HasSubstr("-/+ item.i (must be replaced: replaced because box.a is replaced)\n"
                        "    box_id: \"box-1\" → (known after apply)\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 2 to add, 0 to change, 2 to destroy."));
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // The item goes first, then its box; both come back, the item in the new box.
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "create item", "delete item-2",
                                                "delete box-1", "create box", "create item"));
  // Both directions are compared: an id in the state that the provider lacks would be a stale
  // entry, and one the state lacks would be an object left behind.
  std::set<std::string> named;
  for (const auto& [addr, r] : state_) named.insert(r.id);
  EXPECT_EQ(named, provider_.fake.Ids());
  // The item must hold the new box's id. The old one would still be a valid text, but would name a
  // deleted object.
  EXPECT_EQ(state_.at("item.i").attributes["box_id"], state_.at("box.a").id);
}

TEST_F(PlanApply, ATargetedReplacementTakesWhatRefersToIt) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}},
                              "item": {"i": {"box_id": "${box.a.id}"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  state_.at("box.a").tainted = true;
  Configure(cfg);
  // Built here because PlanFor takes no targets. The refresh is off, so the taint alone drives the
  // plan.
  Planner planner(
      *session_, cfg_, report_, progress_, [](const std::string&) {},
      PlannerOptions{4, false, false, {"box.a"}, {}});
  // The item would have to go along with the box but is not targeted. The plan is refused rather
  // than widened beyond what was asked for.
  EXPECT_FALSE(planner.RefreshAndPlan(state_));
  EXPECT_THAT(err_.str(),
              HasSubstr("Error: item.i: it would go with box.a, which is replaced; target it too"));
}

TEST_F(PlanApply, AnObjectGoneFromTheApplianceLeavesTheStateAndIsPlannedAgain) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  const std::string id = state_.at("box.a").id;
  // Removes the object behind the host's back; the state still names it.
  provider_.fake.Forget(id);
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(err_.str(), HasSubstr("Warning: box.a: GetObject: " + id +
                                    " not found (404); the object is gone, so it leaves the state "
                                    "and is planned anew\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("+ box.a will be created\n"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  // The plan carries it; the state forgets it only when the plan is applied.
  ASSERT_EQ(plan->refresh.forget.size(), 1u);
  EXPECT_EQ(plan->refresh.forget[0].address, "box.a");
  // Planning works on copies. A plan that is never applied must leave the entry where it was.
  EXPECT_EQ(state_.count("box.a"), 1u);
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // A new object under the same address, so the id has to differ from the forgotten one.
  EXPECT_NE(state_.at("box.a").id, id);
}

TEST_F(PlanApply, OnlyWhatIsNotKnownYetIsKnownAfterApply) {
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a"}},
                                         "item": {"i": {"box_id": "${box.a.id}"}}})");
  ASSERT_TRUE(plan) << err_.str();
  // Unset optional attributes are not shown; a default is known; a value
  // taken from the plugin's environment and the box's id are not.
  EXPECT_EQ(Text(*plan),
            "Resource actions are shown with these symbols:\n"
            "  + create\n"
            "\n"
            "+ box.a will be created\n"
            "    name: \"a\"\n"
            "    serial: (known after apply)\n"
            "+ item.i will be created\n"
            "    box_id: (known after apply)\n"
            "    color: \"red\"\n"
            "    owner: (known after apply)\n"
            "\n"
            "Plan: 2 to add, 0 to change, 0 to destroy.");
  // Keeps the reference that leaves the value open, so the plan can say what it is waiting for.
  EXPECT_EQ(plan->configured[1].unknownBecause.at("box_id"), "box.a.id");
}

TEST_F(PlanApply, AnObjectReferringToOneStillToBeMadeChangesOnlyWhatIsUnknown) {
  // The item starts with a literal box_id, so the object exists before the box it will refer to.
  ASSERT_TRUE(Apply(*PlanFor(R"({"item": {"i": {"box_id": "fixed", "count": 3}}})"))) << err_.str();
  std::optional<Plan> plan = PlanFor(R"({"box": {"a": {"name": "a"}},
                                         "item": {"i": {"box_id": "${box.a.id}", "count": 3}}})");
  ASSERT_TRUE(plan) << err_.str();
  ASSERT_EQ(plan->configured.size(), 2u);
  // An update in place, although the new value is still open: being unknown does not by itself
  // force a replacement.
  EXPECT_EQ(plan->configured[1].action, PlannedChange::Update);
  // The count is 3 in both configurations and must not be counted as changed because its neighbour
  // is unknown.
  EXPECT_THAT(plan->configured[1].changed, ElementsAre("box_id"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 1 to add, 1 to change, 0 to destroy."));
}

TEST_F(PlanApply, AValueCopiedFromASensitiveOneIsHiddenToo) {
  // The secret travels two steps: from the box to item i, and from there, inside a longer text, to
  // item j.
  const std::string cfg = R"({"box": {"a": {"name": "a", "secret": "Hunter-2"}},
                              "item": {"i": {"value": "${box.a.secret}"},
                                       "j": {"value": "via ${item.i.value}"}}})";
  std::optional<Plan> plan = PlanFor(cfg);
  ASSERT_TRUE(plan) << err_.str();
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // A new secret makes both the old and the new value part of the plan, and neither may be shown.
  plan = PlanFor(R"({"box": {"a": {"name": "a", "secret": "Hunter-3"}},
                     "item": {"i": {"value": "${box.a.secret}"},
                              "j": {"value": "via ${item.i.value}"}}})");
  ASSERT_TRUE(plan) << err_.str();
  const std::string text = Text(*plan) + PlanJson(plan->Shown()).dump();
  EXPECT_THAT(
      text, HasSubstr("~ item.j will be updated in place\n    value: (sensitive) → (sensitive)\n"));
  // The word is the common part of both secrets, so one search finds either. The output of the
  // apply is searched too.
  EXPECT_THAT(text + out_.str(), Not(HasSubstr("Hunter")));
  EXPECT_THAT(state_.at("item.i").sensitive, ElementsAre("value"));
  EXPECT_THAT(state_.at("item.j").sensitive, ElementsAre("value"));
  // The state as it is shown in JSON has to hide the values as well, which needs the marks checked
  // above to be recorded.
  State st;
  st.resources = state_;
  EXPECT_THAT(StateJson(st).dump(), Not(HasSubstr("Hunter")));
}

// A state written before the schema marked an attribute sensitive learns it
// at the refresh, also for a resource the targets leave out.
TEST_F(PlanApply, TheRefreshRecordsAnAttributeNewlyMarkedSensitive) {
  const std::string cfg =
      R"({"box": {"a": {"name": "a", "secret": "Hunter-2"}, "b": {"name": "b"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg))) << err_.str();
  // Plays the older state: the value is there, the mark is not.
  state_.at("box.a").sensitive.clear();
  // The targets name box.b alone, with the refresh on, so box.a is read but not planned.
  Planner planner(
      *session_, cfg_, report_, progress_, [](const std::string&) {},
      PlannerOptions{4, true, false, {"box.b"}, {}});
  std::optional<Plan> plan = planner.RefreshAndPlan(state_);
  ASSERT_TRUE(plan) << err_.str();
  // One entry: box.b came back as it was and needs no new record.
  ASSERT_EQ(plan->refresh.record.size(), 1u);
  EXPECT_EQ(plan->refresh.record[0]->address(), "box.a");
  EXPECT_THAT(plan->refresh.record[0]->sensitive, ElementsAre("secret"));
}

// An output that, at each "complete" line, reads the state from disk: the
// change it reports must be there already; so must the tainted entry of a
// half-made create at its "Error:" line.
class DiskCheckingOutput : public std::streambuf {
 public:
  explicit DiskCheckingOutput(std::string statePath) : path_(std::move(statePath)) {}
  std::vector<std::string> problems;
  // Counts the lines that were checked, so a test can tell a run without problems from one in
  // which no line matched.
  int checked = 0;

 protected:
  // The buffer has no put area, so each character written ends up here. The check runs at the
  // newline, inside the printing call, and therefore sees the disk as it is at the moment the line
  // comes out.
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
    if (line.rfind("Error: ", 0) == 0) {
      ++checked;
      // The prefix "Error: " is 7 characters long and the address ends at the next ": ". In
      // "Error: box.h: ..." that is found at 12, so 12 - 7 = 5 characters give box.h.
      const std::string addr = line.substr(7, line.find(": ", 7) - 7);
      absl::StatusOr<State> st = LoadState(path_);
      if (!st.ok() || !st->resources.count(addr) || !st->resources.at(addr).tainted)
        problems.push_back(line);
      return;
    }
    const size_t colon = line.find(": ");
    // Lines about the start of a change and the closing summary do not hold this text and are
    // passed over.
    if (colon == std::string::npos || line.find(" complete after ") == std::string::npos) return;
    ++checked;
    const std::string addr = line.substr(0, colon);
    absl::StatusOr<State> st = LoadState(path_);
    const bool recorded = st.ok() && st->resources.count(addr);
    // A created or changed object must be in the state, a destroyed one must not. For a
    // Destruction line the right side is false, so an entry still found there is a problem.
    if (recorded != (line.find("Destruction") == std::string::npos)) problems.push_back(line);
  }
  const std::string path_;
  std::string line_;
};

// The first pass creates the five objects and the second destroys them, both through a printer
// that writes into the checking output.
TEST_F(PlanApply, NoCompleteLineComesBeforeTheStateOnDiskHoldsIt) {
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}, "c": {"name": "c"}},
                              "item": {"i": {"box_id": "${box.a.id}"}, "j": {"box_id": "${box.b.id}"}}})";
  DiskCheckingOutput checking(dir_ + "/s.json");
  std::ostream out(&checking);
  Printer p(out, err_);
  for (bool destroying : {false, true}) {
    std::optional<Plan> plan = PlanFor(cfg, destroying);
    ASSERT_TRUE(plan) << err_.str();
    // The applier is run by hand, since the fixture's Apply prints through p_ and would bypass the
    // check.
    StateStore store(StatePath(), Initial());
    ASSERT_TRUE(Applier(*session_, cfg_, store, report_, p, progress_, 2).Apply(*plan))
        << err_.str();
    ASSERT_TRUE(store.Flush().ok());
    // The second pass has to plan its destroy from what the first one wrote.
    state_ = LoadState(dir_ + "/s.json")->resources;
  }
  // Five creations and five destructions. A smaller number would mean that lines were not
  // recognised, and the empty list of problems would prove nothing.
  EXPECT_EQ(checking.checked, 10);
  EXPECT_THAT(checking.problems, ::testing::IsEmpty());
}

// Files slow to write, as on a busy disk: a line printed before the write
// it should wait for then comes first, whatever the timing.
class SlowWrites : public FileEnvWrapper {
 public:
  SlowWrites() : FileEnvWrapper(FileEnv::Default()) {}
  // Opens the real file and wraps it; a failure to open is passed on as it is. The flag goes
  // straight through to the wrapped environment.
  absl::StatusOr<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           bool* created) override {
    auto f = FileEnvWrapper::OpenAppend(path, created);
    if (!f.ok()) return f.status();
    return std::unique_ptr<WritableFile>(new File(*std::move(f)));
  }
  absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) override {
    auto f = FileEnvWrapper::Create(path);
    if (!f.ok()) return f.status();
    return std::unique_ptr<WritableFile>(new File(*std::move(f)));
  }

 private:
  class File : public WritableFile {
   public:
    explicit File(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    absl::Status Append(std::string_view data) override {
      // The delay comes before the write, so for 50 ms the data is not in the file. A line printed
      // too early falls into this gap and is caught by the check.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return f_->Append(data);
    }
    absl::Status Sync() override { return f_->Sync(); }
    absl::Status Truncate() override { return f_->Truncate(); }
    absl::Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
  };
};

TEST_F(PlanApply, AHalfMadeCreateIsTaintedOnDiskBeforeItsErrorIsPrinted) {
  // This time the error stream is the one checked. It needs a report of its own, because the
  // fixture's report prints to err_.
  DiskCheckingOutput checking(StatePath());
  std::ostream err(&checking);
  Printer p(out_, err);
  RunReport report(p, stop_);
  // The fake fails the create of a box with this name after the object has been made, so there is
  // something to record as tainted.
  std::optional<Plan> plan = PlanFor(R"({"box": {"h": {"name": "half"}}})");
  ASSERT_TRUE(plan) << err_.str();
  // The store gets a pointer to it, so it is declared first and outlives the store.
  SlowWrites env;
  StateStore store(StatePath(), Initial(), &env);
  EXPECT_FALSE(Applier(*session_, cfg_, store, report, p, progress_, 2).Apply(*plan));
  // The one error line of the run was met, so the empty list below says something about it.
  EXPECT_EQ(checking.checked, 1);
  EXPECT_THAT(checking.problems, ::testing::IsEmpty());
}

TEST_F(PlanApply, OnlyPlannedOperationsCountAsNotAttempted) {
  auto cfg = [](const std::string& name) {
    // The two items differ in what they refer to: same takes the box's id, which a rename keeps,
    // and copy takes the name, which the rename changes. So a new name plans two updates, the
    // box's and the copy's.
    return R"({"box": {"a": {"name": ")" + name + R"("}},
               "item": {"same": {"box_id": "${box.a.id}"}, "copy": {"value": "${box.a.name}"}}})";
  };
  ASSERT_TRUE(ApplyRun(cfg("a"), false)) << err_.str();
  // Cleared so that the messages below belong to the second run.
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
  // The read of box.a hangs from now on until it is released, while the read of box.b goes
  // through.
  provider_.fake.HoldReadsOf(state_.at("box.a").id);
  std::optional<Plan> plan;
  // Planning blocks while the read is held, so it runs beside the test, which has to release it.
  std::thread run([&] {
    Planner planner(
        *session_, cfg_, report_, progress_, [](const std::string&) {},
        PlannerOptions{4, true, false, {}, {}});
    plan = planner.RefreshAndPlan(state_);
  });
  // b is planned while a's read is still under way.
  EXPECT_TRUE(provider_.fake.WaitForPlanOf("b"));
  // Must come before the join: the planner cannot end while the read is held. After the join the
  // plan can be read without a lock.
  provider_.fake.ReleaseReads();
  run.join();
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_FALSE(plan->HasChanges());
}

// The state's three files, byte for byte.
std::string stateFiles(const std::string& path) {
  std::string out;
  for (const std::string& f : {path, JournalPath(path), BackupPath(path)}) {
    std::ifstream in(f, std::ios::binary);
    // An absent file is written down as such, so a file that appears shows as a difference just as
    // a changed one does.
    out +=
        f + (in ? ":\n" + std::string(std::istreambuf_iterator<char>(in), {}) : " missing") + "\n";
  }
  return out;
}

// What the refresh finds (an object gone, a value changed) reaches the state
// only with an approved run: a declined or interrupted apply or destroy
// leaves STATE, its journal and its backup as they were.
class ApprovedRunOnly : public PlanApply,
                        public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ApprovedRunOnly, WritesWhatTheRefreshFound) {
  const auto [destroying, interrupted] = GetParam();
  const std::string cfg = R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}}})";
  ASSERT_TRUE(ApplyRun(cfg, false)) << err_.str();
  // Both ids are kept from before the run, since box.a is to get a new one.
  const std::string a = state_.at("box.a").id, b = state_.at("box.b").id;
  provider_.fake.Forget(a);
  provider_.fake.SetInteger(b, "serial", 99);  // computed: no change is planned for it
  const std::string before = stateFiles(StatePath());
  if (interrupted) stop_.Request();
  // Each case tests one barrier. When interrupted, the approval is given and the stop request
  // alone has to prevent the writing; otherwise the refused approval does.
  EXPECT_FALSE(ApplyRun(cfg, destroying, true, /*approve=*/interrupted));
  // A comparison of bytes: even a rewrite that changed no more than the serial would show.
  EXPECT_EQ(stateFiles(StatePath()), before);
  EXPECT_EQ(state_.at("box.a").id, a);
  // The stop request is still set, so the approved run below is for the other case.
  if (interrupted) return;

  out_.str("");
  ASSERT_TRUE(ApplyRun(cfg, destroying)) << err_.str();
  // The same two findings, now approved. A destroy counts the lost box as done; an apply makes it
  // anew, and takes over the serial 99 although no change was planned for box.b.
  if (destroying) {
    EXPECT_THAT(out_.str(), HasSubstr("box.a: already gone; counted as destroyed\n"));
    EXPECT_TRUE(state_.empty());
  } else {
    EXPECT_NE(state_.at("box.a").id, a);
    EXPECT_EQ(state_.at("box.b").attributes["serial"], 99);
  }
}

// Four cases: apply and destroy, each declined and interrupted.
INSTANTIATE_TEST_SUITE_P(DestroyingInterrupted, ApprovedRunOnly,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// An interrupted destroy leaves objects deleted that the state still names:
// run again, they count as destroyed, with the refresh or without it.
class DestroyAgain : public PlanApply, public ::testing::WithParamInterface<bool> {};

TEST_P(DestroyAgain, CountsWhatIsGoneAlreadyAsDestroyed) {
  const std::string cfg =
      R"({"box": {"a": {"name": "a"}, "b": {"name": "b"}, "c": {"name": "c"}}})";
  ASSERT_TRUE(Apply(*PlanFor(cfg)));
  // Two of the three objects are gone, as if an earlier destroy had been stopped before it could
  // record them.
  provider_.fake.Forget(state_.at("box.a").id);
  provider_.fake.Forget(state_.at("box.b").id);
  // The parameter turns the refresh on or off. Without it nothing tells the planner that the boxes
  // are gone, and this comes to light only when they are to be deleted.
  ASSERT_TRUE(ApplyRun(cfg, true, GetParam())) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("box.a: already gone; counted as destroyed\n"));
  EXPECT_THAT(out_.str(), HasSubstr("box.c: Destruction complete after "));
  // The count takes in the two that were gone already, so it matches what the state named.
  EXPECT_THAT(out_.str(), HasSubstr("Destroy complete! Resources: 3 destroyed."));
  EXPECT_TRUE(state_.empty());
  EXPECT_TRUE(provider_.fake.Ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Refresh, DestroyAgain, ::testing::Bool());

// What a sensitive variable's value flows into is hidden in the plan and
// marked sensitive in the state, as a sensitive attribute's value is.
TEST_F(PlanApply, ASensitiveVariableIsHiddenWhereverItFlows) {
  // The value passes from the variable to item i, from there into a longer text in item j, and on
  // to the output. The mark has to survive all three steps.
  const std::string cfg = R"("variable": {"pw": {"sensitive": true, "default": "Hunter-2"}},
      "resource": {"item": {"i": {"value": "${var.pw}"}, "j": {"value": "via ${item.i.value}"}}},
      "output": {"copy": {"value": "${item.j.value}"}})";
  std::optional<Plan> plan = PlanConfig(cfg);
  ASSERT_TRUE(plan) << err_.str();
  const std::vector<OutputValue> outputs = PlannedOutputs(cfg_, *plan);
  // Plan, JSON and outputs are three separate printers, each of which could let the value through.
  // An empty object stands for no outputs recorded before.
  const std::string text =
      Text(*plan) + PlanJson(plan->Shown()).dump() + FormatOutputChanges(outputs, Json::object());
  EXPECT_THAT(text, HasSubstr("+ copy = (sensitive)"));
  EXPECT_THAT(text, Not(HasSubstr("Hunter")));
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  EXPECT_THAT(state_.at("item.i").sensitive, ElementsAre("value"));
  EXPECT_THAT(state_.at("item.j").sensitive, ElementsAre("value"));
}

TEST_F(PlanApply, OutputsAreKnownAfterApplyWhereTheyWaitForIt) {
  // The name output is known from the configuration at plan time. The serial comes from the
  // provider, so the text around it stays open until after the apply.
  auto config = [](const std::string& name) {
    return R"("resource": {"box": {"a": {"name": ")" + name + R"("},
                                   "c": {"name": "c", "depends_on": ["box.a"]}}},
              "output": {"name": {"value": "${box.a.name}"}, "other": {"value": "${box.c.name}"},
                         "serial": {"value": "serial ${box.a.serial}"}})";
  };
  std::optional<Plan> plan = PlanConfig(config("a"));
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_EQ(FormatOutputChanges(PlannedOutputs(cfg_, *plan), Json::object()),
            "\nChanges to Outputs:\n  + name = \"a\"\n  + other = \"c\"\n"
            "  + serial = (known after apply)");
  ASSERT_TRUE(Apply(*plan)) << err_.str();
  // Looks the address up in the state at the moment of the call, and gives nothing for an address
  // that is not there.
  const EntryOf entry = [this](const std::string& addr) -> std::optional<StateResource> {
    auto it = state_.find(addr);
    return it == state_.end() ? std::nullopt : std::optional<StateResource>(it->second);
  };
  const Json recorded = RecordedOutputs(cfg_, entry);
  EXPECT_EQ(OutputLines(recorded), "name = \"a\"\nother = \"c\"\nserial = \"serial 1\"");

  plan = PlanConfig(config("a"));
  ASSERT_TRUE(plan) << err_.str();
  // The outputs equal the recorded ones, so not even the heading is printed.
  EXPECT_EQ(FormatOutputChanges(PlannedOutputs(cfg_, *plan), recorded), "");
  plan = PlanConfig(config("b"));
  ASSERT_TRUE(plan) << err_.str();
  // The serial is not listed: a rename updates the box in place, so the value read before stays
  // valid. The plan is not applied, and recorded stays the measure for the cases that follow.
  EXPECT_EQ(FormatOutputChanges(PlannedOutputs(cfg_, *plan), recorded),
            "\nChanges to Outputs:\n  ~ name = \"a\" → \"b\"");
  // An output of what --target leaves out is not the plan's to show.
  plan = PlanConfig(config("b"), false, {"box.a"});  // box.c left out
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_EQ(FormatOutputChanges(PlannedOutputs(cfg_, *plan), recorded),
            "\nChanges to Outputs:\n  ~ name = \"a\" → \"b\"");
  // A destroy leaves no output.
  plan = PlanConfig(config("b"), /*destroying=*/true);
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(FormatOutputChanges(PlannedOutputs(cfg_, *plan), recorded),
              HasSubstr("  - name = \"a\"\n  - other = \"c\"\n  - serial = \"serial 1\""));
}

TEST_F(PlanApply, RenamingAForEachKeyDestroysOneAndCreatesTheOther) {
  // The key becomes part of the address, box.b["x"], and each.key gives the name.
  ASSERT_TRUE(
      Apply(*PlanFor(R"({"box": {"b": {"for_each": {"x": "1"}, "name": "${each.key}"}}})")));
  EXPECT_TRUE(state_.count("box.b[\"x\"]"));
  std::optional<Plan> plan =
      PlanFor(R"({"box": {"b": {"for_each": {"y": "1"}, "name": "${each.key}"}}})");
  ASSERT_TRUE(plan) << err_.str();
  // The new key is a different address, so nothing links it to the old object and no update is
  // planned.
  EXPECT_THAT(Text(*plan), HasSubstr("+ box.b[\"y\"]"));
  EXPECT_THAT(Text(*plan), HasSubstr("- box.b[\"x\"]"));
  EXPECT_THAT(Text(*plan), HasSubstr("Plan: 1 to add, 0 to change, 1 to destroy."));
}

// The text in more goes in right after box a, within the same object, so it has to begin with a
// comma, as in , "b": {"name": "b"}.
std::string protectedBox(const std::string& zone, const std::string& more = "") {
  return R"({"box": {"a": {"name": "a", "zone": ")" + zone +
         R"(", "lifecycle": {"prevent_destroy": true}})" + more + "}}";
}

// One case: the configuration to plan after both boxes exist, whether it is a destroy, and the
// error expected.
struct Protected {
  std::string resources;
  bool destroying;
  std::string error;  // empty: the plan goes ahead
};

class PreventDestroy : public PlanApply, public ::testing::WithParamInterface<Protected> {};

// A destroy or a replacement of the marked resource is refused at plan,
// naming it; a resource without the mark leaves as ever.
TEST_P(PreventDestroy, RefusesAPlanThatDestroysTheMarkedResource) {
  // Makes the marked box a and an unmarked box b. The cases below leave b out of their
  // configuration, so its removal is part of what they plan.
  ASSERT_TRUE(Apply(*PlanFor(protectedBox("z1", R"(, "b": {"name": "b"})")))) << err_.str();
  std::optional<Plan> plan = PlanFor(GetParam().resources, GetParam().destroying);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(plan) << err_.str();
    // The mark on box.a does not keep its neighbour: box.b is destroyed because the configuration
    // no longer holds it.
    EXPECT_THAT(Text(*plan), HasSubstr("- box.b"));
  } else {
    EXPECT_FALSE(plan);
    EXPECT_THAT(err_.str(), HasSubstr(GetParam().error));
  }
}

// In turn: a destroy of the whole, a new zone that would force a replacement of box.a, and an
// unchanged box.a beside the removed box.b.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreventDestroy,
    ::testing::Values(
        Protected{protectedBox("z1"), true,
                  "box.a: lifecycle.prevent_destroy is set, so no plan may destroy it"},
        Protected{protectedBox("z2"), false,
                  "box.a: lifecycle.prevent_destroy is set, so no plan may replace it"},
        Protected{protectedBox("z1"), false, ""}));

TEST_F(PlanApply, IgnoreChangesPlansFromTheStatesValue) {
  auto box = [](int size, const std::string& zone) {
    return R"({"box": {"a": {"name": "a", "size": )" + std::to_string(size) + R"(, "zone": ")" +
           zone + R"(", "lifecycle": {"ignore_changes": ["size", "zone"]}}}})";
  };
  ASSERT_TRUE(Apply(*PlanFor(box(1, "z1")))) << err_.str();
  // For the two ignored attributes the plan takes size 1 and zone z1 from the state instead of 5
  // and z2, so no difference is left.
  std::optional<Plan> plan = PlanFor(box(5, "z2"));  // zone would force a replacement
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_EQ(Text(*plan), "No changes.");
}

// depends_on orders the work, but a replaced dependency does not take the
// resource along as a reference would.
TEST_F(PlanApply, DependsOnOrdersWithoutTakingAlong) {
  // The item names the box in depends_on and uses none of its values, so a new box changes nothing
  // in the item.
  auto cfg = [](const std::string& zone) {
    return R"({"box": {"a": {"name": "a", "zone": ")" + zone +
           R"("}}, "item": {"i": {"count": 1, "depends_on": ["box.a"]}}})";
  };
  ASSERT_TRUE(Apply(*PlanFor(cfg("z1")))) << err_.str();
  EXPECT_THAT(provider_.fake.Log(), ElementsAre("create box", "create item"));
  // The state keeps the dependency although no reference makes it visible, so the order is known
  // later without the configuration.
  EXPECT_THAT(state_.at("item.i").dependencies, ElementsAre("box.a"));
  // The new zone replaces the box. With a reference the item would be replaced too, as in
  // WhatDependsOnAReplacedObjectIsReplacedWithIt; here it does not appear in the plan.
  std::optional<Plan> plan = PlanFor(cfg("z2"));
  ASSERT_TRUE(plan) << err_.str();
  EXPECT_THAT(Text(*plan), HasSubstr("-/+ box.a"));
  EXPECT_THAT(Text(*plan), Not(HasSubstr("item.i")));
}

}  // namespace
}  // namespace host
