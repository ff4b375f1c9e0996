// Variables, for_each, depends_on, lifecycle, outputs and the required
// plugin version as the configuration parser takes them in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/plan/config.h"
#include "host/plan/provider_version.h"
#include "host/plan/variables.h"
#include "support/status_macros.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A configuration with these top-level members beside the provider.
std::string configWith(const std::string& members) {
  // The provider member ends in a comma, so members must hold at least one whole top-level member,
  // written without outer braces. An empty string would leave that comma before the closing brace.
  return R"({"provider": {"fake": {}}, )" + members + "}";
}

// The box's name is nothing but the reference, so the parsed literal shows directly which source
// supplied the value. The default "d" is what is left when no other source speaks.
const char kTenant[] = R"("variable": {"tenant": {"type": "string", "default": "d"}},
    "resource": {"box": {"a": {"name": "${var.tenant}"}}})";

// A parse failure comes back as text instead of an assertion, so a failing row shows its message
// beside the wanted value and the remaining rows still run. Index 0 is right only while kTenant
// declares one resource with one attribute.
std::string nameOfA(const VariableInputs& in) {
  absl::StatusOr<Config> cfg = ParseConfig(configWith(kTenant), in);
  if (!cfg.ok()) return "error: " + std::string(cfg.status().message());
  return cfg->resources[0].attributes[0].second.literal.get<std::string>();
}

