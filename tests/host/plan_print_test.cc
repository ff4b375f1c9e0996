/*
 * Checks the text that FormatPlan makes of a list of planned changes, the JSON that PlanJson makes
 * of such a list, and the one line FormatUndone gives for work left undone. The changes are built
 * by hand, so neither a planner nor a plugin takes part. ChangesFromPlanJson closes the circle:
 * what it reads from the JSON must print as the original list did. Expected texts are compared
 * whole, so order, spacing and totals are all part of what is tested.
 */
#include "host/plan/plan_print.h"
#include "host/plan/plan_json.h"
#include "host/run/run_report.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(PlanPrintTest, ShowsEachKindOfChangeAndHidesSensitiveValues) {
  PlannedChange create;
  create.action = PlannedChange::Create;
  create.address = "test_object.a";
  // The attribute that is null and not unknown gets no line in the expected text.
  create.after = {{"name", "alpha"}, {"size", 10}, {"secret", "hunter2"}, {"unset", nullptr}};
  create.unknown = {"serial"};
  create.sensitive = {"secret"};

  PlannedChange update;
  update.action = PlannedChange::Update;
  update.address = "test_object.b";
  update.before = {{"name", "old"}, {"secret", "pw-old"}, {"on", true}};
  update.after = {{"name", "new"}, {"secret", "pw-new"}, {"on", false}, {"count", 2}};
  // Listed out of order on purpose: the lines come out in name order. count has no value before
  // and ref is unknown after, so both start from null, which an update does print.
  update.changed = {"secret", "name", "on", "count", "ref"};
  update.unknown = {"ref"};
  update.sensitive = {"secret"};

  // A destroy needs no values, since its heading line is all that is printed.
  PlannedChange destroy;
  destroy.action = PlannedChange::Delete;
  destroy.address = "test_item.c";

  const std::string text = FormatPlan({create, update, destroy});
  // The legend explains the symbols in use and no others: there is no replacement here, so -/+ is
  // missing.
  EXPECT_EQ(text,
            "Resource actions are shown with these symbols:\n"
            "  + create\n"
            "  ~ update in place\n"
            "  - destroy\n"
            "\n"
            "+ test_object.a will be created\n"
            "    name: \"alpha\"\n"
            "    secret: (sensitive)\n"
            "    serial: (known after apply)\n"
            "    size: 10\n"
            "~ test_object.b will be updated in place\n"
            "    count: null → 2\n"
            "    name: \"old\" → \"new\"\n"
            "    on: true → false\n"
            "    ref: null → (known after apply)\n"
            "    secret: (sensitive) → (sensitive)\n"
            "- test_item.c will be destroyed\n"
            "\n"
            "Plan: 1 to add, 1 to change, 1 to destroy.");
  // Says outright what the comparison above implies, so that the rule survives an edit of the
  // expected text.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pw-"), std::string::npos);
}

// Unknown names before, among and after the planned values, one of them
// also planned: each shows once, in name order, unknown winning.
TEST(PlanPrintTest, CreatedAttributesInterleaveUnknownNamesInNameOrder) {
  PlannedChange c;
  c.action = PlannedChange::Create;
  c.address = "test_object.a";
  // d is null, which alone would give it no line in a create; being unknown as well, it gets one.
  c.after = {{"b", 1}, {"c", "planned"}, {"d", nullptr}, {"e", true}};
  c.unknown = {"a", "c", "d", "z"};
  EXPECT_EQ(FormatPlan({c}),
            "Resource actions are shown with these symbols:\n"
            "  + create\n"
            "\n"
            "+ test_object.a will be created\n"
            "    a: (known after apply)\n"
            "    b: 1\n"
            "    c: (known after apply)\n"
            "    d: (known after apply)\n"
            "    e: true\n"
            "    z: (known after apply)\n"
            "\n"
            "Plan: 1 to add, 0 to change, 0 to destroy.");
}

// A replacement shows every attribute that changes, forcing or not, and
// counts the rest; a sensitive one that stays as it is counts without a line.
PlannedChange replacement() {
  // Of the five attributes zone, size and serial change. The name and the sensitive key stay as
  // they are and make up the two that are counted as hidden.
  PlannedChange c;
  c.action = PlannedChange::Replace;
  c.address = "test_object.r";
  // The reason names the attributes that force the replacement; zone alone gets the remark at the
  // end of its line.
  c.replacement = std::make_shared<const Replacement>(Replacement{kReplaceAttribute, {"zone"}, ""});
  c.before = {{"zone", "z1"}, {"size", 1}, {"name", "r"}, {"key", "k-1"}, {"serial", 7}};
  c.after = {{"zone", "z2"}, {"size", 2}, {"name", "r"}, {"key", "k-1"}};
  c.unknown = {"serial"};
  // Names size alone, yet zone and serial are expected to print too: for a replacement the lines
  // have to follow from before, after and unknown.
  c.changed = {"size"};  // the planner's
  c.sensitive = {"key"};
  return c;
}

