// The object manager over a real Connector whose requestor is scripted: each
// test asserts the exact requests (method, URL, body) an operation sends.
#include "axclient/object_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "axclient/connector.h"
#include "support/fake_requestor.h"
#include "support/outcome.h"

namespace axclient {

using testing_support::Split;
namespace {

// A result's reference, or its error.
absl::StatusOr<std::string> refOr(std::string ref, const absl::Status& err) {
  // The status is tested first, so whatever ref holds after a failed call is dropped.
  if (!err.ok()) return err;
  return ref;
}

using testing_support::FakeRequestor;

// Spells out the host, port and version that reset() puts in HostConfig; the two must change
// together.
const std::string kBase = "https://ax.test:443/ulex/v2.7/";
// Inserted directly after the question mark when an empty search is sent a second time.
const std::string kProxy = "_proxy_search=GM&";

// Cloud-tenancy attributes as the manager "Veldmark"/"t1" writes them.
const std::string kEAFalse =
    R"("CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"False"},"Tenant ID":{"value":"t1"})";
// Keys appear in byte order, so "CMP Type" precedes "Cloud API Owned" ('M' sorts before 'l').
// Attributes starting with "VM" can therefore be appended to this text, while "Network Name" falls
// before "Tenant ID" and needs its body written out in full.
const std::string kEATrue =
    R"("CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"},"Tenant ID":{"value":"t1"})";

using testing_support::Sent;

// Puts a manager on a real Connector on a scripted requestor. A test queues answers with ThenOk or
// ThenFail, calls the manager, and compares sent() with the requests it expects, so URL building,
// JSON encoding and retries are covered along with the manager itself.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh requestor: the scripted queue repeats its last answer, so each
  // case that scripts its own answers starts from an empty one.
  void reset() {
    // Built from the bottom up: the connector needs the requestor, and the manager needs the
    // connector.
    fake = std::make_shared<FakeRequestor>();
    conn = testing_support::ConnectorOver(HostConfig{"ax.test", "2.7", "443", "admin", "secret"},
                                          fake);
    // The manager receives a bare pointer, so ownership stays with conn. Whenever conn is
    // replaced, mgr has to be built anew, as here.
    mgr = NewObjectManager(conn.get(), "Veldmark", "t1");
  }

  // Reads the record of the current requestor, so requests made before the last reset() are not in
  // it.
  std::vector<Sent> sent() const { return testing_support::SentBy(*fake); }

  std::shared_ptr<FakeRequestor> fake;
  std::shared_ptr<Connector> conn;
  // Declared after conn and therefore destroyed before it, so the manager does not outlive the
  // connector it points to.
  ObjectManager mgr;
};

// ---- Attribute helpers and reference parsers ----

TEST_F(ManagerTest, ExtendEAMergesCallerEntriesOverTenancy) {
  // Without caller entries the three tenancy attributes remain, and the ownership flag is true.
  // CreateNetworkView sends the flag as False instead, which is why there are two expected texts
  // above.
  EXPECT_EQ(mgr.extendEA({}), (EA{{"Cloud API Owned", Bool{true}},
                                  {"CMP Type", std::string("Veldmark")},
                                  {"Tenant ID", std::string("t1")}}));
  EA caller{{"CMP Type", std::string("x")}, {"VM ID", int64_t{7}}};
  EA ext = mgr.extendEA(caller);
  // Three tenancy entries plus two from the caller, less the shared key "CMP Type", make four; for
  // the shared key the caller's value wins.
  EXPECT_EQ(ext.size(), 4u);
  EXPECT_EQ(ext["CMP Type"], EAValue(std::string("x")));
  EXPECT_EQ(ext["VM ID"], EAValue(int64_t{7}));
  EXPECT_EQ(caller.size(), 2u);  // the caller's map is untouched

  ObjectManager empty = NewObjectManager(conn.get(), "", "");
  EXPECT_EQ(empty.getBasicEA(Bool{false}).at("Tenant ID"), EAValue(std::string()));
}

// A reference matches when "network/" is followed by an id of letters, digits or underscores, a
// colon, the cidr, a slash and a view name of at least one character. The match may start inside
// the text, as the "xx network/" row shows, and the view name takes everything after the slash
// behind the cidr, further slashes included. A hyphen in the id or the longer word
// "networkcontainer" spoils the match.
TEST(BuildNetworkFromRefTest, Table) {
  struct Case {
    std::string ref;
    bool matches;
    std::string cidr, view;
  };
  const Case cases[] = {
      {"network/abc123:10.0.1.0/24/default", true, "10.0.1.0/24", "default"},
      {"network/abc123:10.0.1.0/24/a/b", true, "10.0.1.0/24", "a/b"},
      // Line ends are part of the view name, not its end.
      {"network/abc123:10.0.1.0/24/lab\nprod", true, "10.0.1.0/24", "lab\nprod"},
      {"network/abc123:10.0.1.0/24/\nlab\n", true, "10.0.1.0/24", "\nlab\n"},
      {"xx network/ZG5z_1:192.168.0.0/16/v1 tail", true, "192.168.0.0/16", "v1 tail"},
      {"network/abc-123:10.0.1.0/24/default", false, "", ""},
      {"networkcontainer/abc123:10.0.0.0/16/default", false, "", ""},
      {"network/abc123:10.0.1.0/24/", false, "", ""},
      {"network/abc123:10.0.1.0/24", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    std::optional<Network> n = BuildNetworkFromRef(c.ref);
    ASSERT_EQ(n.has_value(), c.matches);
    // Rows that must not match have no fields left to check.
    if (!n) continue;
    // Ref is the whole input, including text before "network/", and is not trimmed to the matched
    // part.
    EXPECT_EQ(n->Ref, c.ref);
    EXPECT_EQ(n->Cidr, c.cidr);
    EXPECT_EQ(n->NetviewName, c.view);
    EXPECT_EQ(n->ObjectType(), "");  // a plain Network, not built by NewNetwork
    EXPECT_TRUE(n->ReturnFields().empty());
  }
  // Long input must not blow the stack.
  std::string longRef = "network/a:10.0.0.0/8/" + std::string(200000, 'v');
  // A matcher that recurses once per character would need about 200,000 stack frames for this view
  // name.
  ASSERT_TRUE(BuildNetworkFromRef(longRef).has_value());
  EXPECT_EQ(BuildNetworkFromRef(longRef)->NetviewName.size(), 200000u);
}

// Follows the same pattern as the network references, with "fixedaddress/" in front and an address
// in place of the cidr. Failure is reported as empty text here, not as a missing optional, and an
// address without a view name behind it counts as a failure too.
TEST(GetIPAddressFromRefTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"fixedaddress/abc:10.0.0.7/default", "10.0.0.7"},
      {"fixedaddress/ZG5z_x:192.168.1.254/a/b", "192.168.1.254"},
      {"fixedaddress/abc:10.0.0.7/\nlab", "10.0.0.7"},
      {"fixedaddress/abc:10.0.0.7", ""},
      {"fixedaddress/abc:10.0.0.7/", ""},
      {"fixedaddress/a-b:10.0.0.7/default", ""},
      {"record:host/abc:h1/default", ""},
      {"", ""},
  };
  for (const auto& [ref, ip] : cases) EXPECT_EQ(GetIPAddressFromRef(ref), ip) << ref;
}

