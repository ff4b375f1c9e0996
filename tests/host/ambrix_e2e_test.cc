// The host's reports of what the Ambrix plugin and the appliance answered,
// end to end through plugin-host, the plugin and ulex-sim.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/line_of.h"
#include "support/terminal.h"

namespace {

using testing_support::LineOf;

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ReadFile;

class HostReports : public E2ETest {
 protected:
  void addFault(const json& fault) {
    auto r = sim->Call("POST", "/_sim/faults", fault.dump());
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
  json cname() const {
    return {{"ambrix_cname_record",
             {{"www",
               {{"alias", "www"},
                {"zone", "esc.test"},
                {"canonical", "web.esc.test"},
                {"tenant_id", "t1"}}}}}};
  }
};

// The first control character other than the line ends between lines.
std::string firstControl(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) return "byte " + std::to_string(u);
  }
  return "";
}

TEST_F(HostReports, ApplianceTextReachesTheTerminalEscaped) {
  // A reference that clears the screen and returns the cursor, and an error
  // page that sets the terminal's title and overwrites its line.
  const std::string ref = "record:cname/ZG5z\x1b[2J\r:www.esc.test/default";
  addFault({{"method", "POST"},
            {"path", "/record:cname$"},
            {"action", "status"},
            {"status", 201},
            {"body", json(ref).dump()},
            {"count", 1}});
  addFault({{"method", "GET"},
            {"path", "/record:cname/"},
            {"action", "status"},
            {"status", 500},
            {"body", "\x1b]0;owned\x07\rAll fine\nambrix_cname_record.www: Creation complete"},
            {"count", -1}});
  WriteConfig(cname());
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(firstControl(run.out + run.err), "") << run.out << run.err;
  // The error text keeps its lines; those after the first are indented, so
  // the body cannot forge a line of the host's.
  EXPECT_THAT(run.err, HasSubstr("\n    Contents:\n    \\x1b]0;owned\\x07\\rAll fine\n    "
                                 "ambrix_cname_record.www: Creation complete\n"));
  EXPECT_THAT("\n" + run.out + run.err, Not(HasSubstr("\nambrix_cname_record.www: Creation")));

  // The failed create returned an id: the state keeps it as it came, show
  // prints it escaped.
  EXPECT_EQ(StateResource("ambrix_cname_record", "www").value("id", ""), ref);
  HostRun show = Show();
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(firstControl(show.out), "") << show.out;
  EXPECT_THAT(show.out, HasSubstr("[id=record:cname/ZG5z\\x1b[2J\\r:www.esc.test/default]"));
}

// A refused login: the plugin's error text as it came, then where the
// credentials are set.
TEST_F(HostReports, ARefusedLoginNamesTheCredentialSettings) {
  const std::string hint =
      "The appliance refused the user name or password: check the provider settings "
      "\"username\" and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the "
      "environment).\n";
  provider["password"] = "wrong-Password-1";
  WriteConfig(cname());
  HostRun run = Host("plan");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: provider \"ambrix\": ULEX request error: 401("));
  const size_t at = run.err.find(hint);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(hint, at + 1), std::string::npos) << "said once";
  EXPECT_EQ(run.err.substr(at), hint) << "after the error text";

  // Other refusals carry no such line.
  provider["password"] = sim->password();
  addFault({{"method", "GET"},
            {"path", "/userprofile"},
            {"action", "status"},
            {"status", 403},
            {"count", -1}});
  WriteConfig(cname());
  run = Host("plan");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("ULEX request error: 403("));
  EXPECT_THAT(run.err, Not(HasSubstr("AMBRIX_PASSWORD")));
}

// ---- plan checks, order, log level and approval ----

class HostRuns : public HostReports {
 protected:
  // One network view: the simplest object the appliance keeps.
  static json view(const std::string& name) {
    return {{"network_view_name", name}, {"tenant_id", "t1"}};
  }
  // The "Error: " lines of a run, in order.
  static std::vector<std::string> errorLines(const std::string& err) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = err.find("Error: ", at)) != std::string::npos;) {
      size_t end = err.find('\n', at);
      out.push_back(err.substr(at, end - at));
      at = end;
    }
    return out;
  }
};

