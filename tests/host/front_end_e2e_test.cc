// A run through a real reverse proxy (nginx) in front of ulex-sim: the
// proxy's own error pages are failures, never the appliance's word that an
// object is gone.
//
// nginx comes from Debian's nginx-light, which scripts/deps installs. Without
// it the tests fail, naming the package; only a run without root, which
// could not install it, skips them.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/reverse_proxy.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ReverseProxy;
using Route = ReverseProxy::Route;

class BehindAProxy : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string nginx = ReverseProxy::FindNginx();
    if (nginx.empty()) {
      if (::geteuid() != 0) GTEST_SKIP() << "nginx is not installed (Debian's nginx-light)";
      FAIL() << "nginx is not installed: apt-get install nginx-light (scripts/deps does)";
    }
    const std::string proxyDir = dir->File("nginx");
    ASSERT_TRUE(std::filesystem::create_directory(proxyDir));
    std::string error;
    proxy =
        ReverseProxy::Start(nginx, proxyDir, sim->port(), sim->certFile(), sim->keyFile(), &error);
    ASSERT_TRUE(proxy) << error;
    // A network of the appliance's own, which the configuration allocates in.
    auto made = sim->Call("POST", "/ulex/v2.7/network",
                          json{{"network", "10.82.0.0/24"}, {"network_view", "default"}}.dump());
    ASSERT_EQ(made.status, 201) << made.body << made.error;
  }
  void TearDown() override {
    proxy.reset();
    E2ETest::TearDown();
  }

  // A managed network and an allocation in the appliance's network (the two
  // are independent, so neither waits for the other), the provider reaching
  // the appliance through the proxy's port for `route`.
  void writeConfigVia(Route route) {
    provider["port"] = std::to_string(proxy->port(route));
    WriteConfig({{"ambrix_network", {{"net", {{"cidr", "10.81.0.0/24"}, {"tenant_id", "t1"}}}}},
                 {"ambrix_ip_allocation",
                  {{"vm", {{"vm_name", "vm1"}, {"cidr", "10.82.0.0/24"}, {"tenant_id", "t1"}}}}}});
  }

  // What the state says of the two resources: their ids.
  std::string stateIds() const {
    auto id = [this](const char* type, const char* name) {
      const json r = StateResource(type, name);
      return r.is_object() ? r.value("id", "") : std::string("<none>");
    };
    return id("ambrix_network", "net") + " " + id("ambrix_ip_allocation", "vm");
  }
  size_t objectsOnTheAppliance() const {
    return sim->ObjectsOf("network").size() + sim->ObjectsOf("fixedaddress").size();
  }

  // A run through the proxy: apply, a plan without changes, then a destroy
  // that leaves the appliance with `before` objects, as it was. `between`
  // runs after the apply.
  void applyPlanAndDestroy(
      size_t before, const std::function<void()>& between = [] {}) {
    writeConfigVia(Route::Through);
    HostRun run = Host("apply");
    ASSERT_EQ(run.status, 0) << Describe(run);
    ASSERT_THAT(stateIds(), Not(HasSubstr("<none>")));
    ASSERT_GT(objectsOnTheAppliance(), before);
    between();

    writeConfigVia(Route::Through);
    run = Host("plan");
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("No changes."));
    run = Host("destroy");
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(objectsOnTheAppliance(), before);
    EXPECT_EQ(stateIds(), "<none> <none>");
  }

  std::unique_ptr<ReverseProxy> proxy;
};

TEST_F(BehindAProxy, ARunThroughItWorks) { applyPlanAndDestroy(objectsOnTheAppliance()); }

struct FrontEndPage {
  Route route;
  std::string status;  // as the error text quotes it
};

void PrintTo(const FrontEndPage& p, std::ostream* os) { *os << p.status; }

// A run whose reads or deletes of the objects meet the proxy's page.
struct Command {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

class FrontEndPages : public BehindAProxy,
                      public testing::WithParamInterface<std::tuple<FrontEndPage, Command>> {};

TEST_P(FrontEndPages, NeverMakeAnObjectGone) {
  const FrontEndPage& page = std::get<0>(GetParam());
  const Command& command = std::get<1>(GetParam());
  applyPlanAndDestroy(objectsOnTheAppliance(), [&] {
    const std::string ids = stateIds();
    const size_t objects = objectsOnTheAppliance();
    writeConfigVia(page.route);
    HostRun run = Host(command.args.front(), {command.args.begin() + 1, command.args.end()});
    EXPECT_EQ(run.status, 1) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("ULEX request error: " + page.status)) << Describe(run);
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("the object is gone")));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("already gone")));
    EXPECT_THAT(run.out, Not(HasSubstr("Creating...")));
    EXPECT_EQ(stateIds(), ids);                   // the entries stay
    EXPECT_EQ(objectsOnTheAppliance(), objects);  // nothing created twice, nothing deleted
  });
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, FrontEndPages,
    testing::Combine(testing::Values(FrontEndPage{Route::Misrouted, "404('404 Not Found')"},
                                     FrontEndPage{Route::UpstreamDown, "502('502 Bad Gateway')"}),
                     // A refreshing apply and destroy meet the page in their
                     // reads; a destroy that plans from the state in its deletes.
                     testing::Values(Command{"Apply", {"apply"}}, Command{"Destroy", {"destroy"}},
                                     Command{"DestroyWithoutRefresh",
                                             {"destroy", "--refresh=false"}})),
    [](const testing::TestParamInfo<std::tuple<FrontEndPage, Command>>& info) {
      const bool own404 = std::get<0>(info.param).route == Route::Misrouted;
      return std::string(own404 ? "Own404Page_" : "Own502Page_") + std::get<1>(info.param).name;
    });

}  // namespace
