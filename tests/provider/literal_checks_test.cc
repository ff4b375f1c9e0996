// Literal values the appliance would refuse are refused at validate and plan,
// naming the attribute; values it takes, or does not receive, pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ambrix/provider.h"
#include "plugin/engine.h"

namespace {

namespace pb = veldmark::plugin;
using Config = std::map<std::string, std::string>;

// Runs the provider's validation for one resource and returns its errors in the order reported.
// Each call builds a fresh engine and does not configure the provider, so no credentials and no
// appliance are needed. Every value is passed as a typed string.
std::vector<std::string> Validate(const std::string& type, const Config& config) {
  plugin::Engine engine(ambrix::Provider(), 5);
  pb::ValidateResourceConfigRequest req;
  req.set_type_name(type);
  for (const auto& [k, v] : config) (*req.mutable_config()->mutable_typed())[k].set_string_value(v);
  pb::ValidateResourceConfigResponse resp;
  engine.ValidateResourceConfig(req, &resp);
  return {resp.errors().begin(), resp.errors().end()};
}

TEST(LiteralChecks, ValuesTheApplianceWouldRefuseAreRefusedBeforeAnythingIsSent) {
  // The base configurations are valid as they stand, and each case changes only what it is about,
  // so an error can be traced to the changed attribute.
  const Config network = {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t"}};
  const Config fixed = {{"cidr", "10.0.0.0/24"}, {"vm_name", "vm"}, {"tenant_id", "t"}};
  // The zone and the DNS view make this allocation a host record; without them, as in `fixed`, it
  // is a fixed address. The two follow different rules for the range.
  Config host = fixed;
  host["zone"] = "zone.test";
  host["dns_view"] = "default";
  const Config association = {{"cidr", "10.0.0.0/24"},
                              {"ip_addr", "10.0.0.5"},
                              {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                              {"tenant_id", "t"}};
  const Config record = {{"cidr", "10.0.0.0/24"},
                         {"vm_name", "vm"},
                         {"zone", "zone.test"},
                         {"ip_addr", ""},
                         {"tenant_id", "t"}};
  // The base is taken by value, so it stays as it was for the other cases. A key that is already
  // there is overwritten, a new one is added.
  auto with = [](Config c, const Config& changes) {
    for (const auto& [k, v] : changes) c[k] = v;
    return c;
  };
  const std::string hostBits =
      "attribute \"cidr\": \"10.0.0.1/24\" has host bits set; the network is 10.0.0.0/24";
  // The errors are the complete expected list in order; an empty list means that the configuration
  // must pass.
  struct Case {
    const char* type;
    Config config;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"ambrix_network", network, {}},
      {"ambrix_network", with(network, {{"cidr", "10.0.0.1/24"}}), {hostBits}},
      {"ambrix_network",
       with(network, {{"cidr", "10.0.0.0/33"}}),
       {"attribute \"cidr\": \"10.0.0.0/33\" has a prefix over 32"}},
      {"ambrix_network",
       with(network, {{"cidr", "10.0.0/24"}}),
       {"attribute \"cidr\": \"10.0.0/24\" is not a network in CIDR notation (such as "
        "10.0.0.0/24)"}},
      {"ambrix_network",
       with(network, {{"cidr", "256.0.0.0/8"}}),
       {"attribute \"cidr\": \"256.0.0.0/8\" is not a network in CIDR notation (such as "
        "10.0.0.0/24)"}},
      {"ambrix_network", with(network, {{"gateway", "10.0.0.254"}}), {}},
      {"ambrix_network",
       with(network, {{"gateway", "10.0.1.1"}}),
       {"attribute \"gateway\": 10.0.1.1 is not inside the network 10.0.0.0/24 of \"cidr\""}},
      {"ambrix_network",
       with(network, {{"gateway", "10.0.0.300"}}),
       {"attribute \"gateway\": \"10.0.0.300\" is not an IPv4 address"}},
      // An allocation sends the network with a fixed address and with a
      // request for the next free address, not with a host record's given one.
      {"ambrix_ip_allocation", with(fixed, {{"cidr", "10.0.0.1/24"}}), {hostBits}},
      {"ambrix_ip_allocation",
       with(fixed, {{"cidr", "10.0.0.1/24"}, {"ip_addr", "10.0.0.7"}}),
       {hostBits}},
      {"ambrix_ip_allocation", with(host, {{"cidr", "10.0.0.1/24"}}), {hostBits}},
      {"ambrix_ip_allocation", with(host, {{"cidr", "10.0.0.1/24"}, {"ip_addr", "10.0.0.7"}}), {}},
      {"ambrix_ip_allocation",
       with(fixed, {{"ip_addr", "10.0.0"}, {"mac_addr", "aa:bb:cc:dd:ee"}}),
       {"attribute \"ip_addr\": \"10.0.0\" is not an IPv4 address",
        "attribute \"mac_addr\": \"aa:bb:cc:dd:ee\" is not a MAC address (such as "
        "00:1a:2b:3c:4d:5e)"}},
      {"ambrix_ip_allocation", with(fixed, {{"mac_addr", "AA-bb-cc-dd-ee-ff"}}), {}},
      {"ambrix_ip_association", association, {}},
      {"ambrix_ip_association", with(association, {{"ip_addr", "10.0.0.255"}}), {}},
      {"ambrix_ip_association", with(association, {{"mac_addr", "aa-bb-cc-dd-ee-ff"}}), {}},
      {"ambrix_ip_association",
       with(association, {{"mac_addr", "aa:bb-cc:dd:ee:ff"}, {"ip_addr", "1.2.3.4.5"}}),
       {"attribute \"ip_addr\": \"1.2.3.4.5\" is not an IPv4 address",
        "attribute \"mac_addr\": \"aa:bb-cc:dd:ee:ff\" is not a MAC address (such as "
        "00:1a:2b:3c:4d:5e)"}},
      // A record sends the network only to ask for the next free address.
      {"ambrix_a_record", with(record, {{"cidr", "10.0.0.1/24"}}), {hostBits}},
      {"ambrix_a_record", with(record, {{"cidr", "10.0.0.1/24"}, {"ip_addr", "10.0.0.9"}}), {}},
      {"ambrix_ptr_record",
       with(record, {{"ip_addr", "10.0.0.09x"}}),
       {"attribute \"ip_addr\": \"10.0.0.09x\" is not an IPv4 address"}},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace has to name the type and the full configuration
    // for a failure to be attributed to its case.
    std::string trace = c.type;
    for (const auto& [k, v] : c.config) trace += " " + k + "=" + v;
    SCOPED_TRACE(trace);
    // The lists are compared whole: an extra error, a missing one or a different order fails the
    // case, and so does any change to the wording.
    EXPECT_EQ(Validate(c.type, c.config), c.errors);
  }
}

}  // namespace
