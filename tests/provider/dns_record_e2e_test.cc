// A, PTR and CNAME records end to end: plugin-host drives the provider
// against ulex-sim through apply, plan, a refused change and destroy.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing_support::E2ETest;

class DnsRecordE2ETest : public E2ETest {
 protected:
  // One network; A and PTR records on its next free address and at a given
  // one; a CNAME whose alias lacks the zone.
  static json records(const std::string& fixedVmID) {
    const json onNetwork = {
        {"cidr", "${ambrix_network.net.cidr}"}, {"zone", "zone1.test"}, {"tenant_id", "t1"}};
    auto record = [&](const std::string& vm, const std::string& ip, const std::string& vmID) {
      json r = onNetwork;
      r["vm_name"] = vm;
      r["ip_addr"] = ip;
      if (!vmID.empty()) r["vm_id"] = vmID;
      return r;
    };
    return {
        {"ambrix_network", {{"net", {{"cidr", "10.20.0.0/24"}, {"tenant_id", "t1"}}}}},
        {"ambrix_a_record",
         {{"next", record("web1", "", "")}, {"fixed", record("web2", "10.20.0.50", fixedVmID)}}},
        {"ambrix_ptr_record",
         {{"next", record("web1", "", "")}, {"fixed", record("web2", "10.20.0.50", "")}}},
        {"ambrix_cname_record",
         {{"www",
           {{"alias", "www"},
            {"zone", "zone1.test"},
            {"canonical", "web1.zone1.test"},
            {"vm_id", "i-1"},
            {"tenant_id", "t1"}}}}},
    };
  }

  // The stored record of a type whose `field` is `value`, or null.
  json find(const std::string& type, const std::string& field, const std::string& value) const {
    for (const json& o : sim->ObjectsOf(type))
      if (o.value(field, "") == value) return o;
    return json();
  }

  // The state id of TYPE.NAME must be the reference of that stored object.
  void expectIdIs(const std::string& type, const std::string& name, const json& object) {
    SCOPED_TRACE(type + "." + name);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(StateResource(type, name).value("id", ""), object.value("_ref", "?"));
  }
};

TEST_F(DnsRecordE2ETest, RecordsApplyStayUnchangedRefuseChangesAndDestroy) {
  WriteConfig(records(""));
  auto applied = Host("apply");
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;

  // A records: the next free address lies in the network, the given one is kept.
  const json aNext = find("record:a", "name", "web1.zone1.test");
  const json aFixed = find("record:a", "name", "web2.zone1.test");
  expectIdIs("ambrix_a_record", "next", aNext);
  expectIdIs("ambrix_a_record", "fixed", aFixed);
  EXPECT_EQ(aNext.value("ipv4addr", "").rfind("10.20.0.", 0), 0u) << aNext.dump();
  EXPECT_NE(aNext.value("ipv4addr", ""), "10.20.0.50");
  EXPECT_EQ(aFixed.value("ipv4addr", ""), "10.20.0.50");
  EXPECT_EQ(aNext["extattrs"]["VM Name"]["value"], "web1");
  EXPECT_EQ(aNext["extattrs"]["Tenant ID"]["value"], "t1");
  EXPECT_FALSE(aNext["extattrs"].contains("VM ID"));

  // PTR records point back to the composed name.
  const json ptrNext = find("record:ptr", "ptrdname", "web1.zone1.test");
  const json ptrFixed = find("record:ptr", "ptrdname", "web2.zone1.test");
  expectIdIs("ambrix_ptr_record", "next", ptrNext);
  expectIdIs("ambrix_ptr_record", "fixed", ptrFixed);
  EXPECT_EQ(ptrNext.value("ipv4addr", "").rfind("10.20.0.", 0), 0u) << ptrNext.dump();
  EXPECT_EQ(ptrFixed.value("ipv4addr", ""), "10.20.0.50");

  // The CNAME alias takes the zone; its VM tags name the canonical name.
  const json cname = find("record:cname", "name", "www.zone1.test");
  expectIdIs("ambrix_cname_record", "www", cname);
  EXPECT_EQ(cname.value("canonical", ""), "web1.zone1.test");
  EXPECT_EQ(cname["extattrs"]["VM Name"]["value"], "web1.zone1.test");
  EXPECT_EQ(cname["extattrs"]["VM ID"]["value"], "i-1");

  auto planned = Host("plan");
  ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
  EXPECT_NE(planned.out.find("No changes."), std::string::npos) << planned.out;

  // A change the update cannot make replaces the record.
  const std::string oldRef = StateResource("ambrix_a_record", "fixed").value("id", "");
  WriteConfig(records("i-42"));
  auto changed = Host("apply");
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("-/+ ambrix_a_record.fixed (must be replaced)"), std::string::npos)
      << changed.out;
  const std::string newRef = StateResource("ambrix_a_record", "fixed").value("id", "");
  EXPECT_NE(newRef, oldRef);
  bool found = false;
  for (const json& o : sim->ObjectsOf("record:a")) {
    if (o.value("_ref", "") != newRef) continue;
    found = true;
    EXPECT_EQ(o["extattrs"]["VM ID"]["value"], "i-42") << o.dump();
  }
  EXPECT_TRUE(found) << sim->Objects().dump();

  auto destroyed = Host("destroy");
  ASSERT_EQ(destroyed.status, 0) << destroyed.out << destroyed.err;
  for (const char* type : {"record:a", "record:ptr", "record:cname"})
    EXPECT_TRUE(sim->ObjectsOf(type).empty()) << type << sim->ObjectsOf(type).dump();
  EXPECT_TRUE(StateResource("ambrix_a_record", "next").is_null());
  EXPECT_TRUE(StateResource("ambrix_cname_record", "www").is_null());
  // The last line of a delete shows the label of a new resource.
  EXPECT_NE(destroyed.log.find("ambrix_cname_record (ID = <new resource>): Deletion of CNAME "
                               "Record complete"),
            std::string::npos)
      << destroyed.log;
}

TEST_F(DnsRecordE2ETest, RefusedCreateReportsTheNetworkAndRecordsNothing) {
  // No network holds 10.99.0.0/24, so no next free address exists there.
  WriteConfig({{"ambrix_a_record",
                {{"lost",
                  {{"vm_name", "web9"},
                   {"cidr", "10.99.0.0/24"},
                   {"zone", "zone1.test"},
                   {"ip_addr", ""},
                   {"tenant_id", "t1"}}}}}});
  auto run = Host("apply");
  EXPECT_NE(run.status, 0);
  EXPECT_NE((run.out + run.err).find("Error creating A Record from network block(10.99.0.0/24): "),
            std::string::npos)
      << run.out << run.err;
  EXPECT_TRUE(StateResource("ambrix_a_record", "lost").is_null());
  EXPECT_TRUE(sim->ObjectsOf("record:a").empty());
}

}  // namespace
