// The A, PTR and CNAME record callbacks in-process, over a real Connector whose
// requestor is scripted: each test asserts the requests the callbacks send,
// the id they leave and the exact log lines and error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ambrix/provider.h"
#include "ambrix/resources.h"
#include "axclient/connector.h"
#include "plugin/plugin.h"
#include "support/fake_requestor.h"

namespace ambrix {
namespace {

using testing_support::FakeRequestor;
using Values = std::map<std::string, plugin::Value>;

// Every expected URL starts with this. It follows from the HostConfig in reset(): host ax.test,
// port 443 and version 2.7, so both must change together.
const std::string kBase = "https://ax.test:443/ulex/v2.7/";
// Cloud-tenancy attributes of a record created for tenant t1.
const std::string kTenancy =
    R"("CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"},"Tenant ID":{"value":"t1"})";

using testing_support::Sent;

// The three kinds, so one table row can name any of them.
struct Kind {
  // Key into the provider's resource map, and also the start of each log label.
  std::string typeName;
  // Object type on the wire: the create posts to it, and references begin with it.
  std::string objectType;
  // All four share one signature, so run() can call any of them.
  plugin::ResourceFunc create, read, update, remove;
  // Compared as exact text, so the field order counts and each comma is written as %2C.
  std::string returnFields;  // the read's query
};

Kind kindA() {
  return {"ambrix_a_record",
          "record:a",
          resourceARecordCreate,
          resourceARecordGet,
          resourceARecordUpdate,
          resourceARecordDelete,
          "_return_fields=extattrs%2Cipv4addr%2Cname%2Cview%2Czone"};
}
// Differs from the A record in the object type, the callbacks and in asking for "ptrdname" where
// the A record asks for "name".
Kind kindPTR() {
  return {"ambrix_ptr_record",
          "record:ptr",
          resourcePTRRecordCreate,
          resourcePTRRecordGet,
          resourcePTRRecordUpdate,
          resourcePTRRecordDelete,
          "_return_fields=extattrs%2Cipv4addr%2Cptrdname%2Cview%2Czone"};
}
// Asks for "canonical" and no address, since a CNAME points to a name.
Kind kindCNAME() {
  return {"ambrix_cname_record",
          "record:cname",
          resourceCNAMERecordCreate,
          resourceCNAMERecordGet,
          resourceCNAMERecordUpdate,
          resourceCNAMERecordDelete,
          "_return_fields=extattrs%2Ccanonical%2Cname%2Cview%2Czone"};
}

// A test scripts replies on the fake, builds a ResourceData with data(), calls a callback through
// run(), then compares sent(), logs and the id. Replies must be scripted after reset(), which
// replaces the fake.
class DnsRecordTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, but tests that loop over rows share one, so
  // they call reset() themselves for every row.
  void SetUp() override { reset(); }

  // The resource data of a kind, with the schema the provider serves.
  plugin::ResourceData data(const Kind& k, Values values, std::string id = "") {
    // ResourceData is handed a plain pointer to the schema. Holding each schema in its own
    // unique_ptr keeps its address fixed when the vector grows, and reset() leaves the vector
    // alone, so earlier resource data stays usable.
    schemas.push_back(std::make_unique<plugin::Schema>(provider.resources.at(k.typeName).schema));
    return plugin::ResourceData(schemas.back().get(), std::move(values), std::move(id));
  }

  // Runs one callback and keeps the log lines it wrote, without time prefix.
  absl::Status run(const plugin::ResourceFunc& f, plugin::ResourceData& d) {
    ::testing::internal::CaptureStderr();
    // Only the callback runs while stderr is captured, so the lines collected below are its own.
    absl::Status err = f(d, meta);
    std::istringstream in(::testing::internal::GetCapturedStderr());
    // Each run starts a new list, so after two runs only the lines of the second remain.
    logs.clear();
    // The prefix is ten characters of date, a blank, eight of time and a blank, 20 in all, so the
    // kept text starts at "[DEBUG]". A shorter line is kept whole.
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS " comes first on every line.
      logs.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return err;
  }

  // Covers every request since the last reset(), not just those of the last run().
  std::vector<Sent> sent() const { return testing_support::SentBy(*fake); }

  // The fake and the connector over it must be replaced together; a connector left over the old
  // fake would send its requests where sent() does not look.
  void reset() {
    fake = std::make_shared<FakeRequestor>();
    meta = testing_support::ConnectorOver(
        axclient::HostConfig{"ax.test", "2.7", "443", "admin", "secret"}, fake);
    logs.clear();
  }