// The rows add one source at a time: default, file, second file, environment, --var and saved
// values. A row keeps the weaker sources in place, so it proves that the new one overrides them
// and not merely that it is read.
TEST(Variables, LaterSourcesWin) {
  // A variable file is given as its name and its JSON text, so nothing is read from disk. The name
  // comes back in messages, as in "--var-file v.json" further down.
  const std::vector<std::pair<std::string, std::string>> f1 = {{"f1", R"({"tenant": "f1"})"}};
  const std::vector<std::pair<std::string, std::string>> both = {{"f1", R"({"tenant": "f1"})"},
                                                                 {"f2", R"({"tenant": "f2"})"}};
  struct Case {
    // The braces fill the inputs in this order: files, --var assignments, environment, the
    // function that asks a terminal, and a saved plan's values.
    VariableInputs in;
    std::string want;
  } cases[] = {
      {{}, "d"},
      {{f1, {}, {}, nullptr, std::nullopt}, "f1"},
      {{both, {}, {}, nullptr, std::nullopt}, "f2"},
      {{both, {}, {{"tenant", "env"}}, nullptr, std::nullopt}, "env"},
      {{both, {"tenant=v1", "tenant=v2"}, {{"tenant", "env"}}, nullptr, std::nullopt}, "v2"},
      // A saved plan's values stand alone.
      {{both, {"tenant=v1"}, {{"tenant", "env"}}, nullptr, Json{{"tenant", "saved"}}}, "saved"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOfA(c.in), c.want);
}

// CheckVariableValue is called directly here, without a configuration around it. It returns the
// converted value, so the text "42" for a number has to come back as the integer 42 and not merely
// be accepted.
TEST(Variables, ValuesAreCheckedAgainstTheirType) {
  const VariableDecl number{"n", "number", std::nullopt, "", false};
  const VariableDecl flag{"b", "bool", std::nullopt, "", false};
  const VariableDecl strings{"m", "map", std::nullopt, "", false};
  // This type describes a map whose values are objects with exactly the members id and n. The rows
  // below show both sides of that rule: {"id": "x"} lacks n and is refused, and an additional m is
  // refused too.
  const VariableDecl objects{"o", Json{{"map", {{"id", "string"}, {"n", "number"}}}}, std::nullopt,
                             "", false};
  struct Case {
    // Rows share the four declarations above through pointers, so those must stay alive for as
    // long as the table is used.
    const VariableDecl* decl;
    Json value;
    // True when the value arrives as text and has to be parsed by its type, so "true" becomes a
    // bool and "{...}" a map. False when it is already JSON, where the kind must match as it
    // stands.
    bool text;
    std::optional<Json> want;  // none: refused
  } cases[] = {
      {&number, "42", true, Json(42)},
      {&number, "-7", true, Json(-7)},
      {&number, "4.5", true, std::nullopt},
      {&number, "42", false, std::nullopt},  // a file's "42" is a string
      {&number, 1.5, false, std::nullopt},
      {&flag, "true", true, Json(true)},
      {&flag, "yes", true, std::nullopt},
      {&strings, R"({"a": "x"})", true, Json{{"a", "x"}}},
      {&strings, Json{{"a", 1}}, false, std::nullopt},
      {&objects, Json{{"k", {{"id", "x"}, {"n", 2}}}}, false, Json{{"k", {{"id", "x"}, {"n", 2}}}}},
      {&objects, Json{{"k", {{"id", "x"}}}}, false, std::nullopt},  // a member missing
      {&objects, Json{{"k", {{"id", "x"}, {"n", 2}, {"m", 1}}}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Json> got = CheckVariableValue(*c.decl, c.value, c.text);
    if (c.want) {
      // A refusal is replaced by the string "refused", which equals none of the wanted values.
      // Reading the value of a failed result directly would end the whole test program.
      EXPECT_EQ(got.value_or(Json("refused")), *c.want) << c.value.dump();
    } else {
      // The streamed text is evaluated only when the expectation fails, which means that got holds
      // a value, so got->dump() is not reached for a refusal.
      EXPECT_FALSE(got.ok()) << c.value.dump() << " took as " << got->dump();
    }
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too. Where
// a close name is declared the message suggests it; the last row declares no variables and gets no
// suggestion.
TEST(Variables, MistakesNameTheVariableAndTheWayOut) {
  // Without a default, an empty input has to fail for the missing value. The row with "tennant=1"
  // leaves tenant unset as well, yet expects only the undeclared name to be reported: the
  // misspelling is the more useful of the two complaints.
  const char kNoDefault[] = R"("variable": {"tenant": {"type": "number"}},
      "resource": {"box": {"a": {"size": "${var.tenant}"}}})";
  struct Case {
    std::string config;
    VariableInputs in;
    std::string error;
  } cases[] = {
      {kNoDefault,
       {},
       "variable \"tenant\" has no value: give it a value with --var tenant=VALUE, in a "
       "--var-file, in the environment as VELDMARK_VAR_tenant, or as a \"default\""},
      {kNoDefault,
       {{}, {"tenant=many"}, {}, nullptr, std::nullopt},
       "--var tenant: variable \"tenant\" (type number): expected a whole number, not \"many\""},
      {kNoDefault,
       {{}, {"tennant=1"}, {}, nullptr, std::nullopt},
       "--var tennant sets the undeclared variable \"tennant\"; did you mean tenant?"},
      {kNoDefault,
       {{{"v.json", R"({"tenant": "1"})"}}, {}, {}, nullptr, std::nullopt},
       "--var-file v.json: variable \"tenant\" (type number): expected a whole number"},
      {R"("variable": {"tenant": {"default": "t"}},
          "resource": {"box": {"a": {"name": "${var.tenat}"}}})",
       {},
       "box.a: attribute \"name\": refers to the undeclared variable \"tenat\"; did you mean "
       "tenant?"},
      {R"("resource": {"box": {"a": {"name": "${each.key}"}}})",
       {},
       "box.a: attribute \"name\": ${each.key} stands only in a resource with for_each"},
      {R"("resource": {"box": {"a": {"name": "x"}}})",
       {{}, {"tenant=1"}, {}, nullptr, std::nullopt},
       "--var tenant sets the undeclared variable \"tenant\""},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Config> cfg = ParseConfig(configWith(c.config), c.in);
    // An accepted configuration ends the test here, so the rows after it do not run.
    ASSERT_FALSE(cfg.ok()) << c.config;
    EXPECT_EQ(std::string(cfg.status().message()), c.error);
  }
}

// Three variables get their values in three ways: zone by assignment, kept by its default, and
// tenant by neither, which leaves it as the one to ask for.
TEST(Variables, ATerminalIsAskedOnlyForWhatNothingSets) {
  std::vector<std::string> asked;
  VariableInputs in;
  in.assignments = {"zone=z"};
  in.ask = [&](const VariableDecl& d) -> std::optional<std::string> {
    asked.push_back(d.name);
    return "typed";
  };
  // The name joins the three values with dots, so the single literal "typed.z.k" checks the
  // answer, the assignment and the default together.
  ASSERT_OK_AND_ASSIGN(Config cfg, ParseConfig(configWith(R"(
      "variable": {"tenant": {}, "zone": {}, "kept": {"default": "k"}},
      "resource": {"box": {"a": {"name": "${var.tenant}.${var.zone}.${var.kept}"}}})"),
                                               in));
  EXPECT_THAT(asked, ElementsAre("tenant"));
  EXPECT_EQ(cfg.resources[0].attributes[0].second.literal, "typed.z.k");
}

// A for_each over a variable and one over a literal map are expanded side by side. The items use
// their own key to find the box of the same key, which works because both maps have the keys vm2
// and vm10.
TEST(ForEach, MakesAnInstancePerKeyThatRefersToItsPeers) {
  ASSERT_OK_AND_ASSIGN(Config cfg, ParseConfig(configWith(R"(
      "variable": {"vms": {"type": {"map": {"size": "number"}},
                           "default": {"vm2": {"size": 2}, "vm10": {"size": 10}}}},
      "resource": {
        "box": {"b": {"for_each": "${var.vms}", "name": "${each.key}", "size": "${each.value.size}"}},
        "item": {"i": {"for_each": {"vm2": "red", "vm10": "blue"}, "color": "${each.value}",
                       "box_id": "${box.b[each.key].id}", "value": "${box.b[\"vm2\"].name}"}}})")));
  std::vector<std::string> addresses;
  for (const ResourceConfig& rc : cfg.resources) addresses.push_back(rc.address);
  // Here vm2 comes before vm10, although plain text order would put "vm10" first because '1' sorts
  // before '2'. The indexes used below rest on this order.
  EXPECT_THAT(addresses, ElementsAre("box.b[\"vm2\"]", "box.b[\"vm10\"]", "item.i[\"vm2\"]",
                                     "item.i[\"vm10\"]"));
  const ResourceConfig& vm10 = cfg.resources[1];
  EXPECT_EQ(vm10.attributes[0].second.literal, "vm10");
  EXPECT_EQ(vm10.attributes[1].second.literal, 10);  // the whole value keeps its type
  const ResourceConfig& item10 = cfg.resources[3];
  // In box_id, each.key has become vm10, while value names "vm2" outright. The instance therefore
  // depends on two boxes, one of them with a different key from its own.
  EXPECT_THAT(item10.dependencies, ElementsAre("box.b[\"vm10\"]", "box.b[\"vm2\"]"));
  // Attributes stand in name order, not as written: box_id, color, value. Index 1 is therefore
  // color.
  EXPECT_EQ(item10.attributes[1].second.literal, "blue");
}

// box.c reads a value from box.b["x"] and also lists all of box.b and view.v in depends_on. The
// whole-resource name must spread to both instances without listing "x" twice.
TEST(ForEach, DependsOnOrdersEveryInstanceWithoutAReference) {
  ASSERT_OK_AND_ASSIGN(Config cfg, ParseConfig(configWith(R"(
      "resource": {
        "box": {"b": {"for_each": {"x": "1", "y": "2"}, "name": "${each.key}"},
                "c": {"name": "${box.b[\"x\"].name}", "depends_on": ["box.b", "view.v"],
                      "lifecycle": {"prevent_destroy": true, "ignore_changes": ["size"]}}},
        "view": {"v": {"name": "v"}}})")));
  // The lookup goes by address, so the test does not depend on where expansion places box.c.
  const ResourceConfig& c = cfg.resources[cfg.index.at("box.c")];
  EXPECT_THAT(c.dependencies, ElementsAre("box.b[\"x\"]", "box.b[\"y\"]", "view.v"));
  // Dependencies that no attribute refers to are also listed here. box.b["x"] is left out because
  // the name takes its value from it; "y" and view.v come from depends_on alone.
  EXPECT_THAT(c.orderOnly, ElementsAre("box.b[\"y\"]", "view.v"));
  EXPECT_TRUE(c.preventDestroy);
  EXPECT_THAT(c.ignoreChanges, ElementsAre("size"));
  EXPECT_EQ(c.attributes.size(), 1u);  // the block's own keys are no attributes
}

TEST(ForEach, MistakesNameTheResource) {
  struct Case {
    // Holds the value of "resource" and may go on with more top-level members after it, as the row
    // with the sensitive variable does.
    std::string resources;
    // Once for_each has been expanded the message names the instance, as box.b["x"]. A mistake in
    // for_each itself is reported under the plain address box.b.
    std::string error;
  } cases[] = {
      {R"({"box": {"b": {"for_each": ["x"], "name": "n"}}})",
       "box.b: for_each must be a map: an object, or \"${var.NAME}\" of a map variable"},
      {R"({"box": {"b": {"for_each": {"a\"b": "1"}, "name": "n"}}})",
       "box.b: for_each key \"a\"b\": a key is printable text without '\"', '\\', ']', '}' or "
       "'$'"},
      {R"({"box": {"b": {"for_each": {"x": "1"}, "name": "${each.value.size}"}}})",
       "box.b[\"x\"]: attribute \"name\": each.value of key \"x\" has no member \"size\""},
      {R"({"box": {"b": {"for_each": {"x": "1"}, "name": "n"}, "c": {"name": "${box.b.name}"}}})",
       "box.c: refers to box.b, which has for_each: name one instance, as box.b[\"KEY\"]"},
      {R"({"box": {"b": {"for_each": "${var.m}", "name": "${each.key}"}}},
          "variable": {"m": {"type": "map", "sensitive": true, "default": {"k": "v"}}})",
       "box.b: for_each cannot take the sensitive variable \"m\": its keys name resources, which "
       "are shown"},
      {R"({"box": {"c": {"name": "n", "depends_on": ["box.d"]}}})",
       "box.c: depends_on names unknown resource box.d"},
      {R"({"box": {"c": {"name": "n", "lifecycle": {"prevent_destroi": true}}}})",
       "box.c: lifecycle: unknown key \"prevent_destroi\"; did you mean prevent_destroy?"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Config> cfg = ParseConfig(configWith(R"("resource": )" + c.resources));
    ASSERT_FALSE(cfg.ok()) << c.resources;
    EXPECT_EQ(std::string(cfg.status().message()), c.error);
  }
}

// Sensitivity follows the value: "x-${var.pw}" is marked although only part of it is secret, and
// the output pw is marked without saying so itself.
TEST(Outputs, ASensitiveVariableMarksWhatItFlowsInto) {
  ASSERT_OK_AND_ASSIGN(Config cfg, ParseConfig(configWith(R"(
      "variable": {"pw": {"sensitive": true, "default": "hunter2"}, "n": {"default": "n"}},
      "resource": {"box": {"a": {"name": "${var.n}", "secret": "x-${var.pw}"}}},
      "output": {"pw": {"value": "${var.pw}"}, "name": {"value": "${box.a.name}",
                 "description": "the box's name"}})")));
  const auto& attrs = cfg.resources[0].attributes;
  EXPECT_FALSE(attrs[0].second.sensitive);
  EXPECT_TRUE(attrs[1].second.sensitive);
  // Stops before the indexing below could run past the end. Outputs stand in name order, so "name"
  // is at 0 and "pw" at 1, the reverse of how they are written.
  ASSERT_EQ(cfg.outputs.size(), 2u);
  EXPECT_EQ(cfg.outputs[0].name, "name");
  EXPECT_FALSE(cfg.outputs[0].sensitive);
  EXPECT_TRUE(cfg.outputs[1].sensitive);
  EXPECT_TRUE(cfg.resources[0].referenced);      // the output keeps its planned values
  EXPECT_EQ(cfg.variables.at("pw"), "hunter2");  // for a saved plan
}

// Parts left out count as zero, so "= 1.4" matches 1.4.0, and a comma means that both conditions
// must hold. With "~>" the last part written may grow: "~> 1.4" takes 1.9 but not 2.0, and "~>
// 1.4.2" takes 1.4.9 but not 1.5.0.
TEST(ProviderVersion, ConstraintsAgainstTheReportedVersion) {
  struct Case {
    std::string constraint, version;
    // The code separates a plugin that does not fit (failed precondition) from a constraint that
    // cannot be read (invalid argument). An empty constraint accepts even a plugin that reports no
    // version.
    absl::StatusCode want;
  } cases[] = {
      {"", "", absl::StatusCode::kOk},
      {"1.4.2", "1.4.2", absl::StatusCode::kOk},
      {"= 1.4", "1.4.0", absl::StatusCode::kOk},
      {">= 1.2, < 2.0", "1.9.9", absl::StatusCode::kOk},
      {">= 1.2, < 2.0", "2.0.0", absl::StatusCode::kFailedPrecondition},
      {"~> 1.4", "1.9", absl::StatusCode::kOk},
      {"~> 1.4", "2.0", absl::StatusCode::kFailedPrecondition},
      {"~> 1.4.2", "1.4.9", absl::StatusCode::kOk},
      {"~> 1.4.2", "1.5.0", absl::StatusCode::kFailedPrecondition},
      {"!= 1.4.2", "1.4.2", absl::StatusCode::kFailedPrecondition},
      {">= 0.1", "", absl::StatusCode::kFailedPrecondition},  // reports none
      {">= one", "1.0", absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckProviderVersion("fake", c.constraint, c.version).code(), c.want)
        << c.constraint << " against " << c.version;
  }
  EXPECT_EQ(CheckProviderVersion("fake", ">= 2.0", "1.4.2").message(),
            "the configuration requires fake version >= 2.0, but the plugin is version 1.4.2");
}

}  // namespace
}  // namespace host