// Values are compared whole, with no case folding or trimming. Empty text is refused here, yet
// UpdateFixedAddress accepts an empty match client and leaves the field out of its body, so the
// two must not be assumed to treat it alike.
TEST(ValidateMatchClientTest, ExactValuesOnly) {
  for (const char* ok : {"MAC_ADDRESS", "CLIENT_ID", "RESERVED", "CIRCUIT_ID", "REMOTE_ID"})
    EXPECT_TRUE(validateMatchClient(ok)) << ok;
  for (const char* bad : {"", "mac_address", "MAC_ADDRESS ", "Reserved"})
    EXPECT_FALSE(validateMatchClient(bad)) << bad;
}

// ---- Creates: one request each, exact body, Ref from the answer ----

struct CreateCase {
  std::string name;
  // Held without JSON quotes; the loop adds them when it scripts the answer and compares the bare
  // text with the result.
  std::string answerRef;
  std::function<absl::StatusOr<std::string>(const ObjectManager&)> run;  // the result's Ref
  std::string url;
  // Compared as text, so the order of the keys matters as much as their values.
  std::string body;
};

// Each row runs one create against one scripted answer. The lambdas reduce the different result
// types to a reference or an error, which lets one loop check them all.
TEST_F(ManagerTest, CreatesSendExactBodies) {
  const std::vector<CreateCase> cases = {
      {"network view", "networkview/v:v1",
       [](const ObjectManager& m) {
         // Split turns a StatusOr into a value and a status that can be looked at side by side. Of
         // the creates in this table, the view is the one that sends "Cloud API Owned" as False,
         // hence kEAFalse.
         auto [v, err] = Split(m.CreateNetworkView("v1"));
         return refOr(v.Ref, err);
       },
       kBase + "networkview", R"({"name":"v1","extattrs":{)" + kEAFalse + "}}"},
      {"network without name", "network/n:10.0.0.0/24/default",
       [](const ObjectManager& m) {
         auto [n, err] = Split(m.CreateNetwork("default", "10.0.0.0/24", ""));
         // The network comes back as an optional, so a missing one has to be handled even when the
         // status is OK. The placeholder text differs from answerRef and makes the comparison fail
         // with a readable value.
         return refOr(n ? n->Ref : "<none>", err);
       },
       kBase + "network",
       R"({"network_view":"default","network":"10.0.0.0/24","extattrs":{)" + kEATrue + "}}"},
      {"network with name", "network/n:10.0.0.0/24/default",
       [](const ObjectManager& m) {
         // The name is not a field of its own: it travels as the attribute "Network Name". Key
         // order puts it between two tenancy entries, so kEATrue cannot be reused in this body.
         auto [n, err] = Split(m.CreateNetwork("default", "10.0.0.0/24", "web"));
         return refOr(n ? n->Ref : "<none>", err);
       },
       kBase + "network",
       R"({"network_view":"default","network":"10.0.0.0/24","extattrs":{"CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"},"Network Name":{"value":"web"},"Tenant ID":{"value":"t1"}}})"},
      {"network container", "networkcontainer/c:10.0.0.0/16/default",
       [](const ObjectManager& m) {
         auto [c, err] = Split(m.CreateNetworkContainer("default", "10.0.0.0/16"));
         return refOr(c.Ref, err);
       },
       kBase + "networkcontainer",
       R"({"network_view":"default","network":"10.0.0.0/16","extattrs":{)" + kEATrue + "}}"},
      {"next available network", "network/n:10.0.5.0/24/default",
       [](const ObjectManager& m) {
         auto [n, err] = Split(m.AllocateNetwork("default", "10.0.0.0/16", 24, ""));
         return refOr(n ? n->Ref : "<none>", err);
       },
       kBase + "network",
       R"({"network_view":"default","network":"func:nextavailablenetwork:10.0.0.0/16,default,24","extattrs":{)" +
           kEATrue + "}}"},
      {"attribute definition, no tenancy", "extensibleattributedef/d:Site",
       [](const ObjectManager& m) {
         // A definition describes attributes and carries none itself, so no "extattrs" key may
         // show up in its body.
         EADefinition d;
         d.Name = "Site";
         d.Type = "ENUM";
         d.ListValues = {{"a"}};
         auto [out, err] = Split(m.CreateEADefinition(d));
         return refOr(out.Ref, err);
       },
       kBase + "extensibleattributedef",
       R"({"list_values":[{"value":"a"}],"name":"Site","type":"ENUM"})"},
      {"fixed address, next available, default MAC", "fixedaddress/f:10.0.0.1/default",
       [](const ObjectManager& m) {
         auto [fa, err] = Split(m.AllocateIP("default", "10.0.0.0/24", "", "", "", {}));
         return refOr(fa.Ref, err);
       },
       kBase + "fixedaddress",
       R"({"network_view":"default","network":"10.0.0.0/24","ipv4addr":"func:nextavailableip:10.0.0.0/24,default","mac":"00:00:00:00:00:00","extattrs":{)" +
           kEATrue + "}}"},
      {"fixed address, given address, MAC, name, VM attributes", "fixedaddress/f:10.0.0.9/default",
       [](const ObjectManager& m) {
         // Both keys sort behind "Tenant ID", so the expected body appends them to kEATrue. The
         // name "box" is sent twice, once as the field "name" and once as the attribute the caller
         // put in.
         EA ea{{"VM ID", std::string("vm1")}, {"VM Name", std::string("box")}};
         auto [fa, err] = Split(
             m.AllocateIP("default", "10.0.0.0/24", "10.0.0.9", "aa:bb:cc:dd:ee:ff", "box", ea));
         return refOr(fa.Ref, err);
       },
       kBase + "fixedaddress",
       R"({"network_view":"default","network":"10.0.0.0/24","ipv4addr":"10.0.0.9","mac":"aa:bb:cc:dd:ee:ff","name":"box","extattrs":{)" +
           kEATrue + R"(,"VM ID":{"value":"vm1"},"VM Name":{"value":"box"}}})"},
      {"A record at an address", "record:a/r:a1.zone/default",
       [](const ObjectManager& m) {
         // With an address given, the network view "netv" and the cidr have no use and must not
         // appear in the body; "view" holds the second argument, the DNS view.
         auto [r, err] =
             Split(m.CreateARecord("netv", "default", "a1.zone", "10.0.0.0/24", "10.1.2.3", {}));
         return refOr(r.Ref, err);
       },
       kBase + "record:a",
       R"({"ipv4addr":"10.1.2.3","name":"a1.zone","view":"default","extattrs":{)" + kEATrue + "}}"},
      {"A record next available", "record:a/r:a1.zone/default",
       [](const ObjectManager& m) {
         // Here the network view does count: it ends the next-available text, while "dns" goes
         // into "view". Different values for the two views make a swap visible.
         auto [r, err] = Split(m.CreateARecord("default", "dns", "a1.zone", "10.0.0.0/24", "", {}));
         return refOr(r.Ref, err);
       },
       kBase + "record:a",
       R"({"ipv4addr":"func:nextavailableip:10.0.0.0/24,default","name":"a1.zone","view":"dns","extattrs":{)" +
           kEATrue + "}}"},
      {"PTR record: ptrdname, no name", "record:ptr/p:3.2.1.10.in-addr.arpa/default",
       [](const ObjectManager& m) {
         // The caller's "Tenant ID" replaces the manager's "t1", by the same merge that extendEA
         // does.
         EA ea{{"Tenant ID", std::string("other")}};
         auto [r, err] =
             Split(m.CreatePTRRecord("default", "dns", "host1.zone1", "10.0.0.0/24", "", ea));
         return refOr(r.Ref, err);
       },
       kBase + "record:ptr",
       R"({"ipv4addr":"func:nextavailableip:10.0.0.0/24,default","ptrdname":"host1.zone1","view":"dns","extattrs":{"CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"},"Tenant ID":{"value":"other"}}})"},
      {"CNAME record argument order", "record:cname/c:alias1.zone1/default",
       [](const ObjectManager& m) {
         // The canonical name comes first and the alias second. Both are plain strings, so swapped
         // arguments would compile, and only the body shows the mistake.
         auto [r, err] = Split(m.CreateCNAMERecord("host1.zone1", "alias1.zone1", "default", {}));
         return refOr(r.Ref, err);
       },
       kBase + "record:cname",
       R"({"canonical":"host1.zone1","name":"alias1.zone1","view":"default","extattrs":{)" +
           kEATrue + "}}"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The answer to a create is a bare JSON string holding the new reference, hence the added
    // quotes.
    fake->ThenOk("\"" + c.answerRef + "\"");
    auto [ref, err] = Split(c.run(mgr));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ref, c.answerRef);
    // Comparing the complete list also proves that no second request, such as a search or a
    // read-back, went out.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"POST", c.url, c.body}}));
  }
}

