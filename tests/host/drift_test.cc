/*
 * Checks how the recorded state is compared with what a refresh found, and how the differences are
 * printed. FindDrift takes the recorded resources and a RefreshFindings, whose forget list names
 * vanished objects and whose record list carries fresh copies; FormatDrift turns the result into
 * text.
 */
#include "host/plan/drift.h"

#include <gtest/gtest.h>

namespace host {
namespace {

StateResource resource(const std::string& name, const Json& attributes,
                       std::vector<std::string> sensitive = {}) {
  StateResource r;
  r.type = "t";
  r.name = name;
  r.id = "t-" + name;
  r.attributes = attributes;
  r.sensitive = std::move(sensitive);
  return r;
}

TEST(Drift, NamesWhatIsGoneAndWhatDiffersHidingSecrets) {
  const std::map<std::string, StateResource> recorded = {
      {"t.vm10", resource("vm10", {{"size", 1}})},
      {"t.vm2", resource("vm2", {{"size", 1}, {"key", "old"}}, {"key"})},
      {"t.same", resource("same", {{"size", 1}})},
  };
  RefreshFindings found;
  found.forget.push_back({"t.vm10", false});
  // A copy, so the recorded entry keeps its old values for the comparison.
  StateResource vm2 = recorded.at("t.vm2");
  vm2.attributes = {{"size", 2}, {"key", "new"}, {"note", "added"}};
  found.record.push_back(std::make_shared<const StateResource>(vm2));
  // Only its sensitive attributes differ: no drift to show.
  StateResource same = recorded.at("t.same");
  same.sensitive = {"size"};
  found.record.push_back(std::make_shared<const StateResource>(same));
  const std::vector<Drift> drift = FindDrift(recorded, found);
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_EQ(drift[0].address, "t.vm2");  // natural order
  // A new attribute counts as changed and prints its old value as null. The secret key is named
  // too, but both its values are hidden.
  EXPECT_EQ(drift[0].changed, (std::vector<std::string>{"key", "note", "size"}));
  EXPECT_TRUE(drift[1].gone);
  EXPECT_EQ(FormatDrift(drift),
            "~ t.vm2 (changed outside the host)\n"
            "    key: (sensitive) → (sensitive)\n"
            "    note: null → \"added\"\n"
            "    size: 1 → 2\n"
            "- t.vm10 (gone from the appliance)\n"
            "\n"
            "Refresh: 1 changed, 1 gone outside the host.");
  // Replaced outside the host: only its id differs.
  StateResource replaced = recorded.at("t.same");
  replaced.id = "t-new";
  RefreshFindings idOnly;
  // The other recorded resources are absent from these findings and must not be reported: only an
  // explicit forget entry means gone. The new id alone counts as a change, with no attribute
  // differing.
  idOnly.record.push_back(std::make_shared<const StateResource>(replaced));
  EXPECT_EQ(FormatDrift(FindDrift(recorded, idOnly)),
            "~ t.same (changed outside the host)\n"
            "    id: t-same → t-new\n"
            "\n"
            "Refresh: 1 changed, 0 gone outside the host.");
  EXPECT_EQ(FormatDrift(FindDrift(recorded, RefreshFindings{})),
            "No changes outside the host: the state matches the objects.");
}

}  // namespace
}  // namespace host
