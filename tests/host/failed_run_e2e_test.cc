// How a run that fails ends and what its errors tell the user, end to end
// through plugin-host, the Ambrix plugin and ulex-sim: the appliance's own
// sentence first, hints where the fix is known, the errors again at the end
// and one closing line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;

// The last `n` lines of `text`, joined with their line ends.
std::string lastLines(const std::string& text, int n) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (n-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A socket on 127.0.0.1 bound to a free port; `listening`: it completes
// connections (into its backlog) and never answers.
class Socket {
 public:
  explicit Socket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class FailedRun : public E2ETest {
 protected:
  void addFault(const json& fault) {
    auto r = sim->Call("POST", "/_sim/faults", fault.dump());
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
  // Every request to `path` refused with an error document saying `text`.
  void refuse(const std::string& method, const std::string& path, const std::string& text) {
    addFault({{"method", method},
              {"path", path},
              {"action", "status"},
              {"status", 400},
              {"body", json{{"Error", "UlexDataError: None (UlexDataInvalidError: " + text + ")"},
                            {"code", "Client.Ulex.Data.Invalid"},
                            {"text", text}}
                           .dump()},
              {"count", -1}});
  }
  static json view(const std::string& name) {
    return {{"network_view_name", name}, {"tenant_id", "t1"}};
  }
  // Three views, a network and an allocation in it.
  static json views_network_allocation() {
    return {
        {"ambrix_network_view", {{"a", view("fr-a")}, {"b", view("fr-b")}, {"c", view("fr-c")}}},
        {"ambrix_network", {{"n", {{"cidr", "10.77.0.0/24"}, {"tenant_id", "t1"}}}}},
        {"ambrix_ip_allocation",
         {{"vm",
           {{"vm_name", "vm1"},
            {"cidr", "${ambrix_network.n.cidr}"},
            {"zone", "fr.test"},
            {"dns_view", "default"},
            {"tenant_id", "t1"}}}}}};
  }
};

TEST_F(FailedRun, AFailedApplyEndsWithItsErrorsAndOneClosingLine) {
  refuse("POST", "/network$", "The network 10.77.0.0/24 is refused here.");
  WriteConfig(views_network_allocation());
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 1) << Describe(run);
  // Where it happened: the appliance's sentence leads, the provider's whole
  // text is indented under it.
  const std::string lead =
      "Error: ambrix_network.n: create failed: The network 10.77.0.0/24 is refused here.\n"
      "    Creation of network block failed in network view (default) : ULEX request error: "
      "400('400 Bad Request')\n    Contents:\n    {";
  const size_t first = run.err.find(lead);
  ASSERT_NE(first, std::string::npos) << run.err;
  // At the end: the error again, what was not attempted, one closing line.
  const size_t again = run.err.find(lead, first + 1);
  ASSERT_NE(again, std::string::npos) << "repeated at the end:\n" << run.err;
  EXPECT_EQ(lastLines(run.err, 2),
            "Error: 1 operation not attempted because a dependency failed\n"
            "Apply failed: 3 added, 0 changed, 0 destroyed; 1 failed, 1 not attempted.\n")
      << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Apply complete!")));
  // The log keeps the provider's text as it was.
  EXPECT_THAT(run.log, HasSubstr("ULEX request error: 400('400 Bad Request')\nContents:\n"));
}

TEST_F(FailedRun, AFailedDestroyEndsTheSameWay) {
  WriteConfig(views_network_allocation());
  ASSERT_EQ(Host("apply").status, 0);
  refuse("DELETE", "/network/", "The network is in use.");
  HostRun run = Host("destroy");
  ASSERT_EQ(run.status, 1) << Describe(run);
  const std::string repeated = "Error: ambrix_network.n: destroy failed: The network is in use.\n";
  const size_t first = run.err.find(repeated);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(repeated, first + 1), std::string::npos) << run.err;
  EXPECT_THAT(run.err, EndsWith("\nDestroy failed: 4 destroyed; 1 failed.\n"));
  // A view's delete only forgets it, and says so.
  EXPECT_THAT(run.out, HasSubstr("ambrix_network_view.a: Destruction complete after "));
  EXPECT_THAT(run.out, HasSubstr("s; forgotten; it stays on the appliance\n"));
}

// A view the state forgot is still on the appliance: its create fails, and
// the hint is the import that adopts it.
TEST_F(FailedRun, AViewThatExistsAlreadyNamesItsImport) {
  WriteConfig({{"ambrix_network_view", {{"v", view("kept view")}}}});
  ASSERT_EQ(Host("apply").status, 0);
  ASSERT_EQ(Host("destroy").status, 0);
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("Error: ambrix_network_view.v: create failed: The network view "
                                 "'kept view' already exists.\n"));
  const std::string import = "plugin-host import ambrix_network_view.v 'kept view'\n";
  EXPECT_THAT(run.err, HasSubstr(import));
  EXPECT_THAT(run.err,
              EndsWith(import + "Apply failed: 0 added, 0 changed, 0 destroyed; 1 failed.\n"));

  // Other refusals name no import.
  WriteConfig({{"ambrix_network_view", {{"w", view("refused view")}}}});
  refuse("POST", "/networkview$", "No.");
  run = Host("apply");
  ASSERT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, Not(HasSubstr("plugin-host import")));
}

// ---- where the appliance cannot be reached ----

// Each failure to reach the appliance names what to mend, once, after the
// error's own text.
TEST_F(FailedRun, ConnectionFailuresNameTheSettingsThatMendThem) {
  Socket closed(false);
  closed.close();       // nothing listens there: refused
  Socket silent(true);  // takes connections and never answers
  ASSERT_NE(closed.port(), 0);
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string name;
    json settings;                   // over the fixture's provider block
    bool trustCert;                  // SSL_CERT_FILE names the simulator's certificate
    std::vector<std::string> words;  // in the error's hint, in this order
  };
  const Case cases[] = {
      {"an untrusted certificate",
       json::object(),
       false,
       {"SSL certificate problem", "SSL_CERT_FILE", "\"sslmode\""}},
      {"nothing listening",
       {{"port", std::to_string(closed.port())}},
       true,
       {"Nothing accepted the connection at \"127.0.0.1\" port " + std::to_string(closed.port()),
        "\"server\" and \"port\""}},
      {"a name that does not resolve",
       {{"server", "no-such-appliance.invalid"}},
       true,
       {"The server name \"no-such-appliance.invalid\" does not resolve", "\"server\""}},
      {"an appliance that never answers",
       {{"port", std::to_string(silent.port())}, {"connect_timeout", 1}},
       true,
       {"Connection timed out after",
        "did not answer: the connection check sent its request 4 times in ",
        "s, waiting up to 1 seconds each time", "\"connect_timeout\""}},
  };
  const json base = provider;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider = base;
    provider.update(c.settings);
    trustSimulatorCert = c.trustCert;
    WriteConfig({{"ambrix_network_view", {{"v", view("unreached")}}}});
    HostRun run = Host("plan");
    EXPECT_EQ(run.status, 1) << Describe(run);
    EXPECT_THAT(run.err, testing::StartsWith("Error: provider \"ambrix\": ")) << run.err;
    size_t at = 0;
    for (const std::string& w : c.words) {
      at = run.err.find(w, at);
      ASSERT_NE(at, std::string::npos) << w << " in:\n" << run.err;
    }
  }
}

}  // namespace