TEST_F(ManagerTest, AllocateIPTakesAddressFromReference) {
  fake->ThenOk(R"("fixedaddress/abc:10.0.0.7/default")");
  auto [fa, err] = Split(mgr.AllocateIP("default", "10.0.0.0/24", "10.0.0.9", "", "", {}));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(fa.Ref, "fixedaddress/abc:10.0.0.7/default");
  EXPECT_EQ(fa.IPAddress, "10.0.0.7");
}

TEST_F(ManagerTest, FailedCreatesReturnTheTransportsError) {
  // Scripted once, yet it serves every create in the list and their retries, because the last
  // answer repeats.
  fake->ThenFail("boom");
  // Each lambda keeps just the status, so creates with different result types fit into one list.
  const std::vector<std::function<absl::Status(const ObjectManager&)>> creates = {
      [](const ObjectManager& m) {
        return m.AllocateIP("default", "10.0.0.0/24", "10.0.0.9", "", "", {}).status();
      },
      [](const ObjectManager& m) { return m.CreateNetworkView("v1").status(); },
      [](const ObjectManager& m) {
        return m.CreateNetworkContainer("default", "10.0.0.0/16").status();
      },
      [](const ObjectManager& m) { return m.CreateNetwork("d", "10.0.0.0/24", "").status(); },
      [](const ObjectManager& m) { return m.AllocateNetwork("d", "10.0.0.0/16", 24, "").status(); },
      [](const ObjectManager& m) {
        return m.CreateARecord("default", "dns", "a1", "10.0.0.0/24", "", {}).status();
      },
  };
  for (const auto& create : creates) {
    absl::Status err = create(mgr);
    EXPECT_EQ(err.message(), "boom");
    // Callers get the code as well as the text: a failure of the transport has to stay
    // recognisable as Unavailable.
    EXPECT_TRUE(absl::IsUnavailable(err)) << err;
  }
  // A failed host record create is not read back: only the create and its
  // one retry are sent.
  reset();
  fake->ThenFail("boom");
  // This create returns a pair of record and status instead of a StatusOr, so it needs no Split.
  auto [h, err] = mgr.CreateHostRecord(true, "h1", "default", "dns", "10.0.0.0/24", "", "", {});
  EXPECT_EQ(err.message(), "boom");
  EXPECT_EQ(h.Ref, "");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 2u);
  // A read-back would be a GET; two POSTs show that the record was not looked up after the
  // failure.
  for (const Sent& s : reqs) EXPECT_EQ(s.method, "POST");
}

// An accepted request whose answer is no network reference gives an OK status and no network.
// Callers of AllocateNetwork therefore have to test the optional too, since the status alone does
// not promise a value.
TEST_F(ManagerTest, AllocateNetworkWithUnusableReferenceYieldsNone) {
  for (const std::string answer : {R"("networkcontainer/x:10.0.0.0/16/default")", R"("")"}) {
    fake->ThenOk(answer);
    auto [n, err] = Split(mgr.AllocateNetwork("default", "10.0.0.0/16", 24, ""));
    EXPECT_TRUE(err.ok()) << answer;
    EXPECT_FALSE(n.has_value()) << answer;
  }
}

// ---- Searches: criteria, return fields, first of many, none on empty ----

struct FindCase {
  std::string name;
  std::function<absl::StatusOr<std::optional<std::string>>(const ObjectManager&)> run;  // first Ref
  // Relative to kBase. The loop splits it at the question mark to derive the URL of the repeated
  // search.
  std::string path;  // with query
  std::string body;
};

// Reduces a search result for any object type with a Ref member to that reference, so different
// searches share one table. Three outcomes stay apart: an error, an OK status with nothing found,
// and an OK status with a reference.
template <class T>
absl::StatusOr<std::optional<std::string>> refOf(const absl::StatusOr<std::optional<T>>& r) {
  if (!r.ok()) return r.status();
  // Dereferencing the inner optional without this test would be undefined when nothing was found.
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->Ref);
}

