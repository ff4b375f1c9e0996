// End to end: plugin-host drives veldmark-provider-ambrix against ulex-sim
// over HTTPS, verifying the simulator's certificate.
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;

// The stored object of `type` whose `field` equals `value`, or null.
json Find(const json& objects, const std::string& field, const std::string& value) {
  // The first match is returned as a copy, so what a test holds does not follow later changes on
  // the simulator; it has to call again after each host run to see the new values.
  for (const auto& o : objects) {
    // The contains check comes first because operator[] on a const json must not be given a
    // missing key. A field that holds something other than a string compares unequal, so such an
    // object is skipped rather than raising an error.
    if (o.contains(field) && o[field] == value) return o;
  }
  return json();
}

// The value of the extensible attribute `name`, as text. An object without the attribute, or a
// null one from a failed Find, gives "", so a caller cannot tell a missing attribute from an empty
// one.
std::string EAValue(const json& object, const std::string& name) {
  if (!object.contains("extattrs") || !object["extattrs"].contains(name)) return "";
  const json& v = object["extattrs"][name]["value"];
  // A value that is not a string is compared through its JSON text: a number 5 comes back as "5".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

using ProviderE2E = E2ETest;

// Takes one view through creation, a plan without changes, a refused replacement, loss on the
// appliance, re-creation and destroy. Each step starts from the state and the simulator's objects
// that the step before left, so the order matters.
TEST_F(ProviderE2E, NetworkViewLifecycle) {
  json view = {{"network_view_name", "e2e-view"}, {"tenant_id", "tenant-1"}};
  WriteConfig({{"ambrix_network_view", {{"v", view}}}});

  HostRun run = Host("apply");
  // A failed apply ends the test here, since every later step reads the state or the stored object
  // that this run should have produced.
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(StateResource("ambrix_network_view", "v")["id"], "e2e-view");
  json stored = Find(sim->ObjectsOf("networkview"), "name", "e2e-view");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(EAValue(stored, "Cloud API Owned"), "False");
  EXPECT_EQ(EAValue(stored, "CMP Type"), "Veldmark");
  EXPECT_EQ(EAValue(stored, "Tenant ID"), "tenant-1");
  EXPECT_THAT(run.log, HasSubstr("[DEBUG] ambrix_network_view(ID = <new resource>): Beginning "
                                 "network view Creation"));
  EXPECT_THAT(run.log, HasSubstr("[DEBUG] ambrix_network_view(ID = e2e-view): got Network View"));

  // A second look at an unchanged configuration must find nothing to do. This catches attributes
  // that are read back in a form different from the one that was sent.
  run = Host("plan");
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_THAT(run.out, HasSubstr("No changes."));

  // The tenant of a view is marked as forcing a replacement, and a view is the one resource that
  // cannot be replaced. The apply therefore has to stop with an error instead of updating or
  // re-creating the object.
  view["tenant_id"] = "tenant-2";
  WriteConfig({{"ambrix_network_view", {{"v", view}}}});
  run = Host("apply");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("Error: ambrix_network_view.v: the plan needs to replace it, "
                                 "which cannot be done: "));
  // Fetched again to prove that the refused apply left the appliance as it was; the reference of
  // this copy is also what RemoveObject gets below.
  stored = Find(sim->ObjectsOf("networkview"), "name", "e2e-view");
  EXPECT_EQ(EAValue(stored, "Tenant ID"), "tenant-1");

  // Removed behind the host's back: the next plan creates it again.
  view["tenant_id"] = "tenant-1";
  // The tenant goes back to its stored value first, so that the missing object is the only
  // difference the next plan can find.
  WriteConfig({{"ambrix_network_view", {{"v", view}}}});
  ASSERT_TRUE(sim->RemoveObject(stored["_ref"].get<std::string>()));
  run = Host("plan");
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_THAT(run.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_THAT(run.log, HasSubstr("network view not found"));
  run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);

  // Destroy forgets the view; the appliance keeps it.
  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_TRUE(StateResource("ambrix_network_view", "v").is_null());
  EXPECT_FALSE(Find(sim->ObjectsOf("networkview"), "name", "e2e-view").is_null());

  // The password never leaves the configuration.
  for (const std::string& text :
       {run.out, run.err, run.log, testing_support::ReadFile(dir->File("veldmark.log")),
        testing_support::ReadFile(dir->File("state.json")), Show().out}) {
    // The run searched here is the last one, the destroy; the log file, the state file and the
    // output of Show are searched along with it.
    EXPECT_THAT(text, Not(HasSubstr(sim->password())));
  }
}

