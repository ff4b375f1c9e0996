#include "host/plan/plan_print.h"
#include "host/run/run_report.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(PlanPrintTest, ShowsEachKindOfChangeAndHidesSensitiveValues) {
  PlannedChange create;
  create.action = PlannedChange::Create;
  create.address = "test_object.a";
  create.after = {{"name", "alpha"}, {"size", 10}, {"secret", "hunter2"}, {"unset", nullptr}};
  create.unknown = {"serial"};
  create.sensitive = {"secret"};

  PlannedChange update;
  update.action = PlannedChange::Update;
  update.address = "test_object.b";
  update.before = {{"name", "old"}, {"secret", "pw-old"}, {"on", true}};
  update.after = {{"name", "new"}, {"secret", "pw-new"}, {"on", false}, {"count", 2}};
  update.changed = {"secret", "name", "on", "count", "ref"};
  update.unknown = {"ref"};
  update.sensitive = {"secret"};

  PlannedChange destroy;
  destroy.action = PlannedChange::Delete;
  destroy.address = "test_item.c";

  const std::string text = FormatPlan({create, update, destroy});
  EXPECT_EQ(text,
            "+ test_object.a\n"
            "    name: \"alpha\"\n"
            "    secret: (sensitive)\n"
            "    serial: (known after apply)\n"
            "    size: 10\n"
            "~ test_object.b\n"
            "    count: null → 2\n"
            "    name: \"old\" → \"new\"\n"
            "    on: true → false\n"
            "    ref: null → (known after apply)\n"
            "    secret: (sensitive) → (sensitive)\n"
            "- test_item.c\n"
            "\n"
            "Plan: 1 to add, 1 to change, 1 to destroy.");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pw-"), std::string::npos);
}

TEST(PlanPrintTest, NothingToDo) { EXPECT_EQ(FormatPlan({}), "No changes."); }

TEST(PlanPrintTest, WorkLeftUndoneIsOneLine) {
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
  EXPECT_EQ(FormatUndone({0, 2, 0, 0}, "resource", "not planned"),
            "Error: 2 resources not planned because the run was interrupted");
}

}  // namespace
}  // namespace host
