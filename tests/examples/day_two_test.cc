// The day-two tenant scenario of examples/day_two/ end to end: variables
// from a file and the command line, a for_each over the machines, outputs,
// and a prevent_destroy that holds until it is taken away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/terminal.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

const std::string kDir = std::string(EXAMPLES_DIR) + "/day_two/";

class DayTwo : public E2ETest {
 protected:
  // The example with the fixture's provider block; `protect` false takes
  // the network view's prevent_destroy away.
  void WriteScenario(bool protect = true) {
    json config = json::parse(ReadFile(kDir + "tenant.json"));
    config["provider"]["ambrix"] = provider;
    if (!protect) config["resource"]["ambrix_network_view"]["tenant"].erase("lifecycle");
    ASSERT_TRUE(WriteFile(dir->File("config.json"), config.dump(2)));
  }
  HostRun Run(const std::string& command, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--var-file", kDir + "machines.json"});
    return Host(command, extra);
  }
  // The objects of a type the scenario made: those the simulator did not
  // start with.
  // plugin-host output, which takes the state alone.
  HostRun Output(std::vector<std::string> args) {
    args.insert(args.begin(), {PLUGIN_HOST_PATH, "output", "--state", dir->File("state.json")});
    ProcessResult r = RunProcess(args);
    return HostRun{r.status, r.out, r.err, ""};
  }
  size_t Count(const std::string& type) const {
    return sim->ObjectsOf(type).size() - baseline_.at(type);
  }
  void SetUp() override {
    E2ETest::SetUp();
    for (const char* type : {"networkview", "network", "fixedaddress", "record:a"})
      baseline_[type] = sim->ObjectsOf(type).size();
  }

 private:
  std::map<std::string, size_t> baseline_;
};

TEST_F(DayTwo, AppliesOutputsShrinksAndIsProtectedUntilReleased) {
  WriteScenario();
  HostRun r = Run("apply");
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("ambrix_ip_allocation.vm[\"web2\"]: Creation complete"));
  EXPECT_THAT(r.out, HasSubstr("\nOutputs:\n\nnetwork = \"172.20.1.0/24\"\n"));
  const size_t addresses = Count("fixedaddress");
  EXPECT_EQ(Count("record:a"), 2u);

  // Nothing to do, and the outputs are the state's.
  r = Run("plan");
  EXPECT_THAT(r.out, HasSubstr("No changes.")) << Describe(r);
  EXPECT_THAT(r.out, Not(HasSubstr("Changes to Outputs")));

  r = Output({"--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const json outputs = json::parse(r.out);
  const std::string ip =
      StateResource("ambrix_ip_allocation", "vm[\"web1\"]")["attributes"].value("ip_addr", "");
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(outputs["web1_ip"]["value"], ip);
  EXPECT_EQ(outputs["network"]["value"], "172.20.1.0/24");
  r = Output({"web1_ip", "--raw"});
  EXPECT_EQ(r.out, ip) << Describe(r);

  // web2 leaves the map: its three objects go, nothing else changes.
  r = Host(
      "apply",
      {"--var", R"(machines={"web1": {"vm_id": "acme-vm-1", "mac_addr": "52:54:00:20:01:01"}})"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("Resources: 0 added, 0 changed, 3 destroyed."));
  EXPECT_THAT(r.out, HasSubstr("ambrix_a_record.vm[\"web2\"]: Destruction complete"));
  EXPECT_EQ(Count("fixedaddress"), addresses - 1);
  EXPECT_EQ(Count("record:a"), 1u);

  r = Run("destroy");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ambrix_network_view.tenant: lifecycle.prevent_destroy is set"));
  EXPECT_EQ(Count("network"), 1u);
  EXPECT_EQ(Count("fixedaddress"), addresses - 1);

  WriteScenario(/*protect=*/false);
  r = Run("destroy");
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(State()["resources"].empty()) << State().dump(2);
  EXPECT_FALSE(State().contains("outputs")) << State().dump(2);
  // A network view stays on the appliance; everything in it is gone.
  EXPECT_EQ(Count("network"), 0u);
  EXPECT_EQ(Count("fixedaddress"), 0u);
  EXPECT_EQ(Count("record:a"), 0u);
}

// A saved plan applies with the values it was made with, whatever the
// environment says by then; a variable nothing sets is refused without a
// terminal, and a plugin older than the configuration requires is refused.
TEST_F(DayTwo, ASavedPlanKeepsItsValuesAndMistakesStopBeforeAnything) {
  WriteScenario();
  HostRun r = Host("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("variable \"machines\" has no value: give it a value with --var "
                               "machines=VALUE, in a --var-file, in the environment as "
                               "VELDMARK_VAR_machines, or as a \"default\""));

  hostEnv["VELDMARK_VAR_tenant"] = "beta";
  const std::string planFile = dir->File("beta.plan");
  r = Run("plan", {"--out", planFile});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("network_name: \"beta-app\""));
  EXPECT_THAT(r.out, HasSubstr("  + web1_ip = (known after apply)"));

  ProcessResult applied =
      RunProcess({PLUGIN_HOST_PATH, "apply", planFile, "--json", "--plugin", PROVIDER_PATH, "--log",
                  dir->File("veldmark.log")},
                 {{"SSL_CERT_FILE", sim->certFile()}, {"VELDMARK_VAR_tenant", "gamma"}});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_EQ(StateResource("ambrix_network", "app")["attributes"].value("network_name", ""),
            "beta-app");
  // The last event holds the outputs.
  const std::string last = applied.out.substr(applied.out.rfind('\n', applied.out.size() - 2) + 1);
  const json event = json::parse(last, nullptr, false);
  EXPECT_EQ(event.value("type", ""), "outputs") << applied.out;
  EXPECT_EQ(event["outputs"]["network_view"]["value"], "beta") << last;

  json config = json::parse(ReadFile(dir->File("config.json")));
  config["required_providers"]["ambrix"]["version"] = ">= 9.0";
  ASSERT_TRUE(WriteFile(dir->File("config.json"), config.dump(2)));
  r = Run("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the configuration requires ambrix version >= 9.0, but the plugin "
                               "is version "));
}

// On a terminal a variable nothing sets is asked for; a sensitive one is
// read without echo and hidden in the plan.
TEST_F(DayTwo, ATerminalIsAskedForTheValueOfAVariableNothingSets) {
  json config = json::parse(ReadFile(kDir + "tenant.json"));
  config["provider"]["ambrix"] = provider;
  config["variable"]["tenant"] = {{"sensitive", true}, {"description", "The tenant's name"}};
  ASSERT_TRUE(WriteFile(dir->File("config.json"), config.dump(2)));
  testing_support::TerminalRun run = testing_support::RunOnTerminal(
      HostArgv("plan", {"--var-file", kDir + "machines.json", "--no-color"}), HostEnvironment(),
      "Enter a value: ", "Secret-Tenant");
  EXPECT_TRUE(run.asked) << run.screen;
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("var.tenant\r\n  The tenant's name"));
  EXPECT_THAT(run.screen, HasSubstr("tenant_id: (sensitive)"));
  EXPECT_THAT(run.screen, Not(HasSubstr("Secret-Tenant")));
}

}  // namespace
