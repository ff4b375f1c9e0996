/*
 * Checks CheckConfig, which compares the known values and the names of the unknown ones with a
 * schema and returns an error for each mistake. A table of cases runs with the tenant's
 * environment variable set; the checks after it run with the variable unset, so the order of the
 * two halves matters.
 */
#include "host/plan/schema_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace host {
namespace {

namespace pb = veldmark::plugin;

// Leaving out zone is no error because it has a default, and leaving out tenant is none while its
// variable is set.
SchemaInfo schema() {
  SchemaInfo s;
  s["vm_name"] = {pb::STRING, false, false, true, false};
  s["count"] = {pb::INTEGER, false, false, false, true};
  s["enabled"] = {pb::BOOLEAN, false, false, false, true};
  s["ref"] = {pb::STRING, false, true};  // computed only
  s["tenant"] = {pb::STRING, false, false, true, false, false, "SCHEMA_CHECK_TENANT"};
  s["zone"] = {pb::STRING, false, false, true, false, true};  // with a default
  return s;
}

TEST(SchemaCheckTest, ReportsWhatThePluginWouldRefuse) {
  // No case in the table gives a tenant, so without this each would report one more error.
  setenv("SCHEMA_CHECK_TENANT", "t1", 1);
  struct Case {
    const char* what;
    Json known;
    std::vector<std::string> unknown;
    std::vector<std::string> errors;
  };
  // A string that holds a number passes as an integer ("3" but not "three"), while the number 1
  // does not pass as a boolean. An unknown name satisfies a required attribute, but is still
  // checked for spelling and for being computed.
  const std::vector<Case> cases = {
      {"all known and right", {{"vm_name", "a"}, {"count", "3"}, {"enabled", true}}, {}, {}},
      {"required known after apply", {{"count", 2}}, {"vm_name"}, {}},
      {"a typo known after apply",
       {},
       {"vm_nmae"},
       {"unknown attribute \"vm_nmae\"; did you mean vm_name?",
        "missing required attribute \"vm_name\""}},
      {"wrong types",
       {{"vm_name", "a"}, {"count", "three"}, {"enabled", 1}},
       {},
       {"attribute \"count\": expected integer, got string",
        "attribute \"enabled\": expected boolean, got integer"}},
      {"a computed attribute set",
       {{"vm_name", "a"}},
       {"ref"},
       {"attribute \"ref\" is computed and cannot be set"}},
  };
  // The messages, each about the attribute it names.
  auto messages = [](const std::vector<ConfigError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) {
      // The quotes are part of the search, so a longer name that contains this one does not match.
      EXPECT_NE(e.message.find("\"" + e.attribute + "\""), std::string::npos) << e.message;
      out.push_back(e.message);
    }
    return out;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messages(CheckConfig(schema(), c.known, c.unknown)), c.errors) << c.what;
  }
  // A required attribute the environment supplies is missing once unset.
  unsetenv("SCHEMA_CHECK_TENANT");
  EXPECT_EQ(messages(CheckConfig(schema(), {{"vm_name", "a"}}, {})),
            (std::vector<std::string>{"missing required attribute \"tenant\" (set it in the "
                                      "configuration or in SCHEMA_CHECK_TENANT)"}));
  // Several missing: in name order, whatever order the schema keeps.
  EXPECT_EQ(messages(CheckConfig(schema(), Json::object(), {})),
            (std::vector<std::string>{"missing required attribute \"tenant\" (set it in the "
                                      "configuration or in SCHEMA_CHECK_TENANT)",
                                      "missing required attribute \"vm_name\""}));
}

}  // namespace
}  // namespace host