// Runs each search three times, against two matches, no match and a failure. Criteria that are
// left empty must be missing from the body, because an empty value sent along would be a condition
// of its own.
TEST_F(ManagerTest, SearchesSendCriteriaAndTakeFirstOrNone) {
  const std::vector<FindCase> cases = {
      {"network view", [](const ObjectManager& m) { return refOf(m.GetNetworkView("v1")); },
       "networkview?_return_fields=extattrs%2Cname", R"({"name":"v1"})"},
      {"network view without name",
       [](const ObjectManager& m) { return refOf(m.GetNetworkView("")); },
       "networkview?_return_fields=extattrs%2Cname", "{}"},
      {"network by view and cidr",
       [](const ObjectManager& m) { return refOf(m.GetNetwork("default", "10.0.0.0/24", {})); },
       "network?_return_fields=extattrs%2Cnetwork%2Cnetwork_view",
       R"({"network_view":"default","network":"10.0.0.0/24"})"},
      {"network by attributes",
       [](const ObjectManager& m) {
         // Attribute criteria get a leading "*" and their values become text: Bool{true} turns
         // into "True" and the integer 5 into "5". They are sent in key order and not in the order
         // written here.
         EA ea{{"Tenant ID", std::string("t1")},
               {"VM ID", int64_t{5}},
               {"Cloud API Owned", Bool{true}}};
         return refOf(m.GetNetwork("default", "", ea));
       },
       "network?_return_fields=extattrs%2Cnetwork%2Cnetwork_view",
       R"({"network_view":"default","*Cloud API Owned":"True","*Tenant ID":"t1","*VM ID":"5"})"},
      {"network container",
       [](const ObjectManager& m) {
         return refOf(m.GetNetworkContainer("default", "10.0.0.0/16"));
       },
       "networkcontainer?_return_fields=extattrs%2Cnetwork%2Cnetwork_view",
       R"({"network_view":"default","network":"10.0.0.0/16"})"},
      {"attribute definition",
       [](const ObjectManager& m) { return refOf(m.GetEADefinition("Site")); },
       "extensibleattributedef?_return_fields=allowed_object_types%2Ccomment%2Cflags%2Clist_"
       "values%2Cname%2Ctype",
       R"({"name":"Site"})"},
      {"fixed address without MAC",
       [](const ObjectManager& m) {
         // With an empty MAC the "mac" criterion is dropped, so the address is looked up whatever
         // MAC it has.
         return refOf(m.GetFixedAddress("default", "10.0.0.0/24", "10.0.0.7", ""));
       },
       "fixedaddress?_return_fields=extattrs%2Cipv4addr%2Cmac%2Cname%2Cnetwork%2Cnetwork_view",
       R"({"network_view":"default","network":"10.0.0.0/24","ipv4addr":"10.0.0.7"})"},
      {"fixed address with MAC",
       [](const ObjectManager& m) {
         // View and cidr are empty this time, which leaves a search by address and MAC alone.
         return refOf(m.GetFixedAddress("", "", "10.0.0.7", "aa:bb:cc:dd:ee:ff"));
       },
       "fixedaddress?_return_fields=extattrs%2Cipv4addr%2Cmac%2Cname%2Cnetwork%2Cnetwork_view",
       R"({"ipv4addr":"10.0.0.7","mac":"aa:bb:cc:dd:ee:ff"})"},
      {"host record by name only",
       [](const ObjectManager& m) {
         // View, cidr and address are passed but do not narrow the search, so the record found may
         // lie in another view than the one asked for.
         return refOf(m.GetHostRecord("h1.zone", "default", "10.0.0.0/24", "10.0.0.7"));
       },
       "record:host?_return_fields=extattrs%2Cipv4addrs%2Cname%2Cview%2Czone",
       R"({"name":"h1.zone"})"},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two matches: the first is taken after one request.
    reset();
    // The order of the answer decides: the later match is dropped without any error or hint that
    // there was more than one.
    fake->ThenOk(R"([{"_ref":"first"},{"_ref":"second"}])");
    auto [first, err] = Split(c.run(mgr));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(first, std::optional<std::string>("first"));
    EXPECT_EQ(sent(), (std::vector<Sent>{{"GET", kBase + c.path, c.body}}));

    // Nothing found: sent again with the proxy flag, then none and no error.
    reset();
    // One scripted answer covers both requests, since the last one repeats.
    fake->ThenOk("[]");
    auto [none, noneErr] = Split(c.run(mgr));
    EXPECT_TRUE(noneErr.ok()) << noneErr.message();
    EXPECT_FALSE(none.has_value());
    // Rebuilds the URL with the flag as first parameter: "network?_return_fields=..." becomes
    // "network?_proxy_search=GM&_return_fields=...".
    const std::string proxied = kBase + c.path.substr(0, c.path.find('?') + 1) + kProxy +
                                c.path.substr(c.path.find('?') + 1);
    EXPECT_EQ(sent(),
              (std::vector<Sent>{{"GET", kBase + c.path, c.body}, {"GET", proxied, c.body}}));

    // A failed search is none with the error.
    reset();
    // Unlike the empty answer above, a failure must reach the caller as an error, so that "not
    // found" and "could not ask" are not confused.
    fake->ThenFail("down");
    auto [failed, failErr] = Split(c.run(mgr));
    EXPECT_EQ(failErr.message(), "down");
    EXPECT_FALSE(failed.has_value());
  }
}

TEST_F(ManagerTest, GetHostRecordSearchIgnoresViewCidrAndAddress) {
  fake->ThenOk("[]");
  (void)mgr.GetHostRecord("h1", "a", "10.0.0.0/24", "10.0.0.1");
  (void)mgr.GetHostRecord("h1", "b", "192.168.0.0/16", "");
  // An empty answer makes each call send two requests, so indexes 0 and 2 are the plain searches
  // and 1 and 3 the repeated ones with the proxy flag.
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], reqs[2]);
  EXPECT_EQ(reqs[1], reqs[3]);
}

// ---- Reads by reference ----