TEST_F(HostRuns, APlanChecksEveryResourceBeforeAnythingIsCreated) {
  // The allocation's vm_id is the network's id, known only after apply.
  auto config = [](const json& vmId) {
    return json{{"ambrix_network_view", {{"v", view("e2e-check")}}},
                {"ambrix_network",
                 {{"n",
                   {{"network_view_name", "${ambrix_network_view.v.network_view_name}"},
                    {"cidr", "10.77.0.0/24"},
                    {"tenant_id", "t1"}}}}},
                {"ambrix_ip_allocation",
                 {{"vm",
                   {{"vm_nmae", "web1"},
                    {"network_view_name", "${ambrix_network_view.v.network_view_name}"},
                    {"cidr", "${ambrix_network.n.cidr}"},
                    {"vm_id", vmId},
                    {"enable_dns", "maybe"},
                    {"tenant_id", "t1"}}}}}};
  };
  const size_t views = sim->ObjectsOf("networkview").size();
  WriteConfig(config("${ambrix_network.n.id}"));
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> hostSays = errorLines(run.err);
  EXPECT_EQ(hostSays,
            (std::vector<std::string>{
                "Error: ambrix_ip_allocation.vm: attribute \"enable_dns\": expected "
                "boolean, got string",
                "Error: ambrix_ip_allocation.vm: unknown attribute \"vm_nmae\"; did you mean "
                "vm_name?",
                "Error: ambrix_ip_allocation.vm: missing required attribute \"vm_name\""}))
      << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Creating...")));
  EXPECT_EQ(sim->ObjectsOf("networkview").size(), views) << sim->Objects().dump();
  EXPECT_TRUE(sim->ObjectsOf("network").empty());
  EXPECT_TRUE(State()["resources"].empty()) << State().dump();

  // With every value known the plugin checks it; the words are the same.
  WriteConfig(config("vm-1"));
  run = Host("plan");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(errorLines(run.err), hostSays) << run.err;
}

