// The Engine in-process, for both protocol versions: configuration with
// defaults and environment defaults, validation, plans, applies with their
// partial-state rules, and reads.
#include "plugin/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace plugin {
namespace {
namespace pb = veldmark::plugin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Lists the variables that testProvider's schemas read, for the fixture to clear. A new EnvDefault
// there needs its name here too, or a value from the surrounding environment or an earlier test
// could change results.
const char* const kEnvVars[] = {"FW_ENDPOINT", "FW_RETRIES", "FW_VERBOSE", "FW_PIN", "FW_LABEL"};

// What the callbacks do; each test sets the parts it needs.
struct Hooks {
  // Counts runs of the callback, not requests: a request refused by the checks before it leaves
  // the count as it was.
  std::atomic<int> configureCalls{0};
  // The values as the callback received them, after the environment and the fallbacks were merged
  // in.
  Values configured;
  // When set, the callback fails with this text and the code Unauthenticated, whatever
  // configureStatus holds.
  std::string configureError;
  absl::Status configureStatus;  // used when configureError is empty
  // An empty function stands for a callback that succeeds and changes nothing. These are plain
  // members without a lock, so a test may replace them only while no call is running.
  std::function<absl::Status(ResourceData&)> create, read, update, del;
  std::atomic<int> checkCalls{0};
  std::atomic<int> readCalls{0};
};

// Builds a provider with one resource type, "thing", whose callbacks share ownership of h. They
// look into h when called, so a test can change their behaviour after the engine has been built.
ProviderDef testProvider(std::shared_ptr<Hooks> h) {
  ProviderDef def;
  // The order matters to the tests: the schema test finds retries at index 2, and configuration
  // errors are expected with verbose before pin.
  def.schema = {
      Attribute::String("endpoint").Required().EnvDefault("FW_ENDPOINT"),
      Attribute::String("token").Optional().Sensitive(),
      Attribute::Int("retries").Optional().EnvDefault("FW_RETRIES", "3"),
      Attribute::Bool("verbose").Optional().EnvDefault("FW_VERBOSE", "false"),
      Attribute::Int("pin").Optional().Sensitive().EnvDefault("FW_PIN"),
  };
  def.configure = [h](ResourceData& rd) -> absl::StatusOr<Meta> {
    // Counted before a failure can return, so a failed run counts as well.
    ++h->configureCalls;
    h->configured = rd.Values();
    if (!h->configureError.empty()) return absl::UnauthenticatedError(h->configureError);
    if (!h->configureStatus.ok()) return h->configureStatus;
    // The explicit std::string fixes the type stored in the metadata. A bare literal would be kept
    // as a char pointer, and the any_cast in wrap below would throw.
    return Meta(std::string("meta"));
  };
  Resource r;
  // The attributes cover the kinds the engine treats differently: required, defaulted, replacing,
  // defaulted from the environment, optional and computed, computed alone, and sensitive. Tests
  // refer to size, flag and pin by the indexes 1, 2 and 6.
  r.schema = {
      Attribute::String("name").Required(),
      Attribute::Int("size").Optional().Default(int64_t{10}),
      Attribute::Bool("flag").Optional().RequiresReplace(),
      Attribute::String("label").Optional().EnvDefault("FW_LABEL", "none"),
      Attribute::String("note").Optional().Computed(),
      Attribute::String("serial").Computed(),
      Attribute::Int("pin").Optional().Sensitive(),
  };
  // Takes a pointer to a member of Hooks rather than the function stored there. Copying the
  // function at this point would freeze it while it is still empty, before a test has set it.
  auto wrap = [](std::function<absl::Status(ResourceData&)> Hooks::*member,
                 std::shared_ptr<Hooks> h) {
    return [h, member](ResourceData& rd, const Meta& meta) {
      // Checked on each resource callback, so any test that reaches one also proves that the
      // metadata from configure arrived whole.
      EXPECT_EQ(std::any_cast<std::string>(meta), "meta");
      return (*h.*member) ? (*h.*member)(rd) : absl::OkStatus();
    };
  };
  r.Create = wrap(&Hooks::create, h);
  r.Read = wrap(&Hooks::read, h);
  r.Update = wrap(&Hooks::update, h);
  r.Delete = wrap(&Hooks::del, h);
  r.cannotReplaceReason = "things stay";
  // The count lets a test show that the check was skipped, which an empty list of errors could not
  // tell from a check that passed.
  r.CheckConfig = [h](const ResourceData& rd) {
    ++h->checkCalls;
    std::vector<std::string> found;
    if (rd.GetString("name") == "bad") found.push_back("attribute \"name\": \"bad\" is refused");
    return found;
  };
  // An import of an id that does not start with the configured name is refused.
  r.CheckImport = [](const ResourceData& rd) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // with the name "box" the id "box-1" passes and "other-1" does not.
    if (rd.Id().rfind(rd.GetString("name"), 0) == 0) return absl::OkStatus();
    return absl::InvalidArgumentError("the id " + rd.Id() + " is not " + rd.GetString("name"));
  };
  def.resources["thing"] = r;
  return def;
}