TEST_F(ManagerTest, ReadsByReferenceAskForReturnFields) {
  struct Case {
    std::string ref;
    std::function<absl::StatusOr<std::string>(const ObjectManager&, const std::string&)> run;
    std::string query;
  };
  auto name = [](auto r) { return r.ok() ? absl::StatusOr<std::string>(r->Name) : r.status(); };
  const Case cases[] = {
      {"network/n:10.0.0.0/24/default",
       [](const ObjectManager& m, const std::string& ref) {
         auto [n, err] = Split(m.GetNetworkwithref(ref));
         return refOr(n.NetviewName, err);
       },
       "_return_fields=extattrs%2Cnetwork%2Cnetwork_view"},
      {"fixedaddress/f:10.0.0.7/default",
       [=](const ObjectManager& m, const std::string& ref) {
         return name(m.GetFixedAddressByRef(ref));
       },
       "_return_fields=extattrs%2Cipv4addr%2Cmac%2Cname%2Cnetwork%2Cnetwork_view"},
      {"record:host/h:h1/default",
       [=](const ObjectManager& m, const std::string& ref) {
         return name(m.GetHostRecordByRef(ref));
       },
       "_return_fields=extattrs%2Cipv4addrs%2Cname%2Cview%2Czone"},
      {"record:a/a:a1/default",
       [=](const ObjectManager& m, const std::string& ref) { return name(m.GetARecordByRef(ref)); },
       "_return_fields=extattrs%2Cipv4addr%2Cname%2Cview%2Czone"},
      {"record:ptr/p:p1/default",
       [=](const ObjectManager& m, const std::string& ref) {
         return name(m.GetPTRRecordByRef(ref));
       },
       "_return_fields=extattrs%2Cipv4addr%2Cptrdname%2Cview%2Czone"},
      {"record:cname/c:c1/default",
       [=](const ObjectManager& m, const std::string& ref) {
         return name(m.GetCNAMERecordByRef(ref));
       },
       "_return_fields=extattrs%2Ccanonical%2Cname%2Cview%2Czone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    reset();
    fake->ThenOk(R"({"_ref":")" + c.ref +
                 R"(","name":"decoded","network_view":"decoded","extattrs":{}})");
    auto [field, err] = Split(c.run(mgr, c.ref));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(field, "decoded");
    EXPECT_EQ(sent(), (std::vector<Sent>{{"GET", kBase + c.ref + "?" + c.query, "{}"}}));

    // An answer that names no object is an error, never an empty result.
    for (const char* answer : {"{}", R"({"name":"decoded"})"}) {
      reset();
      fake->ThenOk(answer);
      auto [ignored, noRef] = Split(c.run(mgr, c.ref));
      EXPECT_EQ(noRef.message(), "the answer to the read of " + c.ref + " names no object")
          << answer;
    }

    // An object the appliance does not know is NotFound, its text unchanged:
    // the caller takes that code as "the object is gone".
    reset();
    const std::string missing = "ULEX request error: 404('404 Not Found')\nContents:\n" +
                                std::string(testing_support::kMissingReferenceAnswer) + "\n";
    fake->ThenFail(missing);
    testing::internal::CaptureStderr();
    auto [none, gone] = Split(c.run(mgr, c.ref));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(absl::IsNotFound(gone)) << gone;
    EXPECT_EQ(gone.message(), missing);
  }
}

// ---- Deletes ----

TEST_F(ManagerTest, DeleteNetworkOnlyInTheGivenView) {
  struct Case {
    std::string ref, view;
    bool sends;
  };
  const Case cases[] = {
      {"network/n:10.0.0.0/24/default", "default", true},
      {"network/n:10.0.0.0/24/a/b", "a/b", true},
      {"network/n:10.0.0.0/24/lab\nprod", "lab\nprod", true},
      {"network/n:10.0.0.0/24/lab\nprod", "lab", false},
      {"network/n:10.0.0.0/24/default", "Default", false},
      {"network/n:10.0.0.0/24/default", "other", false},
      {"networkcontainer/n:10.0.0.0/16/default", "default", false},
      {"garbage", "default", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + " in " + c.view);
    reset();
    // Dumped through Json because one of the references holds a line end, which has to be escaped
    // inside a JSON string.
    fake->ThenOk(Json(c.ref).dump());
    auto [ref, err] = Split(mgr.DeleteNetwork(c.ref, c.view));
    EXPECT_TRUE(err.ok());
    if (c.sends) {
      EXPECT_EQ(ref, c.ref);
      std::string path = c.ref;
      // In the URL the line end becomes %0A while the slashes stay as they are. Replacing the
      // first one is enough, as no row holds more than one.
      if (auto at = path.find('\n'); at != std::string::npos) path.replace(at, 1, "%0A");
      EXPECT_EQ(sent(), (std::vector<Sent>{{"DELETE", kBase + path, "<none>"}}));
    } else {
      // A refused delete has an OK status too, so the empty reference is the caller's sign that
      // nothing was deleted.
      EXPECT_EQ(ref, "");
      EXPECT_TRUE(sent().empty());
    }
  }
}

TEST_F(ManagerTest, DeletesPassTheReferenceThroughWhateverItsKind) {
  using Del = absl::StatusOr<std::string> (ObjectManager::*)(const std::string&) const;
  // Pointers to members let one loop cover these deletes, which works as long as they keep the
  // same signature.
  const Del dels[] = {&ObjectManager::DeleteFixedAddress, &ObjectManager::DeleteHostRecord,
                      &ObjectManager::DeleteARecord, &ObjectManager::DeletePTRRecord,
                      &ObjectManager::DeleteCNAMERecord};
  // An A record's reference goes to the deletes of other kinds as well. None of them checks the
  // kind, so a wrong reference deletes whatever object it names.
  const std::string aRef = "record:a/a:a1/default";
  for (Del del : dels) {
    reset();
    fake->ThenOk("\"" + aRef + "\"");
    auto [ref, err] = Split((mgr.*del)(aRef));
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(ref, aRef);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"DELETE", kBase + aRef, "<none>"}}));
  }
  reset();
  fake->ThenFail("gone");
  auto [ref, err] = Split(mgr.DeleteHostRecord(aRef));
  EXPECT_EQ(ref, "");
  EXPECT_EQ(err.message(), "gone");
}

// ---- Views: get-or-create and attribute updates ----

TEST_F(ManagerTest, MakeNetworkViewReusesFoundViewOrCreates) {
  // The view is found by the first search, so the single request below proves that no create
  // followed.
  fake->ThenOk(R"([{"_ref":"networkview/g:global","name":"global"}])");
  auto [ref, err] = Split(mgr.makeNetworkView("global"));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(ref, "networkview/g:global");
  EXPECT_EQ(sent().size(), 1u);

  reset();
  // Each view uses three answers: the search, its repetition with the proxy flag, and the create.
  // The queue is consumed in this order, so requests 0 to 2 belong to the global view and 3 to 5
  // to the local one.
  fake->ThenOk("[]").ThenOk("[]").ThenOk(R"("networkview/g:global")");
  fake->ThenOk("[]").ThenOk("[]").ThenOk(R"("networkview/l:local")");
  auto [refs, err2] = Split(mgr.CreateDefaultNetviews("global", "local"));
  // The value is itself a pair, global reference first, and needs a second unpacking.
  auto [gRef, lRef] = refs;
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(gRef, "networkview/g:global");
  EXPECT_EQ(lRef, "networkview/l:local");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 6u);
  // Index 2 is the first create, after the two empty searches.
  EXPECT_EQ(reqs[2], (Sent{"POST", kBase + "networkview",
                           R"({"name":"global","extattrs":{)" + kEAFalse + "}}"}));
  EXPECT_EQ(reqs[5].body, R"({"name":"local","extattrs":{)" + kEAFalse + "}}");
}