// An allocation in a managed network must refer to it: written as a literal,
// a replacement of the network would delete the allocation on the appliance
// with no plan showing it. Refused, naming the reference; with the reference
// the allocation goes with the network.
TEST_F(HostRuns, AnAllocationInAManagedNetworkMustReferToIt) {
  auto config = [](const std::string& cidr) {
    return json{{"ambrix_network", {{"n", {{"cidr", "10.78.0.0/24"}, {"tenant_id", "t1"}}}}},
                {"ambrix_ip_allocation",
                 {{"vm", {{"vm_name", "web1"}, {"cidr", cidr}, {"tenant_id", "t1"}}}}}};
  };
  const std::string refusal =
      "Error: ambrix_ip_allocation.vm: attribute \"cidr\": \"10.78.0.0/24\" is the cidr of "
      "ambrix_network.n, which this configuration manages: write \"${ambrix_network.n.cidr}\" "
      "instead, so that replacing or destroying ambrix_network.n takes this resource along";
  WriteConfig(config("10.78.0.0/24"));
  for (const char* command : {"validate", "apply"}) {
    HostRun run = Host(command);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(errorLines(run.err), std::vector<std::string>{refusal}) << run.err;
  }
  EXPECT_TRUE(sim->ObjectsOf("network").empty());
  EXPECT_TRUE(State()["resources"].empty()) << State().dump();

  WriteConfig(config("${ambrix_network.n.cidr}"));
  HostRun created = Host("apply");
  ASSERT_EQ(created.status, 0) << created.err;
  HostRun replaced = Host("apply", {"--replace", "ambrix_network.n"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_THAT(replaced.out, HasSubstr("ambrix_ip_allocation.vm (must be replaced: replaced because "
                                      "ambrix_network.n is replaced)"));
  EXPECT_THAT(replaced.out, HasSubstr("2 added, 0 changed, 2 destroyed"));
  HostRun after = Host("plan");
  EXPECT_THAT(after.out, HasSubstr("No changes.")) << after.out << after.err;
}

TEST_F(HostRuns, ResourcesAreListedInNaturalOrder) {
  WriteConfig({{"ambrix_network_view",
                {{"vm10", view("e2e-10")}, {"vm2", view("e2e-2")}, {"vm1", view("e2e-1")}}}});
  auto inOrder = [](const std::string& text, const std::string& before,
                    const std::vector<std::string>& names) {
    size_t at = 0;
    for (const auto& n : names) {
      size_t next = text.find(before + "ambrix_network_view." + n, at);
      if (next == std::string::npos) return false;
      at = next;
    }
    return true;
  };
  const std::vector<std::string> natural = {"vm1", "vm2", "vm10"};
  HostRun run = Host("apply", {"--parallelism", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(inOrder(run.out, "+ ", natural)) << run.out;
  EXPECT_TRUE(inOrder(run.out, "", {"vm1: Creating", "vm2: Creating", "vm10: Creating"}))
      << run.out;
  HostRun show = Show();
  EXPECT_TRUE(inOrder(show.out, "", natural)) << show.out;
  run = Host("destroy", {"--parallelism", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(inOrder(run.out, "- ", natural)) << run.out;
}

TEST_F(HostRuns, VeldmarkLogFiltersThePluginsLog) {
  WriteConfig({{"ambrix_network_view", {{"v", view("e2e-log")}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.log, HasSubstr("[DEBUG] "));  // everything by default

  // A refused read: the client library's untagged report stays at "error".
  addFault({{"method", "GET"},
            {"path", "/networkview"},
            {"action", "status"},
            {"status", 500},
            {"count", -1}});
  for (const char* level : {"error", "ERROR"}) {
    hostEnv["VELDMARK_LOG"] = level;
    run = Host("plan");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.log, Not(HasSubstr("[DEBUG]"))) << level;
    EXPECT_THAT(run.log, HasSubstr("request error")) << level << run.log;
  }
  hostEnv["VELDMARK_LOG"] = "off";
  run = Host("plan");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.log, "");

  hostEnv["VELDMARK_LOG"] = "loud";
  run = Host("plan");
  EXPECT_EQ(run.status, 64);  // refused as a usage error
  EXPECT_THAT(run.err, HasSubstr("Error: VELDMARK_LOG must be trace, debug, info, warn, error or "
                                 "off, not \"loud\"\n"));
}

constexpr const char* kQuestion = "Only \"yes\" goes ahead: ";

TEST_F(HostRuns, OnATerminalApplyAndDestroyAskFirst) {
  WriteConfig({{"ambrix_network_view", {{"v", view("e2e-ask")}}}});
  const size_t views = sim->ObjectsOf("networkview").size();
  auto onTerminal = [&](const std::string& command, const std::string& answer,
                        std::vector<std::string> extra = {}) {
    // The screen's text without colour.
    extra.push_back("--no-color");
    return testing_support::RunOnTerminal(HostArgv(command, extra), HostEnvironment(), kQuestion,
                                          answer);
  };
  testing_support::TerminalRun run = onTerminal("apply", "no");
  EXPECT_TRUE(run.asked) << run.screen;
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.screen, HasSubstr("+ ambrix_network_view.v"));
  EXPECT_THAT(run.screen, HasSubstr("Error: apply cancelled; nothing was changed."));
  EXPECT_EQ(sim->ObjectsOf("networkview").size(), views);
  // Ctrl-C at the question cancels too.
  run = onTerminal("apply", "\x03");
  EXPECT_TRUE(run.asked);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.screen, HasSubstr("Error: apply cancelled; nothing was changed."));
  EXPECT_EQ(sim->ObjectsOf("networkview").size(), views);

  run = onTerminal("apply", " yes ");
  EXPECT_TRUE(run.asked);
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("ambrix_network_view.v: Creation complete"));

  // Nothing to do: no question.
  run = onTerminal("apply", "");
  EXPECT_FALSE(run.asked) << run.screen;
  EXPECT_EQ(run.status, 0) << run.screen;

  run = onTerminal("destroy", "", {"--auto-approve"});
  EXPECT_FALSE(run.asked) << run.screen;
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_TRUE(State()["resources"].empty()) << State().dump();
}

// A chain network -> allocation -> A record: each starts only after what it
// waits for is reported complete (and so on disk), and destroy goes back
// the same way; both end with their summary.
TEST_F(HostReports, OutputFollowsTheDependenciesAndEndsWithASummary) {
  WriteConfig({{"ambrix_network", {{"net", {{"cidr", "10.91.0.0/24"}, {"tenant_id", "t1"}}}}},
               {"ambrix_ip_allocation",
                {{"vm",
                  {{"vm_name", "vm1"},
                   {"cidr", "${ambrix_network.net.cidr}"},
                   {"zone", "order.test"},
                   {"dns_view", "default"},
                   {"tenant_id", "t1"}}}}},
               {"ambrix_a_record",
                {{"a",
                  {{"vm_name", "vm1"},
                   {"cidr", "${ambrix_network.net.cidr}"},
                   {"zone", "order.test"},
                   {"ip_addr", "${ambrix_ip_allocation.vm.ip_addr}"},
                   {"tenant_id", "t1"}}}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string chain[] = {"ambrix_network.net", "ambrix_ip_allocation.vm",
                               "ambrix_a_record.a"};
  for (int i = 0; i < 2; ++i) {
    const size_t done = LineOf(run.out, chain[i] + ": Creation complete after ");
    ASSERT_NE(done, std::string::npos) << run.out;
    EXPECT_LT(done, LineOf(run.out, chain[i + 1] + ": Creating...")) << run.out;
  }
  EXPECT_THAT(run.out,
              testing::EndsWith("\nApply complete! Resources: 3 added, 0 changed, 0 destroyed.\n"));

  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (int i = 0; i < 2; ++i) {
    const size_t done = LineOf(run.out, chain[i + 1] + ": Destruction complete after ");
    ASSERT_NE(done, std::string::npos) << run.out;
    EXPECT_LT(done, LineOf(run.out, chain[i] + ": Destroying...")) << run.out;
  }
  EXPECT_THAT(run.out, testing::EndsWith("\nDestroy complete! Resources: 3 destroyed.\n"));
}

}  // namespace