// The parameter is the protocol version. The helpers build a request, encode its values in that
// version's form and call the engine directly, so one test body serves both versions.
class EngineTest : public ::testing::TestWithParam<int> {
 protected:
  // The variables are cleared after the engine has been built, and tests set theirs later still.
  // That works because the engine reads the environment when it handles a call, not at
  // construction.
  EngineTest() : engine_(testProvider(hooks_), GetParam()) {
    for (const char* v : kEnvVars) unsetenv(v);
  }
  // Cleared again so that nothing set here reaches tests that run later in the same process.
  ~EngineTest() override {
    for (const char* v : kEnvVars) unsetenv(v);
  }

  int version() const { return GetParam(); }

  // Attribute values in the form of the version under test.
  pb::AttributeValues attrs(const Values& values) const {
    pb::AttributeValues out;
    EncodeValues(version(), values, &out);
    return out;
  }
  // Decodes by the schema of "thing", so it suits resource attributes but not the provider's
  // configuration. A decoding error fails the test, though the values are still returned.
  Values decode(const pb::AttributeValues& in) const {
    auto [values, errors] = DecodeValues(version(), in, resourceSchema_);
    EXPECT_TRUE(errors.empty());
    return values;
  }
  pb::ConfigureProviderResponse configureResponse(const Values& config) {
    pb::ConfigureProviderRequest req;
    *req.mutable_config() = attrs(config);
    pb::ConfigureProviderResponse resp;
    engine_.ConfigureProvider(req, &resp);
    return resp;
  }
  std::vector<std::string> configure(const Values& config) {
    auto resp = configureResponse(config);
    return {resp.errors().begin(), resp.errors().end()};
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // with an unconfigured provider.
  void configureOk() { ASSERT_THAT(configure({{"endpoint", std::string("e")}}), ElementsAre()); }

  // A missing config stands for a resource that has left the configuration, and a missing prior
  // for one that does not exist yet. In both cases the field stays unset in the request instead of
  // being sent empty.
  pb::PlanResourceChangeResponse plan(const std::optional<Values>& config,
                                      const std::optional<std::pair<std::string, Values>>& prior) {
    pb::PlanResourceChangeRequest req;
    req.set_type_name("thing");
    if (config) *req.mutable_config() = attrs(*config);
    if (prior) {
      req.mutable_prior()->set_id(prior->first);
      *req.mutable_prior()->mutable_attributes() = attrs(prior->second);
    }
    pb::PlanResourceChangeResponse resp;
    engine_.PlanResourceChange(req, &resp);
    return resp;
  }

  // Without a priorId no prior is sent, and the values in prior are ignored. The planned values
  // are set even when empty, as the deletes rely on.
  pb::ApplyResourceChangeResponse apply(pb::Action action, const Values& planned,
                                        const std::string& priorId = "", const Values& prior = {}) {
    pb::ApplyResourceChangeRequest req;
    req.set_type_name("thing");
    req.set_action(action);
    *req.mutable_planned() = attrs(planned);
    if (!priorId.empty()) {
      req.mutable_prior()->set_id(priorId);
      *req.mutable_prior()->mutable_attributes() = attrs(prior);
    }
    pb::ApplyResourceChangeResponse resp;
    engine_.ApplyResourceChange(req, &resp);
    return resp;
  }

  // The importing flag separates an import's first read from a refresh; the resource's import
  // check depends on it.
  pb::ReadResourceResponse read(const std::string& id, const Values& current,
                                bool importing = false) {
    pb::ReadResourceRequest req;
    req.set_type_name("thing");
    req.set_importing(importing);
    req.mutable_current()->set_id(id);
    *req.mutable_current()->mutable_attributes() = attrs(current);
    pb::ReadResourceResponse resp;
    engine_.ReadResource(req, &resp);
    return resp;
  }

  // Must stay declared before resourceSchema_ and engine_: members are initialised in the order of
  // declaration, and both of those are built from hooks_.
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  // A second provider is built just to copy its schema. Its callbacks share the same hooks but are
  // not run.
  Schema resourceSchema_ = testProvider(hooks_).resources["thing"].schema;
  Engine engine_;
};

// Runs each EngineTest body once for version 4, where values travel as text, and once for version
// 5, where they carry their type. The suffix v4 or v5 in the test's name tells which one failed.
INSTANTIATE_TEST_SUITE_P(Versions, EngineTest, ::testing::Values(4, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// A char pointer also converts to bool, so making the std::string here settles which kind of value
// is meant.
Value S(const char* s) { return std::string(s); }

// The schema is asked for without configuring first, as a host needs it before it can put a
// configuration together.
TEST_P(EngineTest, SchemaCarriesAttributesAndTheAgreedVersion) {
  pb::GetSchemaResponse resp;
  engine_.GetSchema({}, &resp);
  EXPECT_EQ(resp.protocol_version(), version());
  ASSERT_EQ(resp.provider().attributes_size(), 5);
  const auto& retries = resp.provider().attributes(2);
  EXPECT_EQ(retries.name(), "retries");
  EXPECT_EQ(retries.type(), pb::INTEGER);
  EXPECT_EQ(retries.env_var(), "FW_RETRIES");
  // Presence is checked apart from the text, because an empty text alone could not tell a missing
  // fallback from an empty one.
  EXPECT_TRUE(retries.has_env_fallback());
  EXPECT_EQ(retries.env_fallback(), "3");
  const pb::Schema& thing = resp.resources().at("thing");
  const auto& size = thing.attributes(1);
  EXPECT_TRUE(size.has_default());
  // The default is sent as text under both versions, even though the attribute is an integer.
  EXPECT_EQ(size.default_text(), "10");
  EXPECT_FALSE(size.requires_replace());
  EXPECT_TRUE(thing.attributes(2).requires_replace());
  EXPECT_TRUE(thing.attributes(6).sensitive());
  EXPECT_EQ(thing.cannot_replace_reason(), "things stay");
  EXPECT_EQ(resp.provider().cannot_replace_reason(), "");
}

// The code and hint of an error, as the host receives them.
std::pair<absl::StatusCode, std::string> detail(const pb::ErrorDetail& d) {
  // The code travels as a plain integer and is cast back here, so that expectations can name absl
  // codes.
  return {static_cast<absl::StatusCode>(d.code()), d.hint()};
}

// Three requests go through three stages: refused by the schema, failed by the callback, and
// refused because the callback has already run. The first does not use up the one attempt, or the
// second could not reach the callback.
TEST_P(EngineTest, ConfigureErrorsCarryTheirCodeAndHint) {
  auto refused = configureResponse({});
  ASSERT_EQ(refused.errors_size(), 1);
  ASSERT_EQ(refused.error_details_size(), 1);
  EXPECT_EQ(detail(refused.error_details(0)),
            std::make_pair(absl::StatusCode::kInvalidArgument, std::string()));

  // The code and the hint must arrive apart from the message: the error text below is "login
  // refused" alone, without the hint mixed in.
  hooks_->configureStatus =
      WithHint(absl::UnauthenticatedError("login refused"), "check the credentials");
  auto failed = configureResponse({{"endpoint", S("e")}});
  EXPECT_THAT(failed.errors(), ElementsAre("login refused"));
  ASSERT_EQ(failed.error_details_size(), 1);
  EXPECT_EQ(detail(failed.error_details(0)), std::make_pair(absl::StatusCode::kUnauthenticated,
                                                            std::string("check the credentials")));

  auto again = configureResponse({{"endpoint", S("e")}});
  ASSERT_EQ(again.error_details_size(), 1);
  EXPECT_EQ(detail(again.error_details(0)).first, absl::StatusCode::kFailedPrecondition);
}

TEST_P(EngineTest, CallbackErrorsKeepTheirCodeAndHint) {
  struct Case {
    absl::Status status;
    absl::StatusCode code;
    std::string hint;
  };
  // The last row wraps a hint in an empty one and expects an empty hint back, so the outer hint
  // replaces the inner one even when it says nothing.
  const Case cases[] = {
      {absl::NotFoundError("gone"), absl::StatusCode::kNotFound, ""},
      {WithHint(absl::UnavailableError("busy"), "retry later"), absl::StatusCode::kUnavailable,
       "retry later"},
      {WithHint(WithHint(absl::AbortedError("x"), "first"), ""), absl::StatusCode::kAborted, ""},
  };
  // Needed first, since otherwise the calls would be refused with FailedPrecondition before
  // reaching a callback.
  configureOk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    // Copied so that the hooks own their status; they stay installed after this round of the loop.
    auto status = c.status;
    // The assignment runs from right to left: del takes the lambda and the other three get copies,
    // so the four calls below fail in the same way.
    hooks_->read = hooks_->update = hooks_->create =
        hooks_->del = [status](ResourceData&) { return status; };
    const auto expected = std::make_pair(c.code, c.hint);
    auto r = read("thing/1", {{"name", S("a")}});
    EXPECT_EQ(r.error(), c.status.message());
    EXPECT_EQ(detail(r.error_detail()), expected);
    EXPECT_EQ(detail(apply(pb::CREATE, {{"name", S("a")}}).error_detail()), expected);
    // An id with empty prior attributes is enough for the helper to send a prior, which an update
    // needs in order to name its object.
    EXPECT_EQ(detail(apply(pb::UPDATE, {{"name", S("a")}}, "thing/1", {}).error_detail()),
              expected);
    EXPECT_EQ(detail(apply(pb::DELETE, {}, "thing/1", {{"name", S("a")}}).error_detail()),
              expected);
  }
  // What the framework refuses itself.
  hooks_->create = [](ResourceData&) { return absl::OkStatus(); };
  // Success without an id is a mistake in the plugin and is reported as Internal. The misspelled
  // "nmae" below is a mistake in the request and is reported as InvalidArgument.
  EXPECT_EQ(detail(apply(pb::CREATE, {{"name", S("a")}}).error_detail()).first,
            absl::StatusCode::kInternal);
  EXPECT_EQ(detail(apply(pb::CREATE, {{"nmae", S("a")}}).error_detail()).first,
            absl::StatusCode::kInvalidArgument);
}

// The two refusals differ in who can act on them: a provider not configured yet is a matter of
// order, an unknown type one of wrong input.
TEST_P(EngineTest, RefusedCallsSayWhyInTheirCode) {
  EXPECT_EQ(detail(read("thing/1", {{"name", S("a")}}).error_detail()).first,
            absl::StatusCode::kFailedPrecondition);
  configureOk();
  // Built by hand because the read helper sends the type "thing".
  pb::ReadResourceRequest req;
  req.set_type_name("nothing");
  req.mutable_current()->set_id("x");
  pb::ReadResourceResponse resp;
  engine_.ReadResource(req, &resp);
  EXPECT_EQ(resp.error(), "unknown resource type \"nothing\"");
  EXPECT_EQ(detail(resp.error_detail()).first, absl::StatusCode::kInvalidArgument);
}

// Each attribute takes a different route: endpoint and verbose from the environment, token from
// the configuration, retries from its fallback. The text "1" becomes true and beats the fallback
// "false". pin has no source and must be missing from the values, not zero.
TEST_P(EngineTest, ConfigureAppliesFallbacksEnvironmentAndConfigurationInThatOrder) {
  setenv("FW_ENDPOINT", "from-env", 1);
  setenv("FW_VERBOSE", "1", 1);
  setenv("FW_RETRIES", "", 1);  // empty counts as unset
  EXPECT_THAT(configure({{"token", S("tok")}}), ElementsAre());
  EXPECT_EQ(hooks_->configured, (Values{{"endpoint", S("from-env")},
                                        {"token", S("tok")},
                                        {"retries", int64_t{3}},
                                        {"verbose", true}}));
}

// Both attributes have a value in each place. For retries the configured 1 must win over the 7 in
// the variable.
TEST_P(EngineTest, ConfigurationWinsOverTheEnvironment) {
  setenv("FW_ENDPOINT", "from-env", 1);
  setenv("FW_RETRIES", "7", 1);
  EXPECT_THAT(configure({{"endpoint", S("mine")}, {"retries", int64_t{1}}}), ElementsAre());
  EXPECT_EQ(hooks_->configured.at("endpoint"), S("mine"));
  EXPECT_EQ(hooks_->configured.at("retries"), Value(int64_t{1}));
}

// Errors are gathered rather than stopping at the first, with unreadable variables ahead of the
// missing attribute. The message for verbose quotes its value; the one for pin must not, since
// that attribute is sensitive.
TEST_P(EngineTest, ConfigurationErrorsNameTheVariableAndHideSensitiveValues) {
  setenv("FW_VERBOSE", "maybe", 1);
  setenv("FW_PIN", "s3cr3t", 1);
  auto errors = configure({});
  EXPECT_THAT(errors, ElementsAre("invalid value for FW_VERBOSE: \"maybe\" is not a boolean",
                                  "invalid value for FW_PIN: the value is not an integer",
                                  "missing required attribute \"endpoint\" (set it in the "
                                  "configuration or in FW_ENDPOINT)"));
  for (const auto& e : errors) EXPECT_THAT(e, Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(hooks_->configureCalls, 0);
  // A failed check does not use up the one configure call.
  unsetenv("FW_VERBOSE");
  unsetenv("FW_PIN");
  configureOk();
  EXPECT_EQ(hooks_->configureCalls, 1);
}

// Covers both sides of the one successful configure: resource calls are refused before it, and a
// second configure is refused after it without running the callback again.
TEST_P(EngineTest, ConfigureRunsOnceAndResourceCallsWaitForIt) {
  // A plan reports its errors as a list, while an apply carries a single error text.
  EXPECT_THAT(plan(Values{{"name", S("a")}}, std::nullopt).errors(),
              ElementsAre("provider is not configured"));
  EXPECT_EQ(apply(pb::CREATE, {{"name", S("a")}}).error(), "provider is not configured");
  configureOk();
  EXPECT_THAT(configure({{"endpoint", S("e")}}), ElementsAre("provider already configured"));
  EXPECT_EQ(hooks_->configureCalls, 1);
}

// Once the callback has run and failed, the attempt is spent. Resource calls get the same answer
// as if configure had never been called, but another configure is told that it already failed.
TEST_P(EngineTest, AFailedConfigureKeepsResourceCallsOut) {
  hooks_->configureError = "ULEX request error: 401('Unauthorized')";
  EXPECT_THAT(configure({{"endpoint", S("e")}}),
              ElementsAre("ULEX request error: 401('Unauthorized')"));
  // Shows that the refusal comes from the engine before the hook is reached; the error text alone
  // could not prove that.
  bool called = false;
  hooks_->read = [&](ResourceData&) {
    called = true;
    return absl::OkStatus();
  };
  EXPECT_EQ(read("x", {{"name", S("a")}}).error(), "provider is not configured");
  EXPECT_FALSE(called);
  EXPECT_THAT(configure({{"endpoint", S("e")}}),
              ElementsAre("provider configuration already failed"));
  EXPECT_EQ(hooks_->configureCalls, 1);
}

// The request is filled in by hand to hold an unknown name, two wrong types and a computed
// attribute at once. Decoding errors come first, in name order (colour, pin, size), followed by
// the missing name and the computed serial.
TEST_P(EngineTest, ValidateReportsUnknownWrongTypeMissingAndComputed) {
  pb::ValidateResourceConfigRequest req;
  req.set_type_name("thing");
  if (version() == 4) {
    (*req.mutable_config()->mutable_flat())["size"] = "big";
    (*req.mutable_config()->mutable_flat())["pin"] = "12ab";
    (*req.mutable_config()->mutable_flat())["colour"] = "red";
    (*req.mutable_config()->mutable_flat())["serial"] = "s";
  } else {
    (*req.mutable_config()->mutable_typed())["size"].set_string_value("big");
    (*req.mutable_config()->mutable_typed())["pin"].set_string_value("12ab");
    (*req.mutable_config()->mutable_typed())["colour"].set_string_value("red");
    (*req.mutable_config()->mutable_typed())["serial"].set_string_value("s");
  }
  pb::ValidateResourceConfigResponse resp;
  engine_.ValidateResourceConfig(req, &resp);
  std::vector<std::string> errors(resp.errors().begin(), resp.errors().end());
  // Under version 4 the text itself fails to parse and is quoted. Under version 5 the value
  // arrives as a string, so the message names the two types instead.
  std::string sizeError = version() == 4 ? "attribute \"size\": \"big\" is not an integer"
                                         : "attribute \"size\": expected integer, got string";
  // pin is sensitive, so the version 4 message leaves out the text "12ab" where the one for size
  // shows its own.
  std::string pinError = version() == 4 ? "attribute \"pin\": the value is not an integer"
                                        : "attribute \"pin\": expected integer, got string";
  EXPECT_THAT(errors, ElementsAre("unknown attribute \"colour\"", pinError, sizeError,
                                  "missing required attribute \"name\"",
                                  "attribute \"serial\" is computed and cannot be set"));
  for (const auto& e : errors) EXPECT_THAT(e, Not(HasSubstr("12ab")));
}

// The configuration is empty, so this passes only if the check for required attributes runs after
// the environment has been merged in.
TEST_P(EngineTest, ARequiredAttributeSetThroughItsVariableCountsAsPresent) {
  setenv("FW_ENDPOINT", "e", 1);
  EXPECT_THAT(configure({}), ElementsAre());
}

// The planned values hold what is known before creation: the name, the default size and the label
// from the environment. flag and pin have no default and are left out, while note and serial are
// listed as unknown because the provider may fill them in.
TEST_P(EngineTest, PlanCreateIncludesDefaultsAndListsComputedAsUnknown) {
  configureOk();
  // Set after configure, which shows that a resource's environment default is looked up when the
  // plan is made.
  setenv("FW_LABEL", "env-label", 1);
  auto resp = plan(Values{{"name", S("a")}}, std::nullopt);
  EXPECT_THAT(resp.errors(), ElementsAre());
  EXPECT_EQ(resp.action(), pb::CREATE);
  EXPECT_EQ(decode(resp.planned()),
            (Values{{"name", S("a")}, {"size", int64_t{10}}, {"label", S("env-label")}}));
  EXPECT_THAT(resp.planned().unknown(), ElementsAre("note", "serial"));
  // An empty prior is no object: a host may send one for a new resource.
  auto emptyPrior = plan(Values{{"name", S("a")}}, std::make_pair("", Values{}));
  EXPECT_EQ(emptyPrior.action(), pb::CREATE);
  EXPECT_THAT(emptyPrior.planned().unknown(), ElementsAre("note", "serial"));
}

// An attribute that is not configured compares by what a callback would read for it. flag unset
// equals false, pin unset equals 0, and size and label fall back to 10 and "none", so a
// configuration with just the name changes nothing against this prior.
TEST_P(EngineTest, PlanComparesWhatCallbacksWouldRead) {
  configureOk();
  // A prior state holds every attribute, unset ones as empty values.
  Values prior{{"name", S("a")},  {"size", int64_t{10}}, {"flag", false},    {"label", S("none")},
               {"note", S("n1")}, {"serial", S("s1")},   {"pin", int64_t{0}}};
  auto noop = plan(Values{{"name", S("a")}}, std::make_pair("id1", prior));
  EXPECT_EQ(noop.action(), pb::NOOP);
  EXPECT_THAT(noop.changed(), ElementsAre());
  // Computed attributes that are not configured keep their prior value.
  EXPECT_EQ(decode(noop.planned()).at("serial"), S("s1"));
  EXPECT_EQ(decode(noop.planned()).at("note"), S("n1"));

  struct Case {
    Values config;
    pb::Action action;
    std::vector<std::string> changed;
  };
  // The last row lists its changes in schema order, name before flag. It also expects UPDATE
  // although flag requires replacement: the plan reports the change, and the replacement is marked
  // in the schema alone.
  const Case cases[] = {
      {{{"name", S("a")}, {"size", int64_t{11}}}, pb::UPDATE, {"size"}},
      {{{"name", S("a")}, {"label", S("other")}}, pb::UPDATE, {"label"}},
      {{{"name", S("a")}, {"flag", false}, {"size", int64_t{10}}}, pb::NOOP, {}},
      {{{"name", S("b")}, {"flag", true}, {"note", S("n2")}}, pb::UPDATE, {"name", "flag", "note"}},
  };
  for (const Case& c : cases) {
    auto update = plan(c.config, std::make_pair("id1", prior));
    SCOPED_TRACE(update.DebugString());
    EXPECT_EQ(update.action(), c.action);
    EXPECT_EQ(std::vector<std::string>(update.changed().begin(), update.changed().end()),
              c.changed);
    // With a prior state there is nothing left unknown, since computed attributes that are not
    // configured carry their old values over.
    EXPECT_TRUE(update.planned().unknown().empty());
  }
}

// The same refusal must come from validate, from a plan to create and from a plan to update. The
// rest of the test covers the cases in which the check must stay out of the way, by comparing its
// count of runs.
TEST_P(EngineTest, TheResourcesOwnCheckRunsAtValidateAndPlanOnKnownConfigurations) {
  configureOk();
  const std::string refused = "attribute \"name\": \"bad\" is refused";
  pb::ValidateResourceConfigRequest validate;
  validate.set_type_name("thing");
  *validate.mutable_config() = attrs({{"name", S("bad")}});
  pb::ValidateResourceConfigResponse validated;
  engine_.ValidateResourceConfig(validate, &validated);
  EXPECT_THAT(validated.errors(), ElementsAre(refused));

  auto create = plan(Values{{"name", S("bad")}}, std::nullopt);
  EXPECT_THAT(create.errors(), ElementsAre(refused));
  // A refused plan leaves the action unspecified, so it cannot be mistaken for a NOOP.
  EXPECT_EQ(create.action(), pb::ACTION_UNSPECIFIED);
  auto update = plan(Values{{"name", S("bad")}}, std::make_pair("id1", Values{{"name", S("a")}}));
  EXPECT_THAT(update.errors(), ElementsAre(refused));
  EXPECT_EQ(plan(Values{{"name", S("good")}}, std::nullopt).action(), pb::CREATE);

  // Not on what the schema already refuses, nor while a value is unknown,
  // nor for a delete.
  const int calls = hooks_->checkCalls;
  EXPECT_THAT(plan(Values{{"size", int64_t{1}}}, std::nullopt).errors(),
              ElementsAre("missing required attribute \"name\""));
  pb::PlanResourceChangeRequest pending;
  pending.set_type_name("thing");
  *pending.mutable_config() = attrs({{"name", S("bad")}});
  // The name "bad" would be refused if the check ran. With label still unknown the plan has to
  // pass without errors, since a check could misjudge a value it cannot see yet.
  pending.mutable_config()->add_unknown("label");
  pb::PlanResourceChangeResponse pendingResp;
  engine_.PlanResourceChange(pending, &pendingResp);
  EXPECT_THAT(pendingResp.errors(), ElementsAre());
  // Here the bad name is in the prior state. Refusing it would make it impossible to delete such a
  // resource.
  EXPECT_EQ(plan(std::nullopt, std::make_pair("id1", Values{{"name", S("bad")}})).action(),
            pb::DELETE);
  EXPECT_EQ(hooks_->checkCalls, calls);
}

TEST_P(EngineTest, PlanDeletesWhatLeftTheConfiguration) {
  configureOk();
  EXPECT_EQ(plan(std::nullopt, std::make_pair("id1", Values{{"name", S("a")}})).action(),
            pb::DELETE);
  // With neither a configuration nor a prior there is nothing to do, and that is not an error.
  EXPECT_EQ(plan(std::nullopt, std::nullopt).action(), pb::NOOP);
}

// The new state must hold all seven attributes, with those left unset as the empty value of their
// type.
TEST_P(EngineTest, CreateReturnsTheIdAndEveryAttribute) {
  configureOk();
  hooks_->create = [](ResourceData& rd) {
    EXPECT_EQ(rd.GetInt("size"), 10);
    // The plan did not mention flag, and the handle reports it as not set instead of as a
    // configured false.
    EXPECT_FALSE(rd.GetOk("flag").set);
    rd.SetId("thing/1");
    rd.Set("serial", S("s1"));
    return absl::OkStatus();
  };
  auto resp = apply(pb::CREATE, {{"name", S("a")}, {"size", int64_t{10}}});
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.new_state().id(), "thing/1");
  // label is empty here and not "none": apply takes the planned values as they are and does not
  // add defaults, which is the work of the plan.
  EXPECT_EQ(decode(resp.new_state().attributes()), (Values{{"name", S("a")},
                                                           {"size", int64_t{10}},
                                                           {"flag", false},
                                                           {"label", S("")},
                                                           {"note", S("")},
                                                           {"serial", S("s1")},
                                                           {"pin", int64_t{0}}}));
}

// The id decides what the host keeps after a failed create. Without one there is no object to
// record; with one the object exists, and losing its id would leave it behind untracked.
TEST_P(EngineTest, CreateFailuresKeepWhatTheHostMustKnow) {
  configureOk();
  // Failed before an id: nothing exists.
  hooks_->create = [](ResourceData&) { return absl::UnknownError("create failed: 'boom'\n"); };
  auto none = apply(pb::CREATE, {{"name", S("a")}});
  EXPECT_EQ(none.error(), "create failed: 'boom'\n");
  EXPECT_EQ(none.new_state().id(), "");
  // Failed after the id: planned attributes and that id.
  hooks_->create = [](ResourceData& rd) {
    rd.SetId("thing/2");
    rd.Set("serial", S("s2"));
    return absl::UnknownError("read back failed");
  };
  auto partial = apply(pb::CREATE, {{"name", S("a")}});
  EXPECT_EQ(partial.error(), "read back failed");
  EXPECT_EQ(partial.new_state().id(), "thing/2");
  // The serial that the callback set before failing is not in the state: only the planned
  // attributes are returned beside the id.
  EXPECT_EQ(decode(partial.new_state().attributes()), (Values{{"name", S("a")}}));
  // Success without an id would lose the object silently.
  hooks_->create = [](ResourceData&) { return absl::OkStatus(); };
  EXPECT_EQ(apply(pb::CREATE, {{"name", S("a")}}).error(),
            "thing: create reported success but set no id");
}

// The handle starts with the prior's id and the planned values. On failure the state returns to
// the prior attributes but takes the handle's id, "thing/1b" here, because the object may already
// answer to its new id.
TEST_P(EngineTest, UpdateFailureKeepsPriorAttributesWithTheHandlesId) {
  configureOk();
  Values prior{{"name", S("a")}, {"serial", S("s1")}};
  hooks_->update = [](ResourceData& rd) {
    EXPECT_EQ(rd.Id(), "thing/1");
    EXPECT_EQ(rd.GetString("name"), "b");
    rd.SetId("thing/1b");
    return absl::UnknownError("update refused");
  };
  auto failed = apply(pb::UPDATE, {{"name", S("b")}, {"serial", S("s1")}}, "thing/1", prior);
  EXPECT_EQ(failed.error(), "update refused");
  EXPECT_EQ(failed.new_state().id(), "thing/1b");
  EXPECT_EQ(decode(failed.new_state().attributes()), prior);

  hooks_->update = [](ResourceData&) { return absl::OkStatus(); };
  auto ok = apply(pb::UPDATE, {{"name", S("b")}, {"serial", S("s1")}}, "thing/1", prior);
  // The callback set no id this time, so the handle still holds the prior one; unlike a create, an
  // update need not set it.
  EXPECT_EQ(ok.new_state().id(), "thing/1");
  EXPECT_EQ(decode(ok.new_state().attributes()).at("name"), S("b"));
}

// A delete has no planned values, so the callback must find the prior attributes in its handle, as
// the check of the name shows.
TEST_P(EngineTest, DeleteKeepsThePriorStateOnFailureAndEmptiesItOnSuccess) {
  configureOk();
  Values prior{{"name", S("a")}};
  hooks_->del = [](ResourceData& rd) {
    EXPECT_EQ(rd.GetString("name"), "a");
    return absl::UnknownError("in use");
  };
  auto failed = apply(pb::DELETE, {}, "thing/1", prior);
  EXPECT_EQ(failed.error(), "in use");
  EXPECT_EQ(failed.new_state().id(), "thing/1");
  EXPECT_EQ(decode(failed.new_state().attributes()), prior);

  hooks_->del = [](ResourceData&) { return absl::OkStatus(); };
  auto ok = apply(pb::DELETE, {}, "thing/1", prior);
  EXPECT_EQ(ok.error(), "");
  // An empty id tells the host that the object is gone. The engine clears it after success; the
  // callback did not have to.
  EXPECT_EQ(ok.new_state().id(), "");
}

// A delete keeps its prior also when it is refused before its callback runs.
TEST_P(EngineTest, ADeleteRefusedBeforeItsCallbackKeepsThePriorState) {
  const Values prior{{"name", S("a")}};
  auto unconfigured = apply(pb::DELETE, {}, "thing/1", prior);
  EXPECT_EQ(unconfigured.error(), "provider is not configured");
  EXPECT_EQ(unconfigured.new_state().id(), "thing/1");
  EXPECT_EQ(decode(unconfigured.new_state().attributes()), prior);

  configureOk();
  // "big" is no integer in either version's form, so the prior cannot be decoded. The state still
  // has to come back, or the host would lose track of an object that was not deleted.
  const Values mistyped{{"size", S("big")}};
  auto undecodable = apply(pb::DELETE, {}, "thing/1", mistyped);
  EXPECT_THAT(undecodable.error(), HasSubstr("prior state: "));
  EXPECT_EQ(undecodable.new_state().id(), "thing/1");
  // Compared as encoded bytes, because decode would fail on the same value. With one attribute in
  // the map, the order of entries cannot make the bytes differ.
  EXPECT_EQ(undecodable.new_state().attributes().SerializeAsString(),
            attrs(mistyped).SerializeAsString());
}

// Three outcomes of a read: changed values replace the state, an emptied id means that the object
// no longer exists, and an error leaves the state as it was sent.
TEST_P(EngineTest, ReadRefreshesReportsGoneAndKeepsStateOnError) {
  configureOk();
  Values current{{"name", S("a")}};
  hooks_->read = [](ResourceData& rd) {
    rd.Set("name", S("drifted"));
    return absl::OkStatus();
  };
  auto fresh = read("thing/1", current);
  EXPECT_EQ(fresh.new_state().id(), "thing/1");
  EXPECT_EQ(decode(fresh.new_state().attributes()).at("name"), S("drifted"));

  hooks_->read = [](ResourceData& rd) {
    // This is how a callback reports a missing object. It returns success, so the host sees an
    // empty id and no error text.
    rd.SetId("");
    return absl::OkStatus();
  };
  auto gone = read("thing/1", current);
  EXPECT_EQ(gone.error(), "");
  EXPECT_EQ(gone.new_state().id(), "");

  hooks_->read = [](ResourceData&) { return absl::UnknownError("timeout"); };
  auto failed = read("thing/1", current);
  EXPECT_EQ(failed.error(), "timeout");
  EXPECT_EQ(failed.new_state().id(), "thing/1");
  EXPECT_EQ(decode(failed.new_state().attributes()), current);
}

// Fills in the field that belongs to the other version: typed values under version 4, text under
// version 5. Ignoring them would make a set attribute look missing, so the refusal must name the
// agreed version.
TEST_P(EngineTest, MessagesInTheOtherVersionsFormAreRejected) {
  configureOk();
  pb::PlanResourceChangeRequest req;
  req.set_type_name("thing");
  if (version() == 4) {
    (*req.mutable_config()->mutable_typed())["name"].set_string_value("a");
  } else {
    (*req.mutable_config()->mutable_flat())["name"] = "a";
  }
  pb::PlanResourceChangeResponse resp;
  engine_.PlanResourceChange(req, &resp);
  // More errors may follow, so only the first one is checked, and the test stops here if there is
  // none to read.
  ASSERT_GE(resp.errors_size(), 1);
  EXPECT_THAT(resp.errors(0), HasSubstr("protocol version " + std::to_string(version())));
}

// Four threads read while the main thread configures. A read may be refused or succeed, but it
// must not run with metadata that is only partly there; the check inside wrap would catch that.
TEST_P(EngineTest, CallsRacingConfigureSeeNoMetadataOrAllOfIt) {
  // The wrapped callback checks the metadata it receives.
  hooks_->read = [](ResourceData&) { return absl::OkStatus(); };
  // Holds the threads back until all four have been started, so that their reads overlap with the
  // configure call and do not finish before it.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        std::string err = read("thing/1", {{"name", S("a")}}).error();
        EXPECT_TRUE(err.empty() || err == "provider is not configured") << err;
      }
    });
  }
  go = true;
  // A failed assertion inside this helper returns only from the helper, so the joins below still
  // run. Leaving the test with running threads would end the program.
  configureOk();
  for (auto& t : threads) t.join();
  // The threads may have been refused on every read, so this last one proves that the
  // configuration did take effect.
  EXPECT_EQ(read("thing/1", {{"name", S("a")}}).error(), "");
}