TEST_F(ManagerTest, CreateDefaultNetviewsStopsWhenGlobalFails) {
  // The failure repeats for whatever is sent, so the local view would fail as well; the bodies
  // checked below show that it was not even tried.
  fake->ThenFail("down");
  auto [refs, err] = Split(mgr.CreateDefaultNetviews("global", "local"));
  auto [gRef, lRef] = refs;
  EXPECT_EQ(err.message(), "down");
  EXPECT_EQ(gRef, "");
  EXPECT_EQ(lRef, "");
  // A create would carry "extattrs" and the local view another name, so this one body rules out
  // both.
  for (const Sent& s : sent()) EXPECT_EQ(s.body, R"({"name":"global"})");
}

// Covers a read, change and write cycle: the current attributes are fetched, changed in memory and
// written back as a whole. An attribute changed by someone else between the two requests would be
// overwritten.
TEST_F(ManagerTest, UpdateNetworkViewEAAddsThenRemoves) {
  const std::string ref = "networkview/v:v1";
  // Read back without "extattrs": starts from an empty map.
  fake->ThenOk(R"({"_ref":"networkview/v:v1"})").ThenOk("\"" + ref + "\"");
  // "Gone" is in both maps and is missing from the final body, so removal happens after addition.
  // "Absent" was never set, and removing it is no error.
  EA add{{"Site", std::string("x")}, {"Gone", std::string("y")}};
  EA remove{{"Gone", std::string()}, {"Absent", std::string()}};
  absl::Status err = mgr.UpdateNetworkViewEA(ref, add, remove);
  EXPECT_TRUE(err.ok()) << err.message();
  // The read asks for the attributes alone. The write sends just the resulting map, without
  // tenancy entries: this update adds none by itself.
  EXPECT_EQ(
      sent(),
      (std::vector<Sent>{
          {"GET", kBase + ref + "?_return_fields=extattrs", "{}"},
          {"PUT", kBase + ref, R"({"_ref":"networkview/v:v1","extattrs":{"Site":{"value":"x"}}})"},
      }));

  reset();
  fake->ThenFail("nope");
  EXPECT_EQ(mgr.UpdateNetworkViewEA(ref, add, remove).message(), "nope");
  // After a failed read no PUT may follow, since it would replace the unknown attributes of the
  // view with a map built from nothing.
  for (const Sent& s : sent()) EXPECT_EQ(s.method, "GET");
}

// ---- Fixed address and host record updates ----

TEST_F(ManagerTest, UpdateFixedAddressBodies) {
  const std::string ref = "fixedaddress/f:10.0.0.7/default";
  struct Case {
    std::string matchClient, mac, vmID, vmName, body;
  };
  const Case cases[] = {
      {"", "", "", "", R"({"_ref":")" + ref + R"("})"},
      {"MAC_ADDRESS", "aa:bb:cc:dd:ee:ff", "", "",
       R"({"_ref":")" + ref + R"(","mac":"aa:bb:cc:dd:ee:ff","match_client":"MAC_ADDRESS"})"},
      {"", "", "vm1", "",
       R"({"_ref":")" + ref + R"(","extattrs":{)" + kEATrue + R"(,"VM ID":{"value":"vm1"}}})"},
      {"RESERVED", "", "vm1", "box",
       R"({"_ref":")" + ref + R"(","match_client":"RESERVED","extattrs":{)" + kEATrue +
           R"(,"VM ID":{"value":"vm1"},"VM Name":{"value":"box"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reset();
    // Ends in "default2", unlike the reference passed in, to show that the result takes its Ref
    // from the answer. The request itself still goes to the old reference.
    fake->ThenOk(R"("fixedaddress/f:10.0.0.7/default2")");
    auto [fa, err] = Split(mgr.UpdateFixedAddress(ref, c.matchClient, c.mac, c.vmID, c.vmName));
    EXPECT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(fa.has_value());
    EXPECT_EQ(fa->Ref, "fixedaddress/f:10.0.0.7/default2");
    EXPECT_EQ(sent(), (std::vector<Sent>{{"PUT", kBase + ref, c.body}}));
  }
}

// A wrong match client stops the call before anything is sent, even though the VM id alone would
// have been a valid update.
TEST_F(ManagerTest, UpdateFixedAddressRejectsMatchClientBeforeAnyRequest) {
  auto [fa, err] =
      Split(mgr.UpdateFixedAddress("fixedaddress/f:10.0.0.7/d", "mac_address", "", "vm", ""));
  // The text is compared exactly, including the line end and the spaces around it.
  EXPECT_EQ(err.message(), "wrong value for match_client passed mac_address \n ");
  EXPECT_FALSE(fa.has_value());
  EXPECT_TRUE(sent().empty());
}

TEST_F(ManagerTest, UpdateFixedAddressFailureReturnsTheError) {
  fake->ThenFail("conflict");
  auto fa = mgr.UpdateFixedAddress("fixedaddress/f:10.0.0.7/d", "", "aa", "", "");
  EXPECT_EQ(fa.status().message(), "conflict");
  // Two requests, the failed one and its single retry, as with the host record create.
  EXPECT_EQ(sent().size(), 2u);
}

// Unlike the fixed address update, this body holds no "_ref"; the reference appears in the URL
// only. The address sits in a list with one entry, the MAC belongs to that entry and is left out
// when empty, and attributes follow the same rule as for fixed addresses.
TEST_F(ManagerTest, UpdateHostRecordBodies) {
  const std::string ref = "record:host/h:h1/default";
  struct Case {
    std::string ip, mac, vmID, vmName, body;
  };
  const Case cases[] = {
      {"10.0.0.9", "00:00:00:00:00:00", "", "",
       R"({"ipv4addrs":[{"ipv4addr":"10.0.0.9","mac":"00:00:00:00:00:00"}]})"},
      {"10.0.0.9", "", "", "box",
       R"({"ipv4addrs":[{"ipv4addr":"10.0.0.9"}],"extattrs":{)" + kEATrue +
           R"(,"VM Name":{"value":"box"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reset();
    fake->ThenOk("\"" + ref + "\"");
    auto [out, err] = Split(mgr.UpdateHostRecord(ref, c.ip, c.mac, c.vmID, c.vmName));
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(out, ref);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"PUT", kBase + ref, c.body}}));
  }
}

// ---- Host records: create with read-back, address of a record ----

