// The resource callbacks in-process, over a real Connector whose transport
// is the scripted fake requestor: requests sent, ids and attributes written,
// log lines and error texts.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrix/resources.h"
#include "axclient/connector.h"
#include "support/fake_requestor.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing_support::FakeRequestor;

// Has to agree with the host, port and version that SetUpMeta puts into its HostConfig
// ("ambrix.test", "443", "2.7"). Sent() cuts exactly this text off each URL; if the two drift
// apart, it returns whole URLs and the path expectations fail.
constexpr const char* kPrefix = "https://ambrix.test:443/ulex/v2.7/";

// Each test scripts the answers in fake, builds the attributes with Data, and runs a callback
// against meta, mostly inside Logged. It then checks the returned status, the id and attributes
// left in the ResourceData, the requests through Sent and Body, and the log lines in debug.
// Answers are used in the order they were scripted, so a script doubles as a statement of how many
// requests a callback makes and in which order.
class ResourcesTest : public ::testing::Test {
 protected:
  // The default member initializers have run before this body, so fake already exists when the
  // Connector is built over it.
  ResourcesTest() { SetUpMeta(); }

  // A Connector over the current fake requestor.
  void SetUpMeta() {
    // Host, version and port come back in every request URL and must stay in step with kPrefix.
    axclient::HostConfig host{"ambrix.test", "2.7", "443", "admin", "secret"};
    // A test that replaces fake has to call SetUpMeta again. Otherwise meta would still hold the
    // Connector built over the earlier fake, while Sent and Body would look at the new one.
    meta = testing_support::ConnectorOver(host, fake);
  }

  // Builds the state a callback works on. An empty id stands for a resource that is not created
  // yet, which the log shows as "<new resource>"; a given id stands for an existing one.
  plugin::ResourceData Data(const plugin::Resource& r, std::map<std::string, plugin::Value> v,
                            std::string id = "") {
    // ResourceData gets a raw pointer to the schema, and r is often a temporary. The copy is
    // therefore kept in the fixture, each behind its own unique_ptr, so that its address stays the
    // same when a later Data call makes the vector grow.
    schemas.push_back(std::make_unique<plugin::Schema>(r.schema));
    return plugin::ResourceData(schemas.back().get(), std::move(v), std::move(id));
  }

  // Runs fn with standard error captured; keeps the "[DEBUG]" lines without
  // the logger's date prefix.
  template <class Fn>
  absl::Status Logged(Fn fn) {
    // googletest allows one stderr capture at a time, so fn must not call Logged itself. Stdout is
    // captured separately and may be captured around this call.
    testing::internal::CaptureStderr();
    absl::Status err = fn();
    std::string text = testing::internal::GetCapturedStderr();
    // debug holds the lines of the latest Logged call, not a running total, so a test has to check
    // it before the next Logged call.
    debug.clear();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text; start then becomes size + 1 and
      // the loop ends.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // Keeps the text from the tag onwards, which drops the date in front of it and makes the
      // lines comparable. Lines without the tag are skipped, so other output to standard error
      // does not disturb the expectations.
      if (auto at = line.find("[DEBUG]"); at != std::string::npos) debug.push_back(line.substr(at));
      start = end + 1;
    }
    return err;
  }

  // "METHOD path" of each request, without server prefix and query.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake->Requests()) {
      // rfind with position 0 matches at the start of the URL and nowhere else. A URL with another
      // prefix is kept whole, so a request to a wrong server or version shows up in the failure
      // message.
      std::string path = r.url.rfind(kPrefix, 0) == 0 ? r.url.substr(strlen(kPrefix)) : r.url;
      // Without a '?' find returns npos and substr keeps the whole path. Dropping the query means
      // that two look-ups differing just in their query read the same here, as in the repeated
      // "GET fixedaddress".
      path = path.substr(0, path.find('?'));
      out.push_back(r.method + " " + path);
    }
    return out;
  }
  // The JSON body of request i, counted from 0 in the order sent. A missing request or one without
  // a body gives a null value, so an expectation on its content fails with a readable message and
  // does not read past the end of the list.
  json Body(size_t i) const {
    auto reqs = fake->Requests();
    if (i >= reqs.size() || !reqs[i].body) return json();
    return json::parse(*reqs[i].body);
  }

  // Shared with the Connector in meta, so the test can go on scripting answers and reading
  // requests after the Connector is built. Tests that loop over cases put in a new one, followed
  // by SetUpMeta, to start without answers or requests of the case before.
  std::shared_ptr<FakeRequestor> fake = std::make_shared<FakeRequestor>();
  plugin::Meta meta;
  // Owns the schemas that the ResourceData objects point to; they live until the fixture is
  // destroyed, which is after the test body and its local ResourceData objects.
  std::vector<std::unique_ptr<plugin::Schema>> schemas;
  std::vector<std::string> debug;
};

plugin::Resource NetworkViewDef() { return ambrix::resourceNetworkView(); }

// ---- network view ----

