// The host's reports of what the Ambrix plugin and the appliance answered,
// end to end through plugin-host, the plugin and ulex-sim.
#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/e2e.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::E2ETest;
using testing_support::HostRun;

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

// The line of `out` holding `needle` (npos: none), for checks of order.
size_t lineOf(const std::string& out, const std::string& needle) {
  const size_t at = out.find(needle);
  if (at == std::string::npos) return at;
  return static_cast<size_t>(std::count(out.begin(), out.begin() + at, '\n'));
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
    const size_t done = lineOf(run.out, chain[i] + ": Creation complete after ");
    ASSERT_NE(done, std::string::npos) << run.out;
    EXPECT_LT(done, lineOf(run.out, chain[i + 1] + ": Creating...")) << run.out;
  }
  EXPECT_THAT(run.out,
              testing::EndsWith("\nApply complete! Resources: 3 added, 0 changed, 0 destroyed.\n"));

  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (int i = 0; i < 2; ++i) {
    const size_t done = lineOf(run.out, chain[i + 1] + ": Destruction complete after ");
    ASSERT_NE(done, std::string::npos) << run.out;
    EXPECT_LT(done, lineOf(run.out, chain[i] + ": Destroying...")) << run.out;
  }
  EXPECT_THAT(run.out, testing::EndsWith("\nDestroy complete! Resources: 3 destroyed.\n"));
}

}  // namespace