  plugin::ProviderDef provider = Provider();
  // Owns the schemas that resource data points to, for the life of the fixture.
  std::vector<std::unique_ptr<plugin::Schema>> schemas;
  std::shared_ptr<FakeRequestor> fake;
  plugin::Meta meta;
  // Log lines of the latest run(), with the time prefix cut off.
  std::vector<std::string> logs;
};

// The answer of a read: the record as stored, under its reference.
std::string stored(const std::string& ref) {
  // Carries no name or address, so tests that use it depend only on the reference.
  return R"({"_ref":")" + ref + R"(","view":"default","extattrs":{}})";
}

// ---- Create: the body sent, the read that follows, the id and the log ----

TEST_F(DnsRecordTest, AddressRecordCreateSendsComposedNameAndAddress) {
  struct Case {
    std::string name;
    Kind kind;
    Values values;
    std::string body;
  };
  const Values nextFree{{"vm_name", std::string("web1")},
                        {"zone", std::string("zone1.test")},
                        {"cidr", std::string("10.0.0.0/24")},
                        {"ip_addr", std::string("")},
                        {"tenant_id", std::string("t1")}};
  const Values given{{"network_view_name", std::string("nv1")},
                     {"vm_name", std::string("web1")},
                     {"zone", std::string("zone1.test")},
                     {"dns_view", std::string("internal")},
                     {"cidr", std::string("192.168.0.0/16")},
                     {"ip_addr", std::string("10.0.0.5")},
                     {"vm_id", std::string("i-42")},
                     {"tenant_id", std::string("t1")}};
  // The three closing braces end the "VM Name" value, "extattrs" and the whole body, which the
  // rows below leave open. Without a "vm_id" there is no "VM ID" tag at all, not an empty one.
  const std::string nextFreeTags = "{" + kTenancy + R"(,"VM Name":{"value":"web1"}}})";
  const std::string givenTags =
      "{" + kTenancy + R"(,"VM ID":{"value":"i-42"},"VM Name":{"value":"web1"}}})";
  const Case cases[] = {
      {"A on the next free address, views defaulted", kindA(), nextFree,
       R"({"ipv4addr":"func:nextavailableip:10.0.0.0/24,default","name":"web1.zone1.test","view":"default","extattrs":)" +
           nextFreeTags},
      {"A at a given address with vm_id", kindA(), given,
       R"({"ipv4addr":"10.0.0.5","name":"web1.zone1.test","view":"internal","extattrs":)" +
           givenTags},
      {"PTR on the next free address: ptrdname, no name", kindPTR(), nextFree,
       R"({"ipv4addr":"func:nextavailableip:10.0.0.0/24,default","ptrdname":"web1.zone1.test","view":"default","extattrs":)" +
           nextFreeTags},
      {"PTR at a given address with vm_id", kindPTR(), given,
       R"({"ipv4addr":"10.0.0.5","ptrdname":"web1.zone1.test","view":"internal","extattrs":)" +
           givenTags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The two references differ so that the checks can tell which one the read is sent to and
    // which one ends up as the id.
    const std::string created = c.kind.objectType + "/ZG5z:web1.zone1.test/default";
    const std::string read = c.kind.objectType + "/ZG5z:10.0.0.7/default";
    // Replies are used in order: the create is answered by a reference as a JSON string, hence the
    // added quotes, and the read by an object.
    fake->ThenOk("\"" + created + "\"").ThenOk(stored(read));
    plugin::ResourceData d = data(c.kind, c.values);

    absl::Status err = run(c.kind.create, d);
    EXPECT_TRUE(err.ok()) << err;
    EXPECT_EQ(d.Id(), read);  // the read's answer wins
    // The whole list is compared, so an extra request or a different order fails. The read goes to
    // the reference that the create returned.
    EXPECT_EQ(sent(), (std::vector<Sent>{
                          {"POST", kBase + c.kind.objectType, c.body},
                          {"GET", kBase + created + "?" + c.kind.returnFields, "{}"},
                      }));
  }
}

TEST_F(DnsRecordTest, CreateLogsEveryStepUnderItsOwnLabel) {
  struct Case {
    Kind kind;
    std::string word;  // the kind in the log texts
    std::string begin;
  };
  // The texts are compared character for character, including the double blank after "from" and
  // the trailing blank in the CNAME row.
  const Case cases[] = {
      {kindA(), "A", "Beginning to create A record from  required network block"},
      {kindPTR(), "PTR", "Beginning to create PTR record from  required network block"},
      {kindCNAME(), "CNAME", "Beginning to create CNAME record "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.typeName);
    reset();
    const std::string ref = c.kind.objectType + "/ZG5z:x/default";
    // Both replies name the same reference, so one label fits every line logged after the create.
    fake->ThenOk("\"" + ref + "\"").ThenOk(stored(ref));
    // One set of values serves all three kinds: address records are named from "vm_name" and
    // "zone", the CNAME from "alias" and "zone".
    plugin::ResourceData d = data(c.kind, {{"vm_name", std::string("web1")},
                                           {"zone", std::string("z")},
                                           {"alias", std::string("www")},
                                           {"canonical", std::string("web1.z")},
                                           {"tenant_id", std::string("t1")}});
    ASSERT_EQ(run(c.kind.create, d), absl::OkStatus());
    const std::string label = c.kind.typeName + " (ID = " + ref + ")";
    // The first line is logged while the id is still empty, which shows as "<new resource>". The
    // create then sets the id, so its completion line and the two lines of the read that follows
    // carry the reference.
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "[DEBUG] " + c.kind.typeName + " (ID = <new resource>): " + c.begin,
                        "[DEBUG] " + label + ": Creation of " + c.word + " Record complete",
                        "[DEBUG] " + label + ": Begining to Get " + c.word + " Record",
                        "[DEBUG] " + label + ": Completed reading required " + c.word + " Record ",
                    }));
  }
}