TEST_F(ResourcesTest, NetworkViewCreateReadsBackByName) {
  // Two answers for two requests: the POST returns the bare reference as a JSON string, and the
  // read that follows is a search, so it returns a list.
  fake->ThenOk(R"("networkview/ZG5z:v1/false")")
      .ThenOk(R"([{"_ref":"networkview/ZG5z:v1/false","name":"v1","extattrs":{}}])");
  auto d = Data(NetworkViewDef(), {{"network_view_name", "v1"}, {"tenant_id", "t1"}});
  absl::Status err = Logged([&] { return ambrix::resourceNetworkViewCreate(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  // The id of a network view is its name, not the "networkview/..." reference that the POST
  // returned. This is why the read searches by name.
  EXPECT_EQ(d.Id(), "v1");
  // The id in the prefix changes from "<new resource>" to "v1" between the first and second line,
  // which shows that the id is set before the completion line is logged and before the read
  // starts.
  EXPECT_THAT(debug,
              ElementsAre("[DEBUG] ambrix_network_view(ID = <new resource>): Beginning network "
                          "view Creation",
                          "[DEBUG] ambrix_network_view(ID = v1): Completed network view Creation",
                          "[DEBUG] ambrix_network_view(ID = v1): Beginning to get network view ",
                          "[DEBUG] ambrix_network_view(ID = v1): got Network View"));
  EXPECT_THAT(Sent(), ElementsAre("POST networkview", "GET networkview"));
  // A network view is marked "Cloud API Owned" False, whereas the IP allocations further down are
  // marked True. The values are the strings "True" and "False", not JSON booleans.
  EXPECT_EQ(Body(0), json::parse(R"({"name":"v1","extattrs":{
      "CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"False"},
      "Tenant ID":{"value":"t1"}}})"));
  // The search condition travels in the body of the GET.
  EXPECT_EQ(Body(1), json::parse(R"({"name":"v1"})"));
}

// An empty search result means the view is gone. The read reports this by clearing the id and
// returning OK, unlike the resources read by reference, which keep their id and fail with
// kNotFound.
TEST_F(ResourcesTest, NetworkViewGoneFromTheApplianceClearsTheId) {
  fake->ThenOk("[]");
  auto d = Data(NetworkViewDef(), {{"network_view_name", "v1"}, {"tenant_id", "t1"}}, "v1");
  absl::Status err = Logged([&] { return ambrix::resourceNetworkViewRead(d, meta); });
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_EQ(d.Id(), "");
  EXPECT_THAT(debug,
              ElementsAre("[DEBUG] ambrix_network_view(ID = v1): Beginning to get network view ",
                          "[DEBUG] ambrix_network_view(ID = v1): network view not found"));
}

// A failed create must leave the id empty, or the host would take the view for created. Update is
// refused outright and keeps the id, while delete just forgets the id and asks nothing of the
// appliance.
TEST_F(ResourcesTest, NetworkViewErrorsAndNoRequestOnUpdateOrDelete) {
  fake->ThenFail("boom");
  auto d = Data(NetworkViewDef(), {{"network_view_name", "v1"}, {"tenant_id", "t1"}});
  EXPECT_EQ(Logged([&] { return ambrix::resourceNetworkViewCreate(d, meta); }).message(),
            "Failed to create Network View : boom");
  EXPECT_EQ(d.Id(), "");

  // Removes the failed POST from the record, so that the empty Sent() at the end speaks for the
  // update and the delete alone.
  fake->ClearRequests();
  d.SetId("v1");
  EXPECT_EQ(ambrix::resourceNetworkViewUpdate(d, meta).message(),
            "network view updation is not supported");
  EXPECT_EQ(d.Id(), "v1");
  EXPECT_EQ(ambrix::resourceNetworkViewDelete(d, meta), absl::OkStatus());
  EXPECT_EQ(d.Id(), "");
  EXPECT_TRUE(Sent().empty());
}

// ---- network ----

constexpr const char* kNetRef = "network/ZG5z:10.0.0.0/24/default";

// The whole path of a create: the network itself, the look-up for an existing gateway, an address
// for the gateway, the reserved addresses, and the read by reference. With reserve_ip 3 that makes
// 1 + 2 + (1 + 3) + 1 = 8 requests, one for each scripted answer.
TEST_F(ResourcesTest, NetworkWithoutGatewayReservesNextAvailableAddresses) {
  fake->ThenOk(std::string("\"") + kNetRef + "\"")
      .ThenOk("[]")
      .ThenOk("[]")  // the look-up is repeated once with the proxy flag
      .ThenOk(R"("fixedaddress/a:10.0.0.1/default")")
      .ThenOk(R"("fixedaddress/b:10.0.0.2/default")")
      .ThenOk(R"("fixedaddress/c:10.0.0.3/default")")
      .ThenOk(R"("fixedaddress/d:10.0.0.4/default")")
      .ThenOk(std::string(R"({"_ref":")") + kNetRef + R"(","network":"10.0.0.0/24"})");
  auto d = Data(ambrix::resourceNetwork(),
                {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}, {"reserve_ip", int64_t{3}}});
  absl::Status err = Logged([&] { return ambrix::resourceNetworkCreate(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  // Unlike a network view, a network is identified by the reference that the POST returned.
  EXPECT_EQ(d.Id(), kNetRef);
  EXPECT_EQ(d.GetString("gateway"), "10.0.0.1");
  EXPECT_THAT(Sent(), ElementsAre("POST network", "GET fixedaddress", "GET fixedaddress",
                                  "POST fixedaddress", "POST fixedaddress", "POST fixedaddress",
                                  "POST fixedaddress", std::string("GET ") + kNetRef));
  EXPECT_EQ(Body(0)["network_view"], "default");
  // With no gateway configured, the look-up names the network and its view but no address. The
  // test below, which configures one, finds "ipv4addr" here as well.
  EXPECT_EQ(Body(1), json::parse(R"({"network_view":"default","network":"10.0.0.0/24"})"));
  // Requests 0 to 2 are the network and the two look-ups; 3 is the gateway and 4 to 6 are the
  // three reserved addresses. All four ask in the same way, leaving the choice of a free address
  // to the appliance.
  for (size_t i = 3; i <= 6; ++i) {
    EXPECT_EQ(Body(i)["ipv4addr"], "func:nextavailableip:10.0.0.0/24,default");
    EXPECT_EQ(Body(i)["mac"], "00:00:00:00:00:00");
    EXPECT_FALSE(Body(i).contains("name"));
  }
  EXPECT_THAT(
      debug,
      ElementsAre("[DEBUG] ambrix_network (ID = <new resource>): Beginning network block Creation",
                  std::string("[DEBUG] ambrix_network (ID = ") + kNetRef +
                      "): Creation on network block complete",
                  std::string("[DEBUG] ambrix_network (ID = ") + kNetRef +
                      "): Reading the required network block",
                  std::string("[DEBUG] ambrix_network (ID = ") + kNetRef +
                      "): Completed reading network block"));
}

// The look-up finds the gateway at the first try, so it is not repeated, and as reserve_ip is not
// set no address is allocated at all. That leaves three requests.
TEST_F(ResourcesTest, NetworkWithExistingGatewayPrintsAndAllocatesNothing) {
  fake->ThenOk(std::string("\"") + kNetRef + "\"")
      .ThenOk(R"([{"_ref":"fixedaddress/g:10.0.0.254/default","ipv4addr":"10.0.0.254"}])")
      .ThenOk(std::string(R"({"_ref":")") + kNetRef + R"("})");
  auto d = Data(ambrix::resourceNetwork(),
                {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}, {"gateway", "10.0.0.254"}});
  // The notice goes to standard output and not to the log, so it needs its own capture around
  // Logged. The capture is ended before the ASSERT below, which may leave the test early.
  testing::internal::CaptureStdout();
  absl::Status err = Logged([&] { return ambrix::resourceNetworkCreate(d, meta); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gateway already created");
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(d.GetString("gateway"), "10.0.0.254");
  EXPECT_THAT(Sent(),
              ElementsAre("POST network", "GET fixedaddress", std::string("GET ") + kNetRef));
  EXPECT_EQ(Body(1)["ipv4addr"], "10.0.0.254");
}

// Once the network exists on the appliance, a later failure must not lose its reference; with the
// id kept, the network can still be read or deleted. The two cases fail at the two later steps,
// the gateway and the reservation, each with its own text.
TEST_F(ResourcesTest, NetworkCreateFailuresAfterTheNetworkKeepItsReference) {
  struct Case {
    int64_t reserve;
    const char* expected;
  };
  for (const Case& c :
       {Case{0, "Gateway Creation failed in network block(10.0.0.0/24) error: full"},
        Case{2, "Reservation in network block failed in network view(default):full"}}) {
    SCOPED_TRACE(c.expected);
    // A new fake for each case, as the answers and requests of the previous case would otherwise
    // mix with those of this one. SetUpMeta then builds the Connector over it.
    fake = std::make_shared<FakeRequestor>();
    SetUpMeta();
    // The network is created and both gateway look-ups come back empty, so the next request is the
    // allocation of the gateway.
    fake->ThenOk(std::string("\"") + kNetRef + "\"").ThenOk("[]").ThenOk("[]");
    // With reservations asked for, the gateway gets its address and the failure hits the first
    // reservation. With reserve 0 this answer is left out and the same failure hits the gateway.
    if (c.reserve > 0) fake->ThenOk(R"("fixedaddress/a:10.0.0.1/default")");
    fake->ThenFail("full");
    auto d = Data(ambrix::resourceNetwork(),
                  {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}, {"reserve_ip", c.reserve}});
    EXPECT_EQ(Logged([&] { return ambrix::resourceNetworkCreate(d, meta); }).message(), c.expected);
    EXPECT_EQ(d.Id(), kNetRef);
  }
}

// The reference ends in the view "default" while the attributes name the view "other". Delete then
// drops the id and reports success without touching the network, which belongs to a different view
// than the one configured.
TEST_F(ResourcesTest, NetworkOfAnotherViewIsForgottenWithoutRequest) {
  auto d =
      Data(ambrix::resourceNetwork(),
           {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}, {"network_view_name", "other"}}, kNetRef);
  EXPECT_EQ(Logged([&] { return ambrix::resourceNetworkDelete(d, meta); }), absl::OkStatus());
  EXPECT_EQ(d.Id(), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(ambrix::resourceNetworkUpdate(d, meta).message(), "network updation is not supported");
}

// ---- IP allocation ----

TEST_F(ResourcesTest, AllocationAsFixedAddressTakesTheNextAvailableAddress) {
  // A host record needs both zone and dns_view. With the zone alone, as here, the allocation is a
  // fixed address.
  fake->ThenOk(R"("fixedaddress/f:10.0.0.7/default")")
      .ThenOk(R"({"_ref":"fixedaddress/f:10.0.0.7/default"})");
  auto d = Data(ambrix::resourceIPAllocation(), {{"vm_name", "vm1"},
                                                 {"cidr", "10.0.0.0/24"},
                                                 {"tenant_id", "t1"},
                                                 {"zone", "only.zone"}});  // no dns_view
  absl::Status err = Logged([&] { return ambrix::resourceIPAllocationRequest(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(d.Id(), "fixedaddress/f:10.0.0.7/default");
  EXPECT_EQ(d.GetString("ip_addr"), "10.0.0.7");
  EXPECT_THAT(Sent(), ElementsAre("POST fixedaddress", "GET fixedaddress/f:10.0.0.7/default"));
  // Shows the defaults in use: no network view is configured, so "default" is sent, both as a
  // field and after the comma of the next-available function. No MAC is configured either, so the
  // all-zero one is sent.
  EXPECT_EQ(Body(0), json::parse(R"({"network_view":"default","network":"10.0.0.0/24",
      "ipv4addr":"func:nextavailableip:10.0.0.0/24,default","mac":"00:00:00:00:00:00",
      "name":"vm1","extattrs":{"CMP Type":{"value":"Veldmark"},
      "Cloud API Owned":{"value":"True"},"Tenant ID":{"value":"t1"},
      "VM Name":{"value":"vm1"}}})"));
  // The id is already set when the request is logged as completed, so the last three lines carry
  // the reference. The uneven spacing after the colon is part of the text and is compared exactly.
  const std::string label = "[DEBUG] ambrix_ip_allocation (ID = fixedaddress/f:10.0.0.7/default)";
  EXPECT_THAT(debug, ElementsAre("[DEBUG] ambrix_ip_allocation (ID = <new resource>): Beginning "
                                 "to request a next free IP from a required network block",
                                 label + ":completing Request of IP from required network block",
                                 label + ":Reading the required IP from network block",
                                 label + ": Completed Reading IP from the network block"));
}

constexpr const char* kHostRef = "record:host/aG9z:vm1.zone.test/default";

// Zone and dns_view together make this a host record. Its reference holds the name but no address,
// so the address has to be read back: the answers are the created reference, the record with its
// address, and the regular read at the end.
TEST_F(ResourcesTest, AllocationAsHostRecordTakesTheAddressReadBack) {
  fake->ThenOk(std::string("\"") + kHostRef + "\"")
      .ThenOk(std::string(R"({"_ref":")") + kHostRef +
              R"(","ipv4addrs":[{"ipv4addr":"10.0.0.9","mac":"aa:bb:cc:dd:ee:ff"}]})")
      .ThenOk(std::string(R"({"_ref":")") + kHostRef + R"("})");
  auto d = Data(ambrix::resourceIPAllocation(), {{"vm_name", "vm1"},
                                                 {"cidr", "10.0.0.0/24"},
                                                 {"tenant_id", "t1"},
                                                 {"zone", "zone.test"},
                                                 {"dns_view", "default"},
                                                 {"enable_dns", true},
                                                 {"vm_id", "id-1"},
                                                 {"mac_addr", "aa:bb:cc:dd:ee:ff"}});
  absl::Status err = Logged([&] { return ambrix::resourceIPAllocationRequest(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(d.Id(), kHostRef);
  EXPECT_EQ(d.GetString("ip_addr"), "10.0.0.9");
  json body = Body(0);
  // The record name is vm_name and zone joined by a dot: "vm1" and "zone.test" give
  // "vm1.zone.test". The "view" field is the DNS view, not the network view.
  EXPECT_EQ(body["name"], "vm1.zone.test");
  EXPECT_EQ(body["view"], "default");
  EXPECT_EQ(body["configure_for_dns"], true);
  // A host record carries its address request and MAC inside a list, where a fixed address has
  // them at the top level.
  EXPECT_EQ(body["ipv4addrs"], json::parse(R"([{"ipv4addr":
      "func:nextavailableip:10.0.0.0/24,default","mac":"aa:bb:cc:dd:ee:ff"}])"));
  EXPECT_EQ(body["extattrs"]["VM ID"]["value"], "id-1");
}

// The POST has succeeded by the time the address turns out to be missing, so the id stays set even
// though the callback fails. Clearing it would leave a record on the appliance that the host no
// longer knows of and could not release.
TEST_F(ResourcesTest, AllocationHostRecordWithoutAddressKeepsTheIdAndFails) {
  // An empty address list, and none at all: never the next-available text sent.
  for (const std::string& readBack :
       {std::string(R"({"_ref":")") + kHostRef + R"(","ipv4addrs":[]})",
        std::string(R"({"_ref":")") + kHostRef + R"(","name":"vm1"})"}) {
    SCOPED_TRACE(readBack);
    fake = std::make_shared<FakeRequestor>();
    SetUpMeta();
    fake->ThenOk(std::string("\"") + kHostRef + "\"").ThenOk(readBack);
    auto d = Data(ambrix::resourceIPAllocation(), {{"vm_name", "vm1"},
                                                   {"cidr", "10.0.0.0/24"},
                                                   {"tenant_id", "t1"},
                                                   {"zone", "zone.test"},
                                                   {"dns_view", "default"}});
    absl::Status err = Logged([&] { return ambrix::resourceIPAllocationRequest(d, meta); });
    EXPECT_EQ(err.message(), std::string("Error allocating IP from network block(10.0.0.0/24): "
                                         "host record ") +
                                 kHostRef + " has no address");
    EXPECT_EQ(d.Id(), kHostRef);
    // ip_addr has to stay unset, not hold an empty or placeholder text that a later association
    // would take for an address.
    EXPECT_FALSE(d.GetOk("ip_addr").set);
  }
}

// The update of a host record starts with a read, because the address list it sends must hold the
// record's present address. When that read fails there is nothing valid to send, so no PUT may
// follow and the id is kept for another try.
TEST_F(ResourcesTest, AllocationUpdateOfHostRecordThatCannotBeReadSendsNothing) {
  fake->ThenFail("gone");
  auto d = Data(ambrix::resourceIPAllocation(),
                {{"vm_name", "vm1"},
                 {"cidr", "10.0.0.0/24"},
                 {"tenant_id", "t1"},
                 {"zone", "zone.test"},
                 {"dns_view", "default"},
                 {"mac_addr", "11:22:33:44:55:66"}},
                kHostRef);
  absl::Status err = Logged([&] { return ambrix::resourceIPAllocationUpdate(d, meta); });
  EXPECT_EQ(err.message(), std::string("Error updating IP from network block having reference (") +
                               kHostRef + "): gone");
  EXPECT_EQ(d.Id(), kHostRef);
  for (const auto& s : Sent()) EXPECT_EQ(s.rfind("PUT", 0), std::string::npos) << s;
}

TEST_F(ResourcesTest, AllocationUpdateOfHostRecordKeepsItsAddress) {
  const std::string read = std::string(R"({"_ref":")") + kHostRef +
                           R"(","ipv4addrs":[{"ipv4addr":"10.0.0.9","mac":"00:00:00:00:00:00"}]})";
  // Reads 0, 1 and 3 get the same record; the third answer, the bare reference, belongs to the
  // PUT.
  fake->ThenOk(read).ThenOk(read).ThenOk(std::string("\"") + kHostRef + "\"").ThenOk(read);
  auto d = Data(ambrix::resourceIPAllocation(),
                {{"vm_name", "vm2"},
                 {"cidr", "10.0.0.0/24"},
                 {"tenant_id", "t1"},
                 {"zone", "zone.test"},
                 {"dns_view", "default"},
                 {"mac_addr", "11:22:33:44:55:66"}},
                kHostRef);
  absl::Status err = Logged([&] { return ambrix::resourceIPAllocationUpdate(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  // An ASSERT, because the checks below rely on request 2 being the PUT.
  ASSERT_THAT(Sent(), ElementsAre(std::string("GET ") + kHostRef, std::string("GET ") + kHostRef,
                                  std::string("PUT ") + kHostRef, std::string("GET ") + kHostRef));
  EXPECT_EQ(Body(2)["ipv4addrs"],
            json::parse(R"([{"ipv4addr":"10.0.0.9","mac":"11:22:33:44:55:66"}])"));
  EXPECT_EQ(Body(2)["extattrs"]["VM Name"]["value"], "vm2");
}

// A fixed address is updated by its reference without being read first, so the PUT is request 0.
// The VM name goes out as an attribute, but there is no "name" field as there is on creation.
TEST_F(ResourcesTest, AllocationUpdateOfFixedAddressSendsOnlyWhatIsSet) {
  const std::string ref = "fixedaddress/f:10.0.0.7/default";
  fake->ThenOk("\"" + ref + "\"").ThenOk(R"({"_ref":")" + ref + R"("})");
  // No MAC configured: none is sent (the all-zero default is for creation only).
  auto d = Data(ambrix::resourceIPAllocation(),
                {{"vm_name", "vm1"}, {"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}}, ref);
  absl::Status err = Logged([&] { return ambrix::resourceIPAllocationUpdate(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_THAT(Sent(), ElementsAre("PUT " + ref, "GET " + ref));
  // Comparing the whole body also proves what is absent: sending a "mac" here would overwrite one
  // that was bound through an association.
  EXPECT_EQ(Body(0), json::parse(R"({"_ref":")" + ref + R"(","match_client":"MAC_ADDRESS",
      "extattrs":{"CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"},
      "Tenant ID":{"value":"t1"},"VM Name":{"value":"vm1"}}})"));
  EXPECT_EQ(debug.front(),
            "[DEBUG] ambrix_ip_allocation (ID = " + ref +
                "): Updating the Parameters of the allocated IP in the specified network block");
  EXPECT_EQ(debug[1], "[DEBUG] ambrix_ip_allocation (ID = " + ref +
                          "): Updation of Parameters of allocated IP complete in the specified "
                          "network block");
}

// The reference alone decides what is deleted, so both kinds take the same path with one DELETE.
// The host record case adds zone and dns_view to match how such a record is configured.
TEST_F(ResourcesTest, AllocationReleaseIsOneDeleteWhateverTheKind) {
  struct Case {
    std::string ref;
    std::map<std::string, plugin::Value> extra;
  };
  const Case cases[] = {{"fixedaddress/f:10.0.0.7/default", {}},
                        {kHostRef, {{"zone", "zone.test"}, {"dns_view", "default"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The fake is reused between the cases, so its recorded requests are dropped to let Sent()
    // show the DELETE of this case alone.
    fake->ClearRequests();
    fake->ThenOk("\"" + c.ref + "\"");
    std::map<std::string, plugin::Value> v = {
        {"vm_name", "vm1"}, {"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}};
    v.insert(c.extra.begin(), c.extra.end());
    auto d = Data(ambrix::resourceIPAllocation(), v, c.ref);
    ASSERT_EQ(Logged([&] { return ambrix::resourceIPAllocationRelease(d, meta); }),
              absl::OkStatus());
    EXPECT_THAT(Sent(), ElementsAre("DELETE " + c.ref));
    EXPECT_EQ(d.Id(), "");
    // The closing line already says "<new resource>": the id is cleared before that line is
    // logged.
    EXPECT_THAT(debug, ElementsAre("[DEBUG] ambrix_ip_allocation (ID = " + c.ref +
                                       "): Beginning Release of an allocated IP in the specified "
                                       "network block",
                                   "[DEBUG] ambrix_ip_allocation (ID = <new resource>): Finishing "
                                   "Release of allocated IP in the specified network block"));
  }
}

// The one scripted failure answers all the calls in this test. Each callback puts its own wording
// in front of "refused": get and request name the network block, update and release the reference.
TEST_F(ResourcesTest, AllocationErrorsNameTheirSubject) {
  fake->ThenFail("refused");
  auto d = Data(ambrix::resourceIPAllocation(),
                {{"vm_name", "vm1"}, {"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}},
                "fixedaddress/f:10.0.0.7/default");
  EXPECT_EQ(Logged([&] { return ambrix::resourceIPAllocationGet(d, meta); }).message(),
            "Error getting IP from network block(10.0.0.0/24): refused");
  EXPECT_EQ(Logged([&] { return ambrix::resourceIPAllocationUpdate(d, meta); }).message(),
            "Error updating IP from network block having reference "
            "(fixedaddress/f:10.0.0.7/default): refused");
  EXPECT_EQ(Logged([&] { return ambrix::resourceIPAllocationRelease(d, meta); }).message(),
            "Error Releasing IP from network block having reference "
            "(fixedaddress/f:10.0.0.7/default): refused");
  // A refused release must keep the id, as the address is still allocated. The id is then cleared
  // by hand so that the request below starts as a new resource.
  EXPECT_EQ(d.Id(), "fixedaddress/f:10.0.0.7/default");
  d.SetId("");
  EXPECT_EQ(Logged([&] { return ambrix::resourceIPAllocationRequest(d, meta); }).message(),
            "Error allocating IP from network block(10.0.0.0/24): refused");
  EXPECT_EQ(d.Id(), "");
}

// ---- IP association ----

TEST_F(ResourcesTest, AssociationRewritesDashesAndReadsBack) {
  // An association does not create anything: it searches the fixed address by its IP, sets the MAC
  // on what it finds, and takes over that object's reference as its own id. The search returns a
  // list, the update a bare reference.
  const std::string ref = "fixedaddress/f:10.0.0.7/default";
  fake->ThenOk(R"([{"_ref":")" + ref + R"(","ipv4addr":"10.0.0.7"}])")
      .ThenOk("\"" + ref + "\"")
      .ThenOk(R"({"_ref":")" + ref + R"("})");
  auto d = Data(ambrix::resourceIPAssociation(), {{"cidr", "10.0.0.0/24"},
                                                  {"ip_addr", "10.0.0.7"},
                                                  {"mac_addr", "aa-bb-cc-dd-ee-ff"},
                                                  {"vm_id", "id-1"},
                                                  {"tenant_id", "t1"}});
  absl::Status err = Logged([&] { return ambrix::resourceIPAssociationCreate(d, meta); });
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(d.Id(), ref);
  EXPECT_THAT(Sent(), ElementsAre("GET fixedaddress", "PUT " + ref, "GET " + ref));
  // The dashes of "aa-bb-cc-dd-ee-ff" become colons before the MAC is sent.
  EXPECT_EQ(Body(1)["mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(Body(1)["match_client"], "MAC_ADDRESS");
  EXPECT_EQ(Body(1)["extattrs"]["VM ID"]["value"], "id-1");
  // The log calls this resource ambrix_mac_allocation, while the error texts further down call it
  // ambrix_ip_association. Both spellings are expected as they stand.
  const std::string label = "[DEBUG] ambrix_mac_allocation (ID = " + ref + ")";
  EXPECT_THAT(debug, ElementsAre("[DEBUG] ambrix_mac_allocation (ID = <new resource>): Beginning "
                                 "Association of IP address in specified network block",
                                 label + ":completing Association of IP address in specified "
                                         "network block",
                                 label + ":Reading the required IP from network block",
                                 label + ": Completed Reading IP from the network block"));
}

// When the search finds nothing, the create has to fail with the id left empty, and no object may
// be made or changed in its place. Without zone and dns_view the search is for a fixed address by
// IP; with them it is for a host record by name.
TEST_F(ResourcesTest, AssociationWithNothingToBindUpdatesNothing) {
  struct Case {
    std::map<std::string, plugin::Value> extra;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "no fixed address 10.0.0.5 found in network 10.0.0.0/24 of network view default"},
      {{{"zone", "zone.test"}, {"dns_view", "default"}}, "no host record vm1.zone.test found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fake->ClearRequests();
    fake->ThenOk("[]");
    std::map<std::string, plugin::Value> v = {{"cidr", "10.0.0.0/24"},
                                              {"ip_addr", "10.0.0.5"},
                                              {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                                              {"vm_name", "vm1"},
                                              {"tenant_id", "t1"}};
    v.insert(c.extra.begin(), c.extra.end());
    auto d = Data(ambrix::resourceIPAssociation(), v);
    EXPECT_EQ(Logged([&] { return ambrix::resourceIPAssociationCreate(d, meta); }).message(),
              c.expected);
    EXPECT_EQ(d.Id(), "");
    // Checks the kind of each request and not the exact list, since an empty look-up may be
    // repeated.
    for (const auto& s : Sent()) EXPECT_EQ(s.rfind("GET", 0), 0u) << s;
  }
}

// Deleting an association undoes the binding and leaves the address allocated: the object gets a
// PUT with the all-zero MAC, not a DELETE.
TEST_F(ResourcesTest, AssociationDeleteResetsTheMac) {
  const std::string fixedRef = "fixedaddress/f:10.0.0.7/default";
  fake->ThenOk("\"" + fixedRef + "\"");
  auto fixed = Data(ambrix::resourceIPAssociation(),
                    {{"cidr", "10.0.0.0/24"},
                     {"ip_addr", "10.0.0.7"},
                     {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                     {"vm_id", "id-1"},
                     {"vm_name", "vm1"},
                     {"tenant_id", "t1"}},
                    fixedRef);
  absl::Status err = Logged([&] { return ambrix::resourceIPAssociationDelete(fixed, meta); });
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(fixed.Id(), "");
  // For a fixed address the body is limited to the MAC reset. Although vm_id and vm_name are
  // configured, no "extattrs" are sent.
  EXPECT_EQ(Body(0), json::parse(R"({"_ref":")" + fixedRef +
                                 R"(","mac":"00:00:00:00:00:00","match_client":"MAC_ADDRESS"})"));
  EXPECT_THAT(debug, ElementsAre("[DEBUG] ambrix_mac_allocation (ID = " + fixedRef +
                                     "): Beginning Reassociation of IP address in specified "
                                     "network block",
                                 "[DEBUG] ambrix_mac_allocation (ID = <new resource>): Finishing "
                                 "Release of allocated IP in specified network block"));

  // Makes Body(0) and Sent() refer to the host record half of the test.
  fake->ClearRequests();
  fake->ThenOk(std::string("\"") + kHostRef + "\"");
  auto host = Data(ambrix::resourceIPAssociation(),
                   {{"cidr", "10.0.0.0/24"},
                    {"ip_addr", "10.0.0.9"},
                    {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                    {"vm_id", "id-1"},
                    {"vm_name", "vm1"},
                    {"zone", "zone.test"},
                    {"dns_view", "default"},
                    {"tenant_id", "t1"}},
                   kHostRef);
  ASSERT_EQ(Logged([&] { return ambrix::resourceIPAssociationDelete(host, meta); }),
            absl::OkStatus());
  EXPECT_THAT(Sent(), ElementsAre(std::string("PUT ") + kHostRef));
  // The PUT is the sole request, so the address in the list comes from the configured ip_addr and
  // not from a read. Unlike the fixed address above, the host record is sent with its VM
  // attributes.
  EXPECT_EQ(Body(0)["ipv4addrs"],
            json::parse(R"([{"ipv4addr":"10.0.0.9","mac":"00:00:00:00:00:00"}])"));
  EXPECT_EQ(Body(0)["extattrs"]["VM ID"]["value"], "id-1");
  EXPECT_EQ(Body(0)["extattrs"]["VM Name"]["value"], "vm1");
}

// An empty ip_addr is refused before anything is looked up, for create and update and for both
// kinds of object. A search without an address could match some other object in the network and
// bind the MAC to that.
TEST_F(ResourcesTest, AssociationWithoutAddressIsRefusedBeforeAnyRequest) {
  const std::map<std::string, plugin::Value> hostRecord = {{"zone", "zone.test"},
                                                           {"dns_view", "default"}};
  for (const auto& extra : {std::map<std::string, plugin::Value>{}, hostRecord}) {
    std::map<std::string, plugin::Value> v = {{"cidr", "10.0.0.0/24"},
                                              {"ip_addr", ""},
                                              {"mac_addr", "aa:bb:cc:dd:ee:ff"},
                                              {"vm_name", "vm1"},
                                              {"tenant_id", "t1"}};
    // insert leaves existing keys alone, so the empty ip_addr above stays in place whatever extra
    // brings.
    v.insert(extra.begin(), extra.end());
    auto d = Data(ambrix::resourceIPAssociation(), v);
    for (auto callback :
         {ambrix::resourceIPAssociationCreate, ambrix::resourceIPAssociationUpdate}) {
      EXPECT_EQ(Logged([&] { return callback(d, meta); }).message(),
                "ambrix_ip_association: ip_addr is empty; an association needs the address of an "
                "existing host record or fixed address");
    }
    EXPECT_EQ(d.Id(), "");
  }
  // No answer is scripted and the record is not cleared in between, so this covers all four
  // combinations of kind and callback.
  EXPECT_TRUE(Sent().empty());
}

// ---- every resource with an id ----

TEST_F(ResourcesTest, IdOfAnotherObjectTypeIsRefusedBeforeAnyRequest) {
  const std::string aRef = "record:a/YQ:vm1.zone.test/default";
  auto refused = [](const char* type, const std::string& id, const char* expected) {
    return std::string(type) + ": the id " + id + " refers to an object of type " +
           id.substr(0, id.find('/')) + "; an " + type + " refers to a " + expected;
  };
  // For ids whose type is the accepted one but which have nothing after it, with or without the
  // slash, as in "record:cname/" or "fixedaddress". A wrong type gets the text of refused instead.
  auto notReference = [](const char* type, const std::string& id, const char* expected) {
    return std::string(type) + ": the id " + id +
           " is not a reference to an appliance object; an " + type + " refers to a " + expected;
  };
  // def supplies the schema for Data, and callback is the operation run on it; the two have to
  // belong to the same resource.
  struct Case {
    plugin::Resource def;
    plugin::ResourceFunc callback;
    std::string id;
    std::string expected;
  };
  const std::string addresses = "record:host or fixedaddress";
  // The accepted type has to be compared as a whole. A test on the beginning alone would let
  // "networkview/..." and "networkcontainer/..." through as "network", and
  // "record:host_ipv4addr/..." as "record:host", and a delete would then hit a different kind of
  // object.
  const Case cases[] = {
      {ambrix::resourceARecord(), ambrix::resourceARecordGet, kNetRef,
       refused("ambrix_a_record", kNetRef, "record:a")},
      {ambrix::resourceARecord(), ambrix::resourceARecordDelete, kNetRef,
       refused("ambrix_a_record", kNetRef, "record:a")},
      {ambrix::resourcePTRRecord(), ambrix::resourcePTRRecordGet, aRef,
       refused("ambrix_ptr_record", aRef, "record:ptr")},
      {ambrix::resourcePTRRecord(), ambrix::resourcePTRRecordDelete, aRef,
       refused("ambrix_ptr_record", aRef, "record:ptr")},
      {ambrix::resourceCNAMERecord(), ambrix::resourceCNAMERecordGet, aRef,
       refused("ambrix_cname_record", aRef, "record:cname")},
      {ambrix::resourceCNAMERecord(), ambrix::resourceCNAMERecordDelete, aRef,
       refused("ambrix_cname_record", aRef, "record:cname")},
      {ambrix::resourceNetwork(), ambrix::resourceNetworkRead, aRef,
       refused("ambrix_network", aRef, "network")},
      {ambrix::resourceNetwork(), ambrix::resourceNetworkDelete, "garbage",
       refused("ambrix_network", "garbage", "network")},
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationGet, kNetRef,
       refused("ambrix_ip_allocation", kNetRef, addresses.c_str())},
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationUpdate, kNetRef,
       refused("ambrix_ip_allocation", kNetRef, addresses.c_str())},
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationRelease, kNetRef,
       refused("ambrix_ip_allocation", kNetRef, addresses.c_str())},
      {ambrix::resourceIPAssociation(), ambrix::resourceIPAssociationRead, aRef,
       refused("ambrix_ip_association", aRef, addresses.c_str())},
      {ambrix::resourceIPAssociation(), ambrix::resourceIPAssociationDelete, aRef,
       refused("ambrix_ip_association", aRef, addresses.c_str())},
      // Types that only begin like an accepted one.
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationRelease,
       "record:host_ipv4addr/ZG5z:10.0.0.7/default",
       refused("ambrix_ip_allocation", "record:host_ipv4addr/ZG5z:10.0.0.7/default",
               addresses.c_str())},
      {ambrix::resourceNetwork(), ambrix::resourceNetworkDelete, "networkview/ZG5z:default/false",
       refused("ambrix_network", "networkview/ZG5z:default/false", "network")},
      {ambrix::resourceNetwork(), ambrix::resourceNetworkRead,
       "networkcontainer/ZG5z:10.0.0.0/16/default",
       refused("ambrix_network", "networkcontainer/ZG5z:10.0.0.0/16/default", "network")},
      // A bare type would be sent as a search or a delete of the type.
      {ambrix::resourceARecord(), ambrix::resourceARecordGet, "record:a",
       notReference("ambrix_a_record", "record:a", "record:a")},
      {ambrix::resourceCNAMERecord(), ambrix::resourceCNAMERecordDelete, "record:cname/",
       notReference("ambrix_cname_record", "record:cname/", "record:cname")},
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationRelease, "fixedaddress",
       notReference("ambrix_ip_allocation", "fixedaddress", addresses.c_str())},
      {ambrix::resourceNetwork(), ambrix::resourceNetworkDelete, "network",
       notReference("ambrix_network", "network", "network")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto d = Data(c.def, {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}}, c.id);
    EXPECT_EQ(Logged([&] { return c.callback(d, meta); }).message(), c.expected);
    // A refused id is left as it was, on deletes too, so the host does not lose track of what it
    // stored.
    EXPECT_EQ(d.Id(), c.id);
  }
  // Checked once after the loop: the same fake serves all the cases and is not cleared, so one
  // request from any of them would show here.
  EXPECT_TRUE(Sent().empty());
}

// The host takes NotFound from a read to mean the object is gone; the text
// stays the resource's own.
TEST_F(ResourcesTest, AReadOfAnObjectThatIsGoneFailsNotFound) {
  // The full error text for an unknown reference, with the status line first and the appliance's
  // answer as its contents. It is repeated in the expected messages, so it must pass through the
  // callbacks unchanged.
  const std::string notFound = "ULEX request error: 404('404 Not Found')\nContents:\n" +
                               std::string(testing_support::kMissingReferenceAnswer) + "\n";
  // zone and dns_view are there to go with the host record reference used in the association case.
  const std::map<std::string, plugin::Value> hostRecord = {
      {"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}, {"zone", "zone.test"}, {"dns_view", "default"}};
  struct Case {
    plugin::Resource def;
    plugin::ResourceFunc callback;
    std::string id;
    std::map<std::string, plugin::Value> values;
    std::string expected;
  };
  // Each expected message is the resource's own wording followed by the unchanged request error.
  // The wordings differ in spacing and capitals, and the comparison is exact.
  const Case cases[] = {
      {ambrix::resourceNetwork(),
       ambrix::resourceNetworkRead,
       kNetRef,
       {{"network_view_name", "default"}, {"tenant_id", "t1"}},
       "Getting Network block from network view (default) failed : " + notFound},
      {ambrix::resourceIPAllocation(),
       ambrix::resourceIPAllocationGet,
       "fixedaddress/f:10.0.0.7/default",
       {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}},
       "Error getting IP from network block(10.0.0.0/24): " + notFound},
      {ambrix::resourceIPAssociation(), ambrix::resourceIPAssociationRead, kHostRef, hostRecord,
       "Error getting IP from network block(10.0.0.0/24): " + notFound},
      {ambrix::resourceARecord(),
       ambrix::resourceARecordGet,
       "record:a/YQ:vm1.zone.test/default",
       {{"dns_view", "default"}, {"tenant_id", "t1"}},
       "Getting A record failed from dns view (default) : " + notFound},
      {ambrix::resourceCNAMERecord(),
       ambrix::resourceCNAMERecordGet,
       "record:cname/Yw:www.zone.test/default",
       {{"dns_view", "default"}, {"tenant_id", "t1"}},
       "Getting CNAME RECORD failed from dns view(default) : " + notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fake = std::make_shared<FakeRequestor>();
    SetUpMeta();
    fake->ThenFail(notFound);
    auto d = Data(c.def, c.values, c.id);
    absl::Status err = Logged([&] { return c.callback(d, meta); });
    // The code is checked apart from the text because the host acts on the code; a wrapper that
    // added its wording but returned a general error code would pass the message check alone.
    EXPECT_EQ(err.code(), absl::StatusCode::kNotFound) << err;
    EXPECT_EQ(err.message(), c.expected);
    // The read leaves the id in place and lets the host decide from kNotFound, whereas the read of
    // a network view clears the id itself.
    EXPECT_EQ(d.Id(), c.id);
  }
}

// An object that is already gone is what a delete is meant to achieve, so the callback returns OK
// and clears the id. Other failures, such as "refused" in AllocationErrorsNameTheirSubject, are
// returned and keep the id.
TEST_F(ResourcesTest, DeleteOfAnObjectThatIsGoneClearsTheId) {
  const std::string notFound = "ULEX request error: 404('404 Not Found')\nContents:\n" +
                               std::string(testing_support::kMissingReferenceAnswer) + "\n";
  struct Case {
    plugin::Resource def;
    plugin::ResourceFunc callback;
    std::string id;
  };
  const Case cases[] = {
      {ambrix::resourceNetwork(), ambrix::resourceNetworkDelete, kNetRef},
      {ambrix::resourceIPAllocation(), ambrix::resourceIPAllocationRelease,
       "fixedaddress/f:10.0.0.7/default"},
      {ambrix::resourceARecord(), ambrix::resourceARecordDelete,
       "record:a/YQ:vm1.zone.test/default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fake = std::make_shared<FakeRequestor>();
    SetUpMeta();
    fake->ThenFail(notFound);
    auto d = Data(c.def, {{"cidr", "10.0.0.0/24"}, {"tenant_id", "t1"}}, c.id);
    absl::Status err = Logged([&] { return c.callback(d, meta); });
    EXPECT_TRUE(err.ok()) << err;
    EXPECT_EQ(d.Id(), "");
    // The failed DELETE is sent a second time before the callback settles on the object being
    // gone; the one scripted failure answers both. A DELETE that succeeds is sent once, as the
    // release test shows.
    EXPECT_THAT(Sent(), ElementsAre("DELETE " + c.id, "DELETE " + c.id));
  }
}

}  // namespace