TEST_F(ProviderE2E, WrongCredentialsFailConfiguration) {
  // The password is wrong but well formed, so the failure comes from the simulator's 401 answer
  // and not from a check of the configuration.
  provider["password"] = "not-the-password";
  WriteConfig(
      {{"ambrix_network_view", {{"v", {{"network_view_name", "never"}, {"tenant_id", "t"}}}}}});
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("ULEX request error: 401"));
  // The view must be absent: the login is refused before any resource is handled.
  EXPECT_TRUE(Find(sim->ObjectsOf("networkview"), "name", "never").is_null());
  EXPECT_THAT(run.err + run.out + run.log, Not(HasSubstr("not-the-password")));
  // Sent once: every refused attempt counts toward the appliance's lockout.
  int refused = 0;
  // Each comparison adds 0 or 1, and an entry without a status counts as 0. The sum is the number
  // of requests answered 401: 0 would mean that the login was not tried, 2 that it was repeated.
  for (const json& e : sim->Journal()) refused += e.value("status", 0) == 401;
  EXPECT_EQ(refused, 1) << sim->Journal().dump(1);
}

// An error answer of 5 MiB is cut before it is passed on, and a plan that fails while reading
// leaves the stored resource unchanged.
TEST_F(ProviderE2E, HugeErrorPageIsQuotedInPartAndKeepsTheState) {
  json view = {{"network_view_name", "e2e-huge"}, {"tenant_id", "t"}};
  WriteConfig({{"ambrix_network_view", {{"v", view}}}});
  ASSERT_EQ(Host("apply").status, 0);
  // Kept for the comparison at the end, and taken before the fault is added so that it shows the
  // state after a good apply.
  const json before = StateResource("ambrix_network_view", "v");
  // Larger than a host's default message limit, were it quoted whole.
  json fault = {{"method", "GET"}, {"path", "networkview"},
                {"count", -1},     {"action", "status"},
                {"status", 500},   {"body", std::string(5 * 1024 * 1024, 'x')}};
  ASSERT_EQ(sim->Call("POST", "/_sim/faults", fault.dump()).status, 200);
  HostRun run = Host("plan");
  // Only the start of the error text is printed on failure; should the cut not work, the whole
  // page would otherwise land in the test output.
  EXPECT_EQ(run.status, 1) << run.err.substr(0, 2000);
  // The body has 5 * 1024 * 1024 = 5242880 bytes. With 5177344 left out, 65536 bytes, or 64 KiB,
  // are quoted.
  EXPECT_THAT(run.err, HasSubstr("... [5177344 more bytes of the answer left out]"));
  // The bound covers the error text and the log together, so the page may not slip whole into
  // either of them: one full copy of 5 MiB already exceeds 2 MiB.
  EXPECT_LT(run.err.size() + run.log.size(), 2u * 1024 * 1024);
  EXPECT_EQ(StateResource("ambrix_network_view", "v"), before);
}