TEST_F(DnsRecordTest, CnameAliasTakesTheZoneOnlyWhenItLacksIt) {
  struct Case {
    // The last member is the name expected in the request body.
    std::string alias, zone, sent;
  };
  // The zone is added with a dot unless the alias already contains it: "www1" becomes
  // "www1.zone1.test", while "zone1.test-old" stays because the zone occurs at its start. The
  // empty zone counts as found, so "www1" gets no trailing dot.
  const Case cases[] = {
      {"www1", "zone1.test", "www1.zone1.test"},
      {"www1.zone1.test", "zone1.test", "www1.zone1.test"},
      {"zone1.test-old", "zone1.test", "zone1.test-old"},  // anywhere, not only at the end
      {"WWW1.ZONE1.TEST", "zone1.test", "WWW1.ZONE1.TEST.zone1.test"},  // case-sensitive
      {"www1", "", "www1"},  // an empty zone always occurs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias + " in " + c.zone);
    reset();
    fake->ThenOk(R"("record:cname/c:x/default")").ThenOk(stored("record:cname/c:x/default"));
    plugin::ResourceData d = data(kindCNAME(), {{"alias", c.alias},
                                                {"zone", c.zone},
                                                {"canonical", std::string("web1.zone1.test")},
                                                {"tenant_id", std::string("t1")}});
    ASSERT_EQ(run(resourceCNAMERecordCreate, d), absl::OkStatus());
    // Stops the row before the first element of an empty list is read.
    ASSERT_FALSE(sent().empty());
    // The alias changes only "name"; the "VM Name" tag holds the canonical name in every row. No
    // "vm_id" is given, so no "VM ID" tag is expected.
    EXPECT_EQ(sent()[0].body, R"({"canonical":"web1.zone1.test","name":")" + c.sent +
                                  R"(","view":"default","extattrs":{)" + kTenancy +
                                  R"(,"VM Name":{"value":"web1.zone1.test"}}})");
  }
}

TEST_F(DnsRecordTest, CnameTagsTheCanonicalNameAndTheVmIdWhenGiven) {
  fake->ThenOk(R"("record:cname/c:x/default")").ThenOk(stored("record:cname/c:x/default"));
  // The canonical name host1 and the alias www1 differ, so the expected body shows which of them
  // the "VM Name" tag is taken from.
  plugin::ResourceData d = data(kindCNAME(), {{"alias", std::string("www1")},
                                              {"zone", std::string("zone1.test")},
                                              {"dns_view", std::string("internal")},
                                              {"canonical", std::string("host1.zone1.test")},
                                              {"vm_id", std::string("i-42")},
                                              {"tenant_id", std::string("t1")}});
  ASSERT_EQ(run(resourceCNAMERecordCreate, d), absl::OkStatus());
  EXPECT_EQ(
      sent().at(0),
      (Sent{
          "POST", kBase + "record:cname",
          R"({"canonical":"host1.zone1.test","name":"www1.zone1.test","view":"internal","extattrs":{)" +
              kTenancy + R"(,"VM ID":{"value":"i-42"},"VM Name":{"value":"host1.zone1.test"}}})"}));
}