TEST_F(ManagerTest, CreateHostRecordReadsBackIntoAFreshRecord) {
  const std::string ref = "record:host/h:h1.zone/dns";
  // The first answer is for the create and the second for the read-back, so their order here
  // matters.
  fake->ThenOk("\"" + ref + "\"")
      .ThenOk(
          R"({"_ref":")" + ref +
          R"(","name":"h1.zone","view":"dns","ipv4addrs":[{"_ref":"x","ipv4addr":"10.0.0.5","mac":"aa:bb:cc:dd:ee:ff"}],"extattrs":{"Tenant ID":{"value":"t1"}}})");
  // The leading false asks for a record that is not configured for DNS and must arrive as
  // "configure_for_dns":false. The value is sent although it is false, because leaving it out
  // would say nothing.
  auto [h, err] = mgr.CreateHostRecord(false, "h1.zone", "default", "dns", "10.0.0.0/24", "",
                                       "aa:bb:cc:dd:ee:ff", {});
  ASSERT_TRUE(err.ok()) << err.message();
  // Starts without the opening brace so that it can serve twice: after "{" as the body of the
  // create, and after the "_ref" entry as the body of the read, which sends the created record
  // along.
  const std::string created =
      R"("ipv4addrs":[{"ipv4addr":"func:nextavailableip:10.0.0.0/24,default","mac":"aa:bb:cc:dd:ee:ff"}],"name":"h1.zone","view":"dns","configure_for_dns":false,"network_view":"default","extattrs":{)" +
      kEATrue + "}}";
  EXPECT_EQ(sent(),
            (std::vector<Sent>{
                {"POST", kBase + "record:host", "{" + created},
                {"GET", kBase + ref + "?_return_fields=extattrs%2Cipv4addrs%2Cname%2Cview%2Czone",
                 R"({"_ref":")" + ref + "\"," + created},
            }));
  EXPECT_EQ(h.Ref, ref);
  ASSERT_EQ(h.Ipv4Addrs.size(), 1u);
  // The request held the "func:nextavailableip" text; the real address is known only after the
  // read-back.
  EXPECT_EQ(h.Ipv4Addrs[0].Ipv4Addr, "10.0.0.5");
  // Only what the answer holds: nothing of the record sent is kept.
  EXPECT_EQ(h.EnableDns, std::nullopt);
  // "default" was sent but is not in the answer. Decoding into the record that was sent would have
  // left it here, and a caller could not tell confirmed values from requested ones.
  EXPECT_EQ(h.NetworkView, "");
  EXPECT_EQ(h.Ea, (EA{{"Tenant ID", std::string("t1")}}));
}

TEST_F(ManagerTest, CreateHostRecordReadBackWithoutAddressYieldsNoAddress) {
  // This reference arrives with the answer to the create, so it is known even if the read-back
  // does not repeat it.
  const std::string ref = "record:host/h:h1.zone/dns";
  // The answer leaves out "ipv4addrs" (and, in the second case, "_ref").
  for (const std::string& answer :
       {R"({"_ref":")" + ref + R"(","name":"h1.zone"})", std::string(R"({"name":"h1.zone"})")}) {
    SCOPED_TRACE(answer);
    reset();
    // The second answer decodes without complaint, so a missing address list is not an error for
    // this create, and callers have to check for an empty list themselves.
    fake->ThenOk("\"" + ref + "\"").ThenOk(answer);
    auto [h, err] =
        mgr.CreateHostRecord(false, "h1.zone", "default", "dns", "10.0.0.0/24", "", "", {});
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(h.Ref, ref);             // the record exists: its reference is kept
    EXPECT_TRUE(h.Ipv4Addrs.empty());  // never the next-available text that was sent
    EXPECT_EQ(h.Name, "h1.zone");
  }
}

TEST_F(ManagerTest, GetIpAddressFromHostRecord) {
  HostRecord h = NewHostRecord(HostRecord{});
  h.Ref = "record:host/h:h1/dns";
  // Two addresses are offered and the first is returned. The answer has no "_ref" and is accepted
  // all the same, which differs from GetHostRecordByRef, where such an answer is an error.
  fake->ThenOk(R"({"ipv4addrs":[{"ipv4addr":"10.0.0.5"},{"ipv4addr":"10.0.0.6"}]})");
  auto [ip, err] = Split(mgr.GetIpAddressFromHostRecord(h));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(ip, "10.0.0.5");
  // The record is read again by its reference; its own contents are not consulted.
  EXPECT_EQ(sent().back().url,
            kBase + h.Ref + "?_return_fields=extattrs%2Cipv4addrs%2Cname%2Cview%2Czone");

  // An answer with no address, or without "ipv4addrs" at all, yields none,
  // even when the record given holds one from an earlier read.
  HostRecordIpv4Addr earlier;
  earlier.Ipv4Addr = "10.0.0.9";
  // This address is out of date. Returning it would hide that the record has lost its address, so
  // the fresh answer has to win.
  h.Ipv4Addrs = {earlier};
  for (const char* answer : {R"({"ipv4addrs":[]})", R"({"_ref":"record:host/h:h1/dns"})"}) {
    SCOPED_TRACE(answer);
    reset();
    fake->ThenOk(answer);
    auto [none, noneErr] = Split(mgr.GetIpAddressFromHostRecord(h));
    EXPECT_EQ(none, "");
    // No address is an error of its own here, whereas the create above reports success with an
    // empty list.
    EXPECT_EQ(noneErr.message(), "host record record:host/h:h1/dns has no address");
  }

  reset();
  fake->ThenFail("read failed");
  auto [failed, failErr] = Split(mgr.GetIpAddressFromHostRecord(h));
  EXPECT_EQ(failed, "");
  EXPECT_EQ(failErr.message(), "read failed");
}

// ReleaseIP first searches for the fixed address and then deletes it by the reference found. Empty
// text with an OK status means that nothing was deleted, so callers should look at the reference
// and not just the status.
TEST_F(ManagerTest, ReleaseIPDeletesOnlyWhatItFinds) {
  fake->ThenOk("[]");
  auto [none, err] = Split(mgr.ReleaseIP("default", "10.0.0.0/24", "10.0.0.7", ""));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(none, "");
  // Whatever number of searches was sent, none of the requests may be a delete.
  for (const Sent& s : sent()) EXPECT_EQ(s.method, "GET");

  reset();
  fake->ThenFail("down");
  auto [afterFail, failErr] = Split(mgr.ReleaseIP("default", "10.0.0.0/24", "10.0.0.7", ""));
  EXPECT_TRUE(failErr.ok());  // a failed search counts as nothing to release
  EXPECT_EQ(afterFail, "");
  for (const Sent& s : sent()) EXPECT_EQ(s.method, "GET");

  reset();
  const std::string ref = "fixedaddress/f:10.0.0.7/default";
  // The search is answered with a list and the delete with a bare string, in the order they are
  // asked.
  fake->ThenOk(R"([{"_ref":")" + ref + R"("}])").ThenOk("\"" + ref + "\"");
  auto [deleted, delErr] = Split(mgr.ReleaseIP("default", "10.0.0.0/24", "10.0.0.7", ""));
  EXPECT_TRUE(delErr.ok());
  EXPECT_EQ(deleted, ref);
  // Only the last request is checked: the search precedes it, and the delete must use the
  // reference from the search answer.
  EXPECT_EQ(sent().back(), (Sent{"DELETE", kBase + ref, "<none>"}));
}

// ---- Grid queries ----