// Uses the handle alone, without an engine. The value and the set flag are separate answers: size
// reads as its default 10 while still counting as not set.
TEST(ResourceData, UnsetAttributesReadAsDefaultOrEmpty) {
  Schema schema = {Attribute::Int("size").Default(int64_t{10}), Attribute::Bool("flag"),
                   Attribute::String("name")};
  // The handle is given the schema's address, so the schema is a named local that outlives it.
  ResourceData rd(&schema, {{"name", std::string("a")}}, "");
  EXPECT_EQ(rd.GetInt("size"), 10);
  EXPECT_EQ(rd.GetOk("size").value, Value(int64_t{10}));
  EXPECT_FALSE(rd.GetOk("size").set);
  EXPECT_EQ(rd.GetOk("name").value, Value(std::string("a")));
  EXPECT_TRUE(rd.GetOk("name").set);
  EXPECT_FALSE(rd.GetBool("flag"));
  // A name that is not in the schema reads as empty, without an error.
  EXPECT_EQ(rd.GetString("missing"), "");
  rd.Set("flag", true);
  rd.SetId("x");
  EXPECT_TRUE(rd.GetBool("flag"));
  EXPECT_EQ(rd.Id(), "x");
}

// The import check runs on an import's read only, before the read, and its
// error (with its code) refuses the import.
TEST_P(EngineTest, AnImportsReadIsCheckedFirst) {
  configureOk();
  // Counts the reads, so the test can tell an import refused before the callback from one that
  // failed inside it.
  hooks_->read = [this](ResourceData&) {
    ++hooks_->readCalls;
    return absl::OkStatus();
  };
  const Values current{{"name", S("box")}};
  // The id "other-1" does not start with "box", so the import check would refuse it. It passes
  // here because the importing flag is off.
  EXPECT_EQ(read("other-1", current).error(), "");  // a refresh is not an import
  EXPECT_EQ(hooks_->readCalls, 1);
  pb::ReadResourceResponse refused = read("other-1", current, true);
  EXPECT_EQ(refused.error(), "the id other-1 is not box");
  EXPECT_EQ(refused.error_detail().code(), static_cast<int>(absl::StatusCode::kInvalidArgument));
  // Still 1: the refused import did not reach the read callback. The matching id "box-1" below
  // raises the count to 2.
  EXPECT_EQ(hooks_->readCalls, 1);
  EXPECT_EQ(read("box-1", current, true).error(), "");
  EXPECT_EQ(hooks_->readCalls, 2);
}

}  // namespace
}  // namespace plugin