TEST_F(ProviderE2E, SslmodeDecidesWhetherAnUnverifiableCertificateIsAccepted) {
  // Without this trust the simulator's certificate cannot be verified, which is the condition both
  // halves of the test share. Only sslmode differs between them.
  trustSimulatorCert = false;
  WriteConfig(
      {{"ambrix_network_view", {{"v", {{"network_view_name", "tls-view"}, {"tenant_id", "t"}}}}}});
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("certificate"));
  // The refused connection must also have created nothing, so that the view found at the end can
  // only come from the second apply.
  EXPECT_TRUE(Find(sim->ObjectsOf("networkview"), "name", "tls-view").is_null());

  // True means that an unverifiable certificate is accepted. The configuration is written again
  // with the same resource, so the changed provider setting is what makes the second apply
  // succeed.
  provider["sslmode"] = true;
  WriteConfig(
      {{"ambrix_network_view", {{"v", {{"network_view_name", "tls-view"}, {"tenant_id", "t"}}}}}});
  run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_FALSE(Find(sim->ObjectsOf("networkview"), "name", "tls-view").is_null());
}

TEST_F(ProviderE2E, NetworkWithoutGatewayReservesAddresses) {
  WriteConfig({{"ambrix_network",
                {{"net", {{"cidr", "10.20.0.0/24"}, {"tenant_id", "t1"}, {"reserve_ip", 3}}}}}});
  // Protocol 4 carries every value as text, the integer included.
  HostRun run = Host("apply", {"--protocol", "4"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  json net = StateResource("ambrix_network", "net");
  EXPECT_EQ(net["attributes"]["gateway"], "10.20.0.1");
  EXPECT_THAT(net["id"].get<std::string>(), HasSubstr("10.20.0.0/24/default"));

  int reserved = 0;
  for (const auto& fa : sim->ObjectsOf("fixedaddress")) {
    // Fixed addresses of other networks are passed over; value() supplies "" for an object that
    // has no network field.
    if (fa.value("network", "") != "10.20.0.0/24") continue;
    ++reserved;
    // The all-zero MAC marks an address that is held without belonging to a machine. The gateway
    // and the reserved addresses are expected to look alike in this respect.
    EXPECT_EQ(fa["mac"], "00:00:00:00:00:00");
    EXPECT_EQ(EAValue(fa, "Cloud API Owned"), "True");
  }
  // Three addresses from reserve_ip and one for the gateway: 3 + 1 = 4.
  EXPECT_EQ(reserved, 4);

  // Destroy runs over the same protocol as the apply, so the id and the attributes recorded
  // through protocol 4 are also read back through it.
  run = Host("destroy", {"--protocol", "4"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_TRUE(Find(sim->ObjectsOf("network"), "network", "10.20.0.0/24").is_null());
}

TEST_F(ProviderE2E, NetworkWithExistingGateway) {
  // Leave a fixed address of 10.30.0.0/24 behind: create the network and the
  // address directly, then remove only the network.
  auto created = sim->Call("POST", "/ulex/v2.7/network",
                           R"({"network":"10.30.0.0/24","network_view":"default"})");
  ASSERT_EQ(created.status, 201) << created.body << created.error;
  auto address =
      sim->Call("POST", "/ulex/v2.7/fixedaddress",
                R"({"network_view":"default","ipv4addr":"10.30.0.254","mac":"00:00:00:00:00:00"})");
  ASSERT_EQ(address.status, 201) << address.body << address.error;
  // The answer to a creation is a JSON string holding the new object's reference, which is why the
  // body is parsed before it is used.
  ASSERT_TRUE(sim->RemoveObject(json::parse(created.body).get<std::string>()));

  WriteConfig(
      {{"ambrix_network",
        {{"net", {{"cidr", "10.30.0.0/24"}, {"tenant_id", "t1"}, {"gateway", "10.30.0.254"}}}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // The log line shows which path was taken: the address that was left behind is adopted as the
  // gateway, and the apply does not fail over it.
  EXPECT_THAT(run.log, HasSubstr("Gateway already created"));
  EXPECT_EQ(StateResource("ambrix_network", "net")["attributes"]["gateway"], "10.30.0.254");
  int inNetwork = 0;
  for (const auto& fa : sim->ObjectsOf("fixedaddress")) {
    if (fa.value("network", "") == "10.30.0.0/24") ++inNetwork;
  }
  // Exactly one address proves the reuse. A second one would mean that the gateway had been
  // allocated again beside the old one.
  EXPECT_EQ(inNetwork, 1);
}

// Covers the four ways to allocate, with and without a given address and as fixed address or host
// record, plus an association on one of them. Creation, update, removal of the association and
// destroy then run in sequence over the same objects.
TEST_F(ProviderE2E, AllocationsAndAssociation) {
  const json network = {{"cidr", "10.40.0.0/24"}, {"tenant_id", "t1"}};
  // The other resources take the network's range by reference, which ties them to the network
  // resource instead of repeating its literal.
  const std::string cidr = "${ambrix_network.net.cidr}";
  // No address and no MAC are given: the address is chosen during the apply, and the MAC arrives
  // later through the association.
  json fixed = {{"vm_name", "vm1"}, {"cidr", cidr}, {"tenant_id", "t1"}};
  json staticFixed = {{"vm_name", "vm2"},
                      {"cidr", cidr},
                      {"ip_addr", "10.40.0.50"},
                      {"vm_id", "id-2"},
                      {"tenant_id", "t1"}};
  // A zone and a DNS view turn an allocation into a host record; the two allocations above lack
  // them and become fixed addresses.
  json host = {{"vm_name", "vm3"},
               {"cidr", cidr},
               {"zone", "zone.test"},
               {"dns_view", "default"},
               {"enable_dns", false},
               {"tenant_id", "t1"},
               {"mac_addr", "aa:aa:aa:aa:aa:aa"}};
  json staticHost = {{"vm_name", "vm4"},    {"cidr", cidr},          {"ip_addr", "10.40.0.60"},
                     {"zone", "zone.test"}, {"dns_view", "default"}, {"tenant_id", "t1"}};
  json association = {{"cidr", cidr},
                      {"ip_addr", "${ambrix_ip_allocation.fixed.ip_addr}"},
                      {"mac_addr", "0a-1b-2c-3d-4e-5f"},
                      {"vm_id", "id-1"},
                      {"vm_name", "vm1"},
                      {"tenant_id", "t1"}};
  // The resources are captured by reference, so edits made to them further down show up in the
  // next call. A capture by value would write the old configuration again and the update step
  // would test nothing.
  auto config = [&](bool withAssociation) {
    json r = {{"ambrix_network", {{"net", network}}},
              {"ambrix_ip_allocation",
               {{"fixed", fixed},
                {"static_fixed", staticFixed},
                {"host", host},
                {"static_host", staticHost}}}};
    if (withAssociation) r["ambrix_ip_association"] = {{"assoc", association}};
    return r;
  };

  WriteConfig(config(true));
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);

  const json fixedState = StateResource("ambrix_ip_allocation", "fixed");
  // The address was picked from the free ones, so the test takes it from the state and does not
  // assume a number.
  const std::string fixedIP = fixedState["attributes"]["ip_addr"].get<std::string>();
  EXPECT_EQ(StateResource("ambrix_ip_allocation", "static_fixed")["attributes"]["ip_addr"],
            "10.40.0.50");
  EXPECT_EQ(StateResource("ambrix_ip_allocation", "static_host")["attributes"]["ip_addr"],
            "10.40.0.60");
  EXPECT_THAT(StateResource("ambrix_ip_allocation", "host")["id"].get<std::string>(),
              HasSubstr("record:host/"));
  // The association creates no object of its own: it works on the allocation's fixed address and
  // carries the same id.
  EXPECT_EQ(StateResource("ambrix_ip_association", "assoc")["id"], fixedState["id"]);

  json fa = Find(sim->ObjectsOf("fixedaddress"), "ipv4addr", fixedIP);
  ASSERT_FALSE(fa.is_null()) << fixedIP;
  EXPECT_EQ(fa["mac"], "0a:1b:2c:3d:4e:5f");  // the association's MAC, colons restored
  EXPECT_EQ(EAValue(fa, "VM ID"), "id-1");
  EXPECT_EQ(fa["name"], "vm1");
  // The name of a host record is the machine name joined to the zone, vm4 and zone.test here.
  json hr = Find(sim->ObjectsOf("record:host"), "name", "vm4.zone.test");
  ASSERT_FALSE(hr.is_null());
  EXPECT_EQ(hr["view"], "default");
  EXPECT_EQ(EAValue(hr, "Tenant ID"), "t1");

  // Update: MAC and VM tags reach the objects.
  staticFixed["mac_addr"] = "11:22:33:44:55:66";
  staticFixed["vm_id"] = "id-2b";
  host["mac_addr"] = "bb:bb:bb:bb:bb:bb";
  host["vm_id"] = "id-3";
  WriteConfig(config(true));
  run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // The two changes are static_fixed and host. The association altered the object behind fixed as
  // well, yet that allocation must not show up as changed, or every later plan would want to undo
  // the association's work.
  EXPECT_THAT(run.out, HasSubstr("0 to add, 2 to change, 0 to destroy."));
  json sfa = Find(sim->ObjectsOf("fixedaddress"), "ipv4addr", "10.40.0.50");
  EXPECT_EQ(sfa["mac"], "11:22:33:44:55:66");
  EXPECT_EQ(EAValue(sfa, "VM ID"), "id-2b");
  hr = Find(sim->ObjectsOf("record:host"), "name", "vm3.zone.test");
  ASSERT_FALSE(hr.is_null());
  // One entry means that the update replaced the address entry with its new MAC and did not append
  // a second one.
  ASSERT_EQ(hr["ipv4addrs"].size(), 1u);
  EXPECT_EQ(hr["ipv4addrs"][0]["mac"], "bb:bb:bb:bb:bb:bb");
  // The MAC changes in place: the record still holds the address that the state knows.
  EXPECT_EQ(hr["ipv4addrs"][0]["ipv4addr"],
            StateResource("ambrix_ip_allocation", "host")["attributes"]["ip_addr"]);
  EXPECT_EQ(EAValue(hr, "VM ID"), "id-3");

  // Dropping the association releases the MAC; the address stays allocated.
  WriteConfig(config(false));
  run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  fa = Find(sim->ObjectsOf("fixedaddress"), "ipv4addr", fixedIP);
  ASSERT_FALSE(fa.is_null());
  // The same address is still found, now with the all-zero MAC that an allocation without a
  // machine has.
  EXPECT_EQ(fa["mac"], "00:00:00:00:00:00");

  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // No other test shares these objects, so the list of host records can be required to be empty,
  // while the network and the fixed address are looked up by value.
  EXPECT_TRUE(sim->ObjectsOf("record:host").empty());
  EXPECT_TRUE(Find(sim->ObjectsOf("network"), "network", "10.40.0.0/24").is_null());
  EXPECT_TRUE(Find(sim->ObjectsOf("fixedaddress"), "ipv4addr", "10.40.0.50").is_null());
}

// Adds a fault to the simulator (see simulator/README.md).
void AddFault(const testing_support::Simulator& sim, const json& fault) {
  // A failed ASSERT leaves only this helper, not the test that called it. The failure is still
  // recorded, but the caller goes on without its fault.
  auto r = sim.Call("POST", "/_sim/faults", fault.dump());
  ASSERT_EQ(r.status, 200) << r.body << r.error;
}

// Counts the journal entries with this method, compared exactly; the journal covers everything
// since the start or the last ClearJournal.
int CountRequests(const json& journal, const std::string& method) {
  int n = 0;
  for (const auto& e : journal) n += e.value("method", "") == method;
  return n;
}

TEST_F(ProviderE2E, NetworkInAViewWhoseNameHoldsANewlineIsDeleted) {
  const std::string view = "lab\nprod";
  // The view is created directly, so the network is the only resource the host manages here.
  // dump() escapes the newline, which keeps the request body valid JSON.
  auto created = sim->Call("POST", "/ulex/v2.7/networkview", json{{"name", view}}.dump());
  ASSERT_EQ(created.status, 201) << created.body << created.error;
  WriteConfig(
      {{"ambrix_network",
        {{"net", {{"cidr", "10.60.0.0/24"}, {"tenant_id", "t1"}, {"network_view_name", view}}}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Checked before the destroy; otherwise the check for absence below would pass even if the
  // network had never been in this view.
  ASSERT_FALSE(Find(sim->ObjectsOf("network"), "network_view", view).is_null());

  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // The network and, with it, its gateway are gone from the appliance.
  EXPECT_TRUE(Find(sim->ObjectsOf("network"), "network_view", view).is_null());
  EXPECT_TRUE(Find(sim->ObjectsOf("fixedaddress"), "network_view", view).is_null());
}

TEST_F(ProviderE2E, DeleteAnsweredNotFoundCountsAsDeleted) {
  WriteConfig({{"ambrix_network", {{"net", {{"cidr", "10.70.0.0/24"}, {"tenant_id", "t1"}}}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Read now because the destroy removes the entry, while the expected log line needs the
  // reference.
  const std::string ref = StateResource("ambrix_network", "net")["id"].get<std::string>();

  // The appliance says the network is gone, as it does once an earlier
  // destroy deleted it but was stopped before recording that.
  AddFault(*sim, {{"method", "DELETE"},
                  {"path", "network/"},
                  {"count", -1},
                  {"action", "status"},
                  {"status", 404},
                  {"body", json{{"Error",
                                 "UlexDataError: None (UlexDataNotFoundError: Reference "
                                 "not found)"}}
                               .dump()}});
  run = Host("destroy");
  ASSERT_EQ(run.status, 0) << Describe(run);
  // A 404 for the delete is the wanted end state, so the entry leaves the state and the next
  // destroy does not stumble over it again.
  EXPECT_TRUE(StateResource("ambrix_network", "net").is_null());
  EXPECT_THAT(run.log, HasSubstr("DeleteObject: " + ref + " was not found; taken as deleted"));
}

TEST_F(ProviderE2E, AssociationWithoutAddressTouchesNothing) {
  WriteConfig({{"ambrix_network", {{"net", {{"cidr", "10.75.0.0/24"}, {"tenant_id", "t1"}}}}},
               {"ambrix_ip_association",
                {{"assoc",
                  {{"cidr", "${ambrix_network.net.cidr}"},
                   {"ip_addr", ""},
                   {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                   {"vm_id", "id-1"},
                   {"vm_name", "vm1"},
                   {"tenant_id", "t1"}}}}}});
  HostRun run = Host("apply");
  // The apply fails as a whole, although the network is created first; its gateway is then the one
  // address in the range that a lookup without an address could hit by mistake.
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("ip_addr is empty"));
  EXPECT_TRUE(StateResource("ambrix_ip_association", "assoc").is_null());
  // The gateway keeps the all-zero MAC and no tags of the machine.
  json gateway = Find(sim->ObjectsOf("fixedaddress"), "ipv4addr", "10.75.0.1");
  ASSERT_FALSE(gateway.is_null());
  EXPECT_EQ(gateway["mac"], "00:00:00:00:00:00");
  EXPECT_EQ(EAValue(gateway, "VM ID"), "");
  // The journal reaches back to the start of the test, so creating the network and its gateway
  // must not need a PUT either.
  EXPECT_EQ(CountRequests(sim->Journal(), "PUT"), 0);
}

TEST_F(ProviderE2E, HostRecordReadBackWithoutAddressFailsTheAllocation) {
  const json resources = {
      {"ambrix_network", {{"net", {{"cidr", "10.80.0.0/24"}, {"tenant_id", "t1"}}}}},
      {"ambrix_ip_allocation",
       {{"host",
         {{"vm_name", "vm1"},
          {"cidr", "${ambrix_network.net.cidr}"},
          {"zone", "zone.test"},
          {"dns_view", "default"},
          {"tenant_id", "t1"}}}}},
      {"ambrix_a_record",
       {{"a",
         {{"vm_name", "vm1"},
          {"cidr", "${ambrix_network.net.cidr}"},
          {"zone", "zone.test"},
          {"ip_addr", "${ambrix_ip_allocation.host.ip_addr}"},
          {"tenant_id", "t1"}}}}}};
  WriteConfig(resources);
  // The read-back of the new host record leaves out its addresses.
  AddFault(*sim, {{"method", "GET"},
                  {"path", "record:host/"},
                  {"count", 1},
                  {"action", "status"},
                  {"status", 200},
                  {"body", R"({"name":"vm1.zone.test","view":"default"})"}});
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr("has no address"));
  // The record exists and stays known; no address was made up for it, and
  // the A record that needs the address was not created on another one.
  json host = StateResource("ambrix_ip_allocation", "host");
  // The id has to be kept although the allocation failed: without it the host could neither find
  // nor delete the record that now exists.
  ASSERT_FALSE(host.is_null());
  EXPECT_THAT(host["id"].get<std::string>(), HasSubstr("record:host/"));
  // This text is the request for the next free address, not an address; it must not be stored as
  // if it were the result.
  EXPECT_THAT(host.dump(), Not(HasSubstr("func:nextavailableip")));
  EXPECT_TRUE(sim->ObjectsOf("record:a").empty());
}

TEST_F(ProviderE2E, IdOfAnotherTypeIsRefusedAndDeletesNothing) {
  const json net = {{"cidr", "10.85.0.0/24"}, {"tenant_id", "t1"}};
  const json record = {{"vm_name", "vm1"},
                       {"cidr", "${ambrix_network.net.cidr}"},
                       {"zone", "zone.test"},
                       {"ip_addr", "10.85.0.9"},
                       {"tenant_id", "t1"}};
  // Both resources are first created properly, so that the state edited below is a real one in
  // which only a single id is wrong.
  WriteConfig({{"ambrix_network", {{"net", net}}}, {"ambrix_a_record", {{"a", record}}}});
  HostRun run = Host("apply");
  ASSERT_EQ(run.status, 0) << Describe(run);

  // The A record's state id now names the network.
  json state = State();
  ASSERT_TRUE(state.is_object());
  std::string netRef;
  // The reference is collected in a pass of its own, so the order of the resources in the state
  // does not matter. The second loop needs a non-const reference to change the entry in place.
  for (const auto& r : state["resources"])
    if (r["type"] == "ambrix_network") netRef = r["id"].get<std::string>();
  for (auto& r : state["resources"])
    if (r["type"] == "ambrix_a_record") r["id"] = netRef;
  ASSERT_TRUE(testing_support::WriteFile(dir->File("state.json"), state.dump()));
  // A journal beside the state would still describe it as it was before the edit. The result is
  // ignored because there may be none.
  std::remove(dir->File("state.json.journal").c_str());

  const std::string refused = "ambrix_a_record: the id " + netRef +
                              " refers to an object of type network; an ambrix_a_record refers "
                              "to a record:a";
  // Reading through the wrong id would find an object that exists, the network, so the type of the
  // reference has to be checked before the answer is believed.
  run = Host("plan");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.out, Not(HasSubstr("No changes.")));
  EXPECT_THAT(run.err, HasSubstr(refused));

  // Dropping the record from the configuration deletes nothing.
  WriteConfig({{"ambrix_network", {{"net", net}}}});
  // Cleared so that the count below covers this apply alone.
  sim->ClearJournal();
  run = Host("apply");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_THAT(run.err, HasSubstr(refused));
  EXPECT_EQ(CountRequests(sim->Journal(), "DELETE"), 0);
  EXPECT_FALSE(Find(sim->ObjectsOf("network"), "network", "10.85.0.0/24").is_null());
}

}  // namespace