TEST_F(DnsRecordTest, RefusedCreateLeavesNoResource) {
  struct Case {
    Kind kind;
    std::string error;
  };
  // The requestor's message is expected unchanged behind each prefix, line breaks included.
  const std::string refused = "ULEX request error: 400('Bad Request')\nContents:\nno zone\n";
  const Case cases[] = {
      {kindA(), "Error creating A Record from network block(10.0.0.0/24): " + refused},
      {kindPTR(), "Error creating PTR Record from network block(10.0.0.0/24): " + refused},
      {kindCNAME(), "Error creating CNAME Record : " + refused},  // no view, no network
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.typeName);
    reset();
    // A single failure is scripted, and it answers the create.
    fake->ThenFail(refused);
    plugin::ResourceData d = data(c.kind, {{"vm_name", std::string("web1")},
                                           {"zone", std::string("zone1.test")},
                                           {"alias", std::string("www1")},
                                           {"canonical", std::string("web1.zone1.test")},
                                           {"cidr", std::string("10.0.0.0/24")},
                                           {"ip_addr", std::string("")},
                                           {"tenant_id", std::string("t1")}});
    absl::Status err = run(c.kind.create, d);
    EXPECT_EQ(err.message(), c.error);
    // The empty id marks the resource as not created.
    EXPECT_EQ(d.Id(), "");
    // Checks the methods only, not how many requests were sent.
    for (const Sent& s : sent()) EXPECT_EQ(s.method, "POST");  // no read after a failure
  }
}

TEST_F(DnsRecordTest, CreateWhoseReadFailsKeepsTheNewId) {
  const std::string ref = "record:a/ZG5z:web1.z/default";
  // The create succeeds and the read after it fails.
  fake->ThenOk("\"" + ref + "\"").ThenFail("gone");
  plugin::ResourceData d = data(kindA(), {{"vm_name", std::string("web1")},
                                          {"zone", std::string("z")},
                                          {"tenant_id", std::string("t1")}});
  absl::Status err = run(resourceARecordCreate, d);
  // The error is the one of the read, not of the create, and it names the view "default" because
  // no "dns_view" was given.
  EXPECT_EQ(err.message(), "Getting A record failed from dns view (default) : gone");
  // The object exists once the create was answered, so its reference must survive the error;
  // without it the state would lose track of the record.
  EXPECT_EQ(d.Id(), ref);
}

// ---- Read ----

TEST_F(DnsRecordTest, ReadTakesOnlyTheReferenceFromTheAnswer) {
  for (const Kind& k : {kindA(), kindPTR(), kindCNAME()}) {
    SCOPED_TRACE(k.typeName);
    reset();
    const std::string ref = k.objectType + "/ZG5z:a/default";
    // The appliance changed the address; the state keeps what it had.
    fake->ThenOk(R"({"_ref":")" + ref + R"(2","ipv4addr":"10.9.9.9","name":"other"})");
    plugin::ResourceData d =
        data(k, {{"ip_addr", std::string("10.0.0.5")}, {"tenant_id", std::string("t1")}}, ref);
    // A copy taken before the read, so that any change to the values shows up below.
    const Values before = d.Values();
    ASSERT_EQ(run(k.read, d), absl::OkStatus());
    // The answer's reference ends in an extra "2", for example "record:a/ZG5z:a/default2", and
    // replaces the id that the read started with.
    EXPECT_EQ(d.Id(), ref + "2");
    EXPECT_EQ(d.Values(), before);
    // The request still uses the old reference, as the new one is known only from the answer.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"GET", kBase + ref + "?" + k.returnFields, "{}"}}));

    // An answer without "_ref" proves nothing: the read fails and the id
    // stays, so the host does not forget a record that may well exist.
    reset();
    fake->ThenOk(R"({"name":"x"})");
    plugin::ResourceData kept = data(k, {{"tenant_id", std::string("t1")}}, ref);
    absl::Status err = run(k.read, kept);
    // Only this part of the message is fixed here; the rest of the wording is left open.
    EXPECT_THAT(err.message(), testing::HasSubstr("names no object"));
    EXPECT_EQ(kept.Id(), ref);
  }
}