// In the totals a replacement is one to add and one to destroy, and nothing to change.
TEST(PlanPrintTest, AReplacementShowsEveryChangeAndCountsTheRest) {
  const PlannedChange r = replacement();
  EXPECT_EQ(FormatPlan({r}),
            "Resource actions are shown with these symbols:\n"
            "  -/+ destroy, then create anew (replace)\n"
            "\n"
            "-/+ test_object.r (must be replaced)\n"
            "    serial: 7 → (known after apply)\n"
            "    size: 1 → 2\n"
            "    zone: \"z1\" → \"z2\"  # forces replacement\n"
            "    (2 unchanged attributes hidden)\n"
            "\n"
            "Plan: 1 to add, 0 to change, 1 to destroy.");
}

// show PLANFILE prints the saved JSON form: it must read back to the text
// plan printed, though it holds no sensitive value.
TEST(PlanPrintTest, ThePlanReadBackFromItsJsonPrintsAsItDid) {
  PlannedChange create;
  create.action = PlannedChange::Create;
  create.address = "test_object.a";
  create.after = {{"name", "alpha"}, {"secret", "hunter2"}, {"pin", nullptr}};
  create.unknown = {"serial"};
  create.sensitive = {"secret", "pin"};  // pin is not set: no line
  PlannedChange update;
  update.action = PlannedChange::Update;
  update.address = "test_object.b";
  update.before = {{"name", "old"}, {"token", "t"}, {"size", 1}};
  update.after = {{"name", "new"}, {"token", "t"}, {"size", 1}};
  update.changed = {"name"};
  update.sensitive = {"token"};
  PlannedChange tainted = replacement();
  tainted.address = "test_object.t";
  // The same values as the other replacement but another reason, with no attribute forcing it, so
  // that the reason has to survive the saving too.
  tainted.replacement = std::make_shared<const Replacement>(Replacement{kReplaceTainted, {}, ""});
  PlannedChange gone;
  gone.action = PlannedChange::Delete;
  gone.address = "test_item.c";
  const PlannedChange r = replacement();
  const ChangeList changes = {create, update, r, tainted, gone};

  // Through text and back, as a file would take it, not just from one object in memory to another.
  const Json saved = Json::parse(PlanJson(changes).dump());
  EXPECT_EQ(saved["format_version"], kPlanJsonFormatVersion);
  absl::StatusOr<std::vector<PlannedChange>> read = ChangesFromPlanJson(saved);
  // The value is read below, which is allowed only when the status is ok.
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(FormatPlan(ChangeList(read->begin(), read->end())), FormatPlan(changes));
  // Writing the changes read back gives the same JSON, so a plan can be read and saved again
  // without losing more.
  EXPECT_EQ(PlanJson(ChangeList(read->begin(), read->end())), saved);

  // No list of changes, a change with most of its keys missing, and a complete one whose action is
  // unknown: each is an invalid argument, not an empty or guessed plan.
  for (const char* broken : {R"({})", R"({"resource_changes": [{"address": "a"}]})",
                             R"({"resource_changes": [{"address": "a", "action": "explode",
                                 "before": null, "after": null, "after_unknown": [],
                                 "changed": [], "sensitive": []}]})"}) {
    EXPECT_TRUE(absl::IsInvalidArgument(ChangesFromPlanJson(Json::parse(broken)).status()))
        << broken;
  }
}

// An empty list gives this sentence alone, without the legend or the totals.
TEST(PlanPrintTest, NothingToDo) { EXPECT_EQ(FormatPlan({}), "No changes."); }

TEST(PlanPrintTest, WorkLeftUndoneIsOneLine) {
  // The four counts go by position: a dependency failed, the run was interrupted, the state cannot
  // be written, the plugin ended. With one reason the number stands once; with several the total
  // comes first and zero counts are left out, as in 3 + 4 = 7.
  const struct {
    UndoneCounts counts;
    std::string want;
  } cases[] = {
      {{0, 0, 0, 0}, ""},
      {{1, 0, 0, 0}, "Error: 1 operation not attempted because a dependency failed"},
      {{0, 37, 0, 0}, "Error: 37 operations not attempted because the run was interrupted"},
      {{0, 0, 0, 2}, "Error: 2 operations not attempted because the plugin ended"},
      {{3, 0, 4, 0},
       "Error: 7 operations not attempted: 3 because a dependency failed, 4 because the state "
       "cannot be written"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUndone(c.counts, "operation", "not attempted"), c.want);
  }
  // The noun and the words for what was not done come from the caller; the plural just adds an s.
  EXPECT_EQ(FormatUndone({0, 2, 0, 0}, "resource", "not planned"),
            "Error: 2 resources not planned because the run was interrupted");
}

}  // namespace
}  // namespace host