TEST_F(ManagerTest, GridQueriesSendTheirSearches) {
  struct Case {
    std::string name;
    std::function<absl::StatusOr<size_t>(const ObjectManager&)> run;  // answer list length
    std::string path, body;
  };
  // Reduces each answer list to its length, so queries for different types fit one table; an error
  // is passed on unchanged.
  auto count = [](auto r) { return r.ok() ? absl::StatusOr<size_t>(r->size()) : r.status(); };
  const Case cases[] = {
      {"upgrade status", [=](const ObjectManager& m) { return count(m.GetUpgradeStatus("GRID")); },
       "upgradestatus?_return_fields=subelements_status%2Ctype", R"({"type":"GRID"})"},
      {"members", [=](const ObjectManager& m) { return count(m.GetAllMembers()); },
       "member?_return_fields=host_name%2Cnode_info%2Ctime_zone", "{}"},
      {"capacity, all", [=](const ObjectManager& m) { return count(m.GetCapacityReport("")); },
       "capacityreport?_return_fields=name%2Chardware_type%2Cmax_capacity%2Cobject_counts%"
       "2Cpercent_used%2Crole%2Ctotal_objects",
       "{}"},
      {"capacity, one", [=](const ObjectManager& m) { return count(m.GetCapacityReport("m1")); },
       "capacityreport?_return_fields=name%2Chardware_type%2Cmax_capacity%2Cobject_counts%"
       "2Cpercent_used%2Crole%2Ctotal_objects",
       R"({"name":"m1"})"},
      {"grid", [=](const ObjectManager& m) { return count(m.GetGridInfo()); },
       "grid?_return_fields=name%2Cntp_setting", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake->ThenOk(R"([{"_ref":"a"},{"_ref":"b"},{"_ref":"c"}])");
    auto [n, err] = Split(c.run(mgr));
    EXPECT_TRUE(err.ok()) << err.message();
    // These queries return the complete list, while the searches further up keep only the first
    // match.
    EXPECT_EQ(n, 3u);  // the whole answer list
    EXPECT_EQ(sent(), (std::vector<Sent>{{"GET", kBase + c.path, c.body}}));
  }
}

// The type is checked before anything is sent: the error comes with an empty list and no request.
TEST_F(ManagerTest, UpgradeStatusNeedsAType) {
  auto [list, err] = Split(mgr.GetUpgradeStatus(""));
  EXPECT_EQ(err.message(), "Status type can not be nil");
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(ManagerTest, MembersDecodeNestedRecordsInAnswerOrder) {
  // The first member fills the nested records and the second leaves "node_info" out, so a member
  // without nodes must decode as well and keep its place in the list.
  fake->ThenOk(R"([
    {"_ref":"member/m1:ax1","host_name":"ax1.test","time_zone":"UTC","node_info":[
      {"ha_status":"ACTIVE","hwid":"H1",
       "LAN_HA_PORT_SETTING":{"ha_ip_address":"10.0.0.3"},
       "mgmt_network_setting":{"address":"10.0.0.2","gateway":"10.0.0.1","primary":true,
                               "subnet_mask":"255.255.255.0","dscp":4,"use_dscp":true},
       "service_status":[{"description":"running","service":"DNS","status":"WORKING"}]}]},
    {"_ref":"member/m2:ax2","host_name":"ax2.test"}])");
  auto [members, err] = Split(mgr.GetAllMembers());
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].HostName, "ax1.test");
  EXPECT_EQ(members[1].HostName, "ax2.test");
  ASSERT_EQ(members[0].Nodeinfo.size(), 1u);
  const NodeInfo& node = members[0].Nodeinfo[0];
  EXPECT_EQ(node.HaStatus, "ACTIVE");
  // The upper-case JSON key "LAN_HA_PORT_SETTING" maps to this nested record; keys are matched as
  // the appliance spells them.
  EXPECT_EQ(node.LanHaPortSetting.HAIpAddress, "10.0.0.3");
  EXPECT_EQ(node.MgmtNetworkSetting.Gateway, "10.0.0.1");
  EXPECT_TRUE(node.MgmtNetworkSetting.Primary);
  EXPECT_EQ(node.MgmtNetworkSetting.Dscp, 4u);
  ASSERT_EQ(node.ServiceStatus.size(), 1u);
  // The JSON key "description" is stored in the member Desciption.
  EXPECT_EQ(node.ServiceStatus[0].Desciption, "running");
}

// ---- Batches ----

TEST_F(ManagerTest, CreateMultiObjectPostsTheArrayForm) {
  // A batch sends several operations in one POST, as a JSON array in the order of Body. That order
  // matters, because the answers come back as a list and are matched by position.
  MultiRequest batch;
  RequestBody create;
  create.Method = "POST";
  create.Object = "network";
  create.Data = Json{{"network", "10.0.0.0/24"}};
  RequestBody read;
  // Neither method nor data is set for this entry. In the body the method is still sent, as empty
  // text, while "data" is left out.
  read.Object = "networkview";
  batch.Body = {create, read};
  // The two answers have different shapes, which is why the result is handed back as plain JSON
  // objects and not as a typed record.
  fake->ThenOk(R"([{"_ref":"network/n:10.0.0.0/24/default"},{"name":"default","n":1}])");
  auto [answer, err] = Split(mgr.CreateMultiObject(batch));
  ASSERT_TRUE(err.ok()) << err.message();
  // No type was set on the batch, so it goes to the default path "request".
  EXPECT_EQ(
      sent(),
      (std::vector<Sent>{
          {"POST", kBase + "request",
           R"([{"data":{"network":"10.0.0.0/24"},"method":"POST","object":"network"},{"method":"","object":"networkview"}])"}}));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["_ref"], "network/n:10.0.0.0/24/default");
  EXPECT_EQ(answer[1]["n"], 1);

  // A type set by the caller is kept.
  reset();
  batch.objectType = "custom";
  (void)mgr.CreateMultiObject(batch);
  // No answer was scripted after the reset, so just the URL is checked. With at(0) an unsent
  // request raises an exception instead of reading past the end.
  EXPECT_EQ(sent().at(0).url, kBase + "custom");
}

TEST_F(ManagerTest, CreateMultiObjectRejectsAnswersThatAreNotListsOfObjects) {
  // A single string, a list of numbers, text that is no JSON and an empty answer all have to end
  // in an error, so an OK status lets a caller index the entries as objects.
  for (const char* answer : {R"("ref")", R"([1,2])", "not json", ""}) {
    reset();
    fake->ThenOk(answer);
    auto [list, err] = Split(mgr.CreateMultiObject(MultiRequest{}));
    EXPECT_FALSE(err.ok()) << answer;
    EXPECT_TRUE(list.empty()) << answer;
  }
  reset();
  fake->ThenFail("batch failed");
  // A failure of the transport keeps its own message and is not replaced by an error about the
  // form of the answer.
  auto [list, err] = Split(mgr.CreateMultiObject(MultiRequest{}));
  EXPECT_EQ(err.message(), "batch failed");
}

}  // namespace
}  // namespace axclient
