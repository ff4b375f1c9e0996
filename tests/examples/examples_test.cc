// The configurations in examples/ as a user runs them: apply, a plan that
// finds nothing to do, destroy. The complete tenant scenario is also checked
// object by object on the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ReadFile;

const std::vector<std::string> kExamples = {
    "network_view", "network",      "ip_allocation",   "ip_association", "a_record",
    "ptr_record",   "cname_record", "tenant_scenario", "addresses",      "dns_records"};

// The "resource" member of examples/NAME.json; the provider block comes
// from the fixture, as the environment fills the examples' empty one.
json exampleResources(const std::string& name) {
  json config =
      json::parse(ReadFile(std::string(EXAMPLES_DIR) + "/" + name + ".json"), nullptr, false);
  if (config.is_discarded() || !config.contains("resource")) return json();
  return config["resource"];
}

size_t countResources(const json& resources) {
  size_t n = 0;
  for (const auto& [type, byName] : resources.items()) n += byName.size();
  return n;
}

class ExamplesTest : public E2ETest {
 protected:
  // Applies the example, expects every resource in the state with an id
  // and a second plan without changes.
  void applyExample(const std::string& name) {
    json resources = exampleResources(name);
    ASSERT_TRUE(resources.is_object()) << name << ".json has no resources";
    WriteConfig(resources);
    HostRun r = Host("apply");
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    json state = State();
    ASSERT_EQ(state["resources"].size(), countResources(resources)) << state.dump(2);
    for (const json& res : state["resources"]) {
      EXPECT_FALSE(res.value("id", "").empty()) << res.dump();
    }
    r = Host("plan");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No changes."), std::string::npos) << r.out;
  }

  void destroyExample() {
    HostRun r = Host("destroy");
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    EXPECT_TRUE(State()["resources"].empty()) << State().dump(2);
  }

  // The stored object of a type whose `field` is `value`, or null.
  json find(const std::string& type, const std::string& field, const std::string& value) const {
    for (const json& o : sim->ObjectsOf(type))
      if (o.value(field, "") == value) return o;
    return json();
  }

  std::string attr(const std::string& type, const std::string& name, const std::string& key) {
    return StateResource(type, name)["attributes"].value(key, "");
  }
};

class EveryExample : public ExamplesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryExample, AppliesPlansCleanAndDestroys) {
  applyExample(GetParam());
  destroyExample();
}

INSTANTIATE_TEST_SUITE_P(Examples, EveryExample, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return info.param; });

TEST(ExamplesDir, EveryConfigurationIsTested) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(EXAMPLES_DIR)) {
    if (entry.path().extension() == ".json") found.push_back(entry.path().stem().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> tested = kExamples;
  std::sort(tested.begin(), tested.end());
  EXPECT_EQ(found, tested) << "add new examples to kExamples";
}

// A tenant's view, a network, two VMs (one fixed address, one host record)
// with their associations, and A, PTR and CNAME records.
TEST_F(ExamplesTest, TenantScenarioBuildsTheTenantsObjects) {
  applyExample("tenant_scenario");

  json view = find("networkview", "name", "acme");
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["extattrs"]["Tenant ID"]["value"], "acme");
  json net = find("network", "network", "172.20.1.0/24");
  ASSERT_TRUE(net.is_object());
  EXPECT_EQ(net["network_view"], "acme");

  const std::string web1 = attr("ambrix_ip_allocation", "web1", "ip_addr");
  const std::string web2 = attr("ambrix_ip_allocation", "web2", "ip_addr");
  ASSERT_FALSE(web1.empty());
  ASSERT_FALSE(web2.empty());
  EXPECT_NE(web1, web2);
  EXPECT_NE(web1, attr("ambrix_network", "acme_app", "gateway"));

  json fixed = find("fixedaddress", "ipv4addr", web1);
  ASSERT_TRUE(fixed.is_object());
  EXPECT_EQ(fixed["network_view"], "acme");
  EXPECT_EQ(fixed["mac"], "52:54:00:20:01:01");
  EXPECT_EQ(fixed["extattrs"]["VM ID"]["value"], "acme-vm-1");

  json host = find("record:host", "name", "web2.acme.test");
  ASSERT_TRUE(host.is_object());
  ASSERT_EQ(host["ipv4addrs"].size(), 1u);
  EXPECT_EQ(host["ipv4addrs"][0]["ipv4addr"], web2);
  EXPECT_EQ(host["ipv4addrs"][0]["mac"], "52:54:00:20:01:02");  // written with dashes

  json a = find("record:a", "name", "web1.acme.test");
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["ipv4addr"], web1);
  json ptr = find("record:ptr", "ptrdname", "web1.acme.test");
  ASSERT_TRUE(ptr.is_object());
  EXPECT_EQ(ptr["ipv4addr"], web1);
  json cname = find("record:cname", "name", "www.acme.test");
  ASSERT_TRUE(cname.is_object());
  EXPECT_EQ(cname["canonical"], "web1.acme.test");

  destroyExample();
  // Records, addresses and the network are gone; a view is only forgotten.
  for (const char* type : {"record:a", "record:ptr", "record:cname", "record:host", "network"}) {
    EXPECT_TRUE(sim->ObjectsOf(type).empty()) << type << ": " << sim->ObjectsOf(type).dump();
  }
  EXPECT_TRUE(find("networkview", "name", "acme").is_object());
}

}  // namespace