TEST_F(DnsRecordTest, FailedReadAndDeleteNameTheViewAndKeepTheId) {
  struct Case {
    Kind kind;
    std::string readError, deleteError;
  };
  // The wording differs by kind, down to the blank before "(v1)", and the CNAME delete puts the
  // cause in the middle instead of at the end.
  const Case cases[] = {
      {kindA(), "Getting A record failed from dns view (v1) : boom",
       "Deletion of A Record failed from dns view(v1) : boom"},
      {kindPTR(), "Getting PTR Record from dns view (v1) failed : boom",
       "Deletion of PTR Record failed from dns view(v1) : boom"},
      {kindCNAME(), "Getting CNAME RECORD failed from dns view(v1) : boom",
       "Deletion of CNAME Record failed with boom from dns view v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.typeName);
    const std::string ref = c.kind.objectType + "/ZG5z:a/v1";
    reset();
    // Scripted once, yet both the read and the delete below are expected to fail with "boom".
    fake->ThenFail("boom");
    plugin::ResourceData d =
        data(c.kind, {{"dns_view", std::string("v1")}, {"tenant_id", std::string("t1")}}, ref);
    // The transport's failure keeps its code through the record's wording.
    absl::Status readErr = run(c.kind.read, d);
    EXPECT_EQ(readErr.message(), c.readError);
    EXPECT_EQ(readErr.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(d.Id(), ref);
    // The delete runs on the same resource data, which works because the failed read left the id
    // in place.
    EXPECT_EQ(run(c.kind.remove, d).message(), c.deleteError);
    // A failed delete must keep the id, since the record may still exist and a later delete needs
    // the reference.
    EXPECT_EQ(d.Id(), ref);
  }
}

// ---- Update and delete ----

TEST_F(DnsRecordTest, UpdateIsRefusedWithoutRequestOrLog) {
  const std::pair<Kind, std::string> cases[] = {
      {kindA(), "updating A record is not supported"},
      {kindPTR(), "updating a PTR record is not supported"},
      {kindCNAME(), "updating CNAME record is not supported"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind.typeName);
    reset();
    // The values hold a "vm_id" and the id is set, so the refusal does not come from missing
    // input.
    plugin::ResourceData d = data(kind, {{"vm_id", std::string("i-43")}}, "record:x/y:z/default");
    EXPECT_EQ(run(kind.update, d).message(), text);
    EXPECT_EQ(d.Id(), "record:x/y:z/default");
    // Nothing is scripted on the fake, because the callback must refuse before it contacts the
    // server.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(DnsRecordTest, DeleteForgetsTheIdAndLogsANewResourceLast) {
  const std::pair<Kind, std::string> cases[] = {
      {kindA(), "A"}, {kindPTR(), "PTR"}, {kindCNAME(), "CNAME"}};
  for (const auto& [kind, word] : cases) {
    SCOPED_TRACE(kind.typeName);
    reset();
    const std::string ref = kind.objectType + "/ZG5z:a/default";
    // The delete is answered with the reference of the removed object as a JSON string.
    fake->ThenOk("\"" + ref + "\"");
    plugin::ResourceData d = data(kind, {{"tenant_id", std::string("t1")}}, ref);
    ASSERT_EQ(run(kind.remove, d), absl::OkStatus());
    EXPECT_EQ(d.Id(), "");
    EXPECT_EQ(sent(), (std::vector<Sent>{{"DELETE", kBase + ref, "<none>"}}));
    // The id is cleared between the two lines: the first still shows the reference, the second the
    // label of an empty id.
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "[DEBUG] " + kind.typeName + " (ID = " + ref + "): Beginning Deletion of " +
                            word + " Record",
                        "[DEBUG] " + kind.typeName + " (ID = <new resource>): Deletion of " + word +
                            " Record complete",
                    }));
  }
}

TEST_F(DnsRecordTest, CallbacksWithoutAConnectorFailCleanly) {
  // A default Meta holds no connector. The callbacks are called directly because run() would pass
  // the fixture's own meta.
  plugin::Meta none;
  for (const Kind& k : {kindA(), kindPTR(), kindCNAME()}) {
    SCOPED_TRACE(k.typeName);
    plugin::ResourceData d = data(k, {}, "record:x/y:z/default");
    ::testing::internal::CaptureStderr();
    // Update is left out, as it refuses in any case. Stderr is captured around the three calls to
    // keep their log lines out of the test output.
    EXPECT_FALSE(k.create(d, none).ok());
    EXPECT_FALSE(k.read(d, none).ok());
    EXPECT_FALSE(k.remove(d, none).ok());
    ::testing::internal::GetCapturedStderr();
    // None of the three failures may clear or replace the id, not even the create, which starts
    // here with an id already set.
    EXPECT_EQ(d.Id(), "record:x/y:z/default");
  }
}

}  // namespace
}  // namespace ambrix
