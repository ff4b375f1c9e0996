// Mistakes a new user makes in a configuration or a folder, end to end:
// each is refused with words that say what to do, before any object is
// asked of the appliance.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

class ConfigMistakes : public E2ETest {
 protected:
  static json view(const std::string& name) {
    return {{"network_view_name", name}, {"tenant_id", "t1"}};
  }
  static json network(const std::string& cidr) { return {{"cidr", cidr}, {"tenant_id", "t1"}}; }
  static json aRecord(const std::string& vm) {
    return {{"vm_name", vm},
            {"zone", "mistakes.test"},
            {"cidr", "10.61.0.0/24"},
            {"ip_addr", "10.61.0.9"},
            {"tenant_id", "t1"}};
  }
  // validate (which takes no state), or Host's run of plan and apply.
  HostRun run(const std::string& command) {
    if (command != "validate") return Host(command);
    ProcessResult r = RunProcess(
        {PLUGIN_HOST_PATH, "validate", "--plugin", PROVIDER_PATH, "--config", configPath()});
    return HostRun{r.status, r.out, r.err, ""};
  }
  std::string configPath() const { return dir->File("config.json"); }
  // Requests for objects the simulator was sent (the login check aside).
  std::vector<std::string> objectRequests() const {
    std::vector<std::string> out;
    for (const auto& r : sim->Journal()) {
      const std::string path = r.value("path", "");
      if (path.find("userprofile") == std::string::npos)
        out.push_back(r.value("method", "") + " " + path);
    }
    return out;
  }
};

TEST_F(ConfigMistakes, EachIsNamedWithWhatToDoBeforeTheApplianceSeesIt) {
  struct Case {
    std::string name;
    json config;  // the whole file; a "provider" member of null takes the fixture's
    std::vector<std::string> words;  // in the error, in this order
  };
  json aWithoutAddress = aRecord("vm1");
  aWithoutAddress.erase("ip_addr");
  const Case cases[] = {
      {"a provider block of another name",
       {{"provider", {{"ambirx", json::object()}}},
        {"resource", {{"ambrix_network_view", {{"v", view("m1")}}}}}},
       {"Error: provider \"ambirx\": ", "did you mean ambrix?"}},
      {"ip_addr left out of an A record",
       {{"resource", {{"ambrix_a_record", {{"a", aWithoutAddress}}}}}},
       {"Error: ambrix_a_record.a: missing required attribute \"ip_addr\"",
        "write \"ip_addr\": \"\" to ask for the next free address"}},
      {"two networks with one cidr and view",
       {{"resource",
         {{"ambrix_network",
           {{"a", network("10.62.0.0/24")},
            {"b", network("10.62.0.0/24")},
            {"c", network("10.63.0.0/24")}}}}}},
       {"Error: ambrix_network.b: names the same object as ambrix_network.a (network_view_name "
        "\"default\", cidr \"10.62.0.0/24\")"}},
      {"two A records of one name",
       {{"resource", {{"ambrix_a_record", {{"a", aRecord("vm1")}, {"b", aRecord("vm1")}}}}}},
       {"Error: ambrix_a_record.b: names the same object as ambrix_a_record.a (vm_name \"vm1\", "
        "zone \"mistakes.test\", dns_view \"default\")"}},
      {"reserve_ip larger than the network",
       {{"resource",
         {{"ambrix_network",
           {{"n", {{"cidr", "10.64.0.0/29"}, {"reserve_ip", 6}, {"tenant_id", "t1"}}}}}}}},
       {"Error: ambrix_network.n: attribute \"reserve_ip\": 6 addresses cannot be reserved in "
        "10.64.0.0/29, which holds 5 besides"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = c.config;
    if (!config.contains("provider")) config["provider"] = {{"ambrix", provider}};
    ASSERT_TRUE(WriteFile(configPath(), config.dump(2)));
    sim->ClearJournal();
    for (const char* command : {"validate", "plan", "apply"}) {
      HostRun r = run(command);
      EXPECT_EQ(r.status, 1) << command << "\n" << Describe(r);
      size_t at = 0;
      for (const std::string& w : c.words) {
        at = r.err.find(w, at);
        ASSERT_NE(at, std::string::npos) << command << ": " << w << " in:\n" << r.err;
      }
    }
    EXPECT_EQ(objectRequests(), std::vector<std::string>{});
  }
}

// A saved plan given as the configuration is named as one, with the command
// that applies it.
TEST_F(ConfigMistakes, ASavedPlanGivenAsTheConfiguration) {
  WriteConfig({{"ambrix_network_view", {{"v", view("m2")}}}});
  ASSERT_EQ(Host("plan", {"--out", dir->File("saved.plan")}).status, 0);
  // The plan where the configuration was.
  ASSERT_TRUE(WriteFile(configPath(), ReadFile(dir->File("saved.plan"))));
  for (const char* command : {"validate", "plan", "apply"}) {
    HostRun r = run(command);
    EXPECT_EQ(r.status, 1) << command << r.err;
    EXPECT_THAT(r.err, HasSubstr(configPath() +
                                 " is a saved plan, not a configuration: apply it "
                                 "with plugin-host apply " +
                                 configPath()))
        << command;
  }
}

// show and state list where no run wrote a state name the file they looked
// for; an empty state that exists is no error.
TEST_F(ConfigMistakes, AFolderWithoutAStateIsNamed) {
  WriteConfig({{"ambrix_network_view", {{"v", view("m3")}}}});
  const std::string state = dir->File("veldmark.state.json");
  const std::vector<std::vector<std::string>> commands = {
      {"show"}, {"show", "--json"}, {"state", "list"}, {"output"}};
  for (const auto& command : commands) {
    std::vector<std::string> argv = {PLUGIN_HOST_PATH};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--config", dir->File("config.json")});
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.status, 1) << command[0] << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: no state found: there is no state file " + state));
    EXPECT_EQ(r.out, "");
  }
  ASSERT_EQ(Host("apply").status, 0);
  ASSERT_EQ(Host("destroy").status, 0);
  ProcessResult emptied =
      RunProcess({PLUGIN_HOST_PATH, "show", "--state", dir->File("state.json")});
  EXPECT_EQ(emptied.status, 0) << emptied.err;
  EXPECT_EQ(emptied.out, "The state holds no resources.\n");
}

}  // namespace
