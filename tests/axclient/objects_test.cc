/*
 * Checks how the client's object types turn into JSON and back, and how ParseJson treats good,
 * broken, deep, wide and huge input. Encoding cases are built as a table of finished Json values
 * and compared with exact text, so member order and the choice between leaving out and writing an
 * empty field are both pinned. Decoding tests run text through ParseJson first and pass the result
 * to DecodeJson or to the attribute functions, then look at the fields or the error. Tests share
 * fixed inputs and small helpers but no changing state, so they can run in any order.
 */
#include "axclient/objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include "support/outcome.h"

namespace axclient {

using testing_support::Split;
namespace {

// A gtest ASSERT cannot be used in a function that returns a value, so bad text is recorded with
// EXPECT and the caller still goes on with whatever value came back. Use it only for text that
// ParseJson should accept.
Json parsed(const std::string& text) {
  auto [j, err] = Split(ParseJson(text));
  EXPECT_TRUE(err.ok()) << err.message() << " for " << text;
  return j;
}

// Holds one Bool and one text, so a single fixture covers both encodings. The initializer order
// differs from the order in kTenancyJson, and the two must be changed together.
EA tenancy() { return EA{{"Cloud API Owned", Bool{true}}, {"CMP Type", std::string("Veldmark")}}; }
// Keys are in byte order: after the shared 'C', 'M' (0x4D) sorts before 'l' (0x6C), so "CMP Type"
// comes first. Bool{true} becomes the text "True", not a JSON true.
const char* const kTenancyJson =
    R"({"CMP Type":{"value":"Veldmark"},"Cloud API Owned":{"value":"True"}})";

// The encoded side stays a Json value until the test calls dump() on it, so the table itself does
// no text conversion.
struct EncodeCase {
  std::string name;
  Json encoded;
  std::string expected;
};

// Some objects are encoded, changed and encoded again, such as up and grid. That works because add
// stores the Json made at the time of the call, so later changes do not reach earlier cases.
std::vector<EncodeCase> encodeCases() {
  std::vector<EncodeCase> cases;
  auto add = [&cases](std::string name, Json encoded, std::string expected) {
    cases.push_back({std::move(name), std::move(encoded), std::move(expected)});
  };

  add("EA sorted by bytes", EAToJson(tenancy()), kTenancyJson);
  // An integer stays a bare JSON number while a Bool turns into quoted text. "VM ID" precedes "x"
  // because 'V' (0x56) is below 'x' (0x78).
  add("EA integer and false", EAToJson(EA{{"VM ID", int64_t{5}}, {"x", Bool{false}}}),
      R"({"VM ID":{"value":5},"x":{"value":"False"}})");
  // Each search key gets a leading asterisk, and the result is sorted, so "A" moves ahead of
  // "Tenant ID" although it was given second.
  add("EASearch", EASearchToJson(EASearch{{"Tenant ID", "t1"}, {"A", "b"}}),
      R"({"*A":"b","*Tenant ID":"t1"})");
  add("EADefListValue", EADefListValueToJson(EADefListValue{"a"}), R"({"value":"a"})");

  // Fields left empty are dropped from the output instead of being written as empty text, so the
  // name alone remains.
  NetworkView nv;
  nv.Name = "v1";
  add("NetworkView name only", NewNetworkView(nv).ToJson(), R"({"name":"v1"})");

  Network net;
  net.NetviewName = "default";
  net.Cidr = "10.0.0.0/24";
  // Typed members are written in a fixed order of their own, not alphabetically: network_view
  // comes before network.
  add("Network two keys", NewNetwork(net).ToJson(),
      R"({"network_view":"default","network":"10.0.0.0/24"})");

  NetworkContainer nc;
  nc.Ref = "networkcontainer/ZG:10.0.0.0/8/v";
  nc.NetviewName = "v";
  nc.Cidr = "10.0.0.0/8";
  nc.Ea = tenancy();
  add("NetworkContainer full", nc.ToJson(),
      std::string(R"({"_ref":"networkcontainer/ZG:10.0.0.0/8/v","network_view":"v",)") +
          R"("network":"10.0.0.0/8","extattrs":)" + kTenancyJson + "}");

  FixedAddress fa;
  fa.Ref = "r";
  fa.NetviewName = "v";
  fa.Cidr = "10.0.0.0/24";
  fa.IPAddress = "func:nextavailableip:10.0.0.0/24,v";
  fa.Mac = "00:00:00:00:00:00";
  fa.Name = "n";
  fa.MatchClient = "MAC_ADDRESS";
  // A text that looks like a number must keep its quotes: "7" is written as "7", whereas the
  // int64_t 5 in the earlier attribute case is written as 5.
  fa.Ea = EA{{"VM ID", std::string("7")}};
  add("FixedAddress full", fa.ToJson(),
      R"({"_ref":"r","network_view":"v","network":"10.0.0.0/24",)"
      R"("ipv4addr":"func:nextavailableip:10.0.0.0/24,v","mac":"00:00:00:00:00:00",)"
      R"("name":"n","match_client":"MAC_ADDRESS","extattrs":{"VM ID":{"value":"7"}}})");

  HostRecordIpv4Addr addr;
  addr.Ipv4Addr = "10.0.0.9";
  addr.Ref = "r";
  addr.Mac = "m";
  addr.View = "v";
  addr.Cidr = "c";
  add("HostRecordIpv4Addr puts ipv4addr before _ref", addr.ToJson(),
      R"({"ipv4addr":"10.0.0.9","_ref":"r","mac":"m","view":"v","network":"c"})");

  HostRecord host;
  HostRecordIpv4Addr entry;
  entry.Ipv4Addr = "func:nextavailableip:10.0.0.0/24,default";
  entry.Mac = "00:00:00:00:00:00";
  // The entry is copied into the list here, so its address and mac have to be set before this
  // line.
  host.Ipv4Addrs = {entry};
  host.Name = "h.example.com";
  host.View = "default";
  // EnableDns is an optional, so an explicit false is written out. Treating false like an empty
  // field would drop a setting the caller made on purpose; the next case shows that only the unset
  // state is left out.
  host.EnableDns = false;
  host.NetworkView = "default";
  host.Ea = EA{{"VM ID", std::string("7")}};
  add("HostRecord with configure_for_dns false", NewHostRecord(host).ToJson(),
      R"({"ipv4addrs":[{"ipv4addr":"func:nextavailableip:10.0.0.0/24,default",)"
      R"("mac":"00:00:00:00:00:00"}],"name":"h.example.com","view":"default",)"
      R"("configure_for_dns":false,"network_view":"default","extattrs":{"VM ID":{"value":"7"}}})");
  HostRecord unset;
  unset.Name = "h";
  // Ipv4Addr and the list Ipv4Addrs are separate fields with separate keys. Only the single
  // address is set here, and the empty list leaves no ipv4addrs key behind.
  unset.Ipv4Addr = "10.0.0.1";
  unset.Zone = "z";
  add("HostRecord with configure_for_dns unset", unset.ToJson(),
      R"({"ipv4addr":"10.0.0.1","name":"h","zone":"z"})");

  RecordA a;
  a.Ref = "r";
  a.Ipv4Addr = "10.0.0.1";
  a.Name = "a.z";
  a.View = "v";
  a.Zone = "z";
  a.Ea = EA{{"n", int64_t{-1}}};
  add("RecordA full", a.ToJson(),
      R"({"_ref":"r","ipv4addr":"10.0.0.1","name":"a.z","view":"v","zone":"z",)"
      R"("extattrs":{"n":{"value":-1}}})");

  // No attributes are set on this record, and the expected text has no extattrs key: an empty map
  // is omitted, not written as {}.
  RecordPTR ptr;
  ptr.Ref = "r";
  ptr.Ipv4Addr = "10.0.0.1";
  ptr.Name = "1.0.0.10.in-addr.arpa";
  ptr.PtrdName = "a.z";
  ptr.View = "v";
  ptr.Zone = "z";
  add("RecordPTR full", ptr.ToJson(),
      R"({"_ref":"r","ipv4addr":"10.0.0.1","name":"1.0.0.10.in-addr.arpa",)"
      R"("ptrdname":"a.z","view":"v","zone":"z"})");

  RecordCNAME cname;
  cname.Ref = "r";
  cname.Canonical = "a.z";
  cname.Name = "c.z";
  cname.View = "v";
  cname.Zone = "z";
  add("RecordCNAME full", cname.ToJson(),
      R"({"_ref":"r","canonical":"a.z","name":"c.z","view":"v","zone":"z"})");

  EADefinition def;
  def.Ref = "r";
  def.Comment = "c";
  def.Flags = "C";
  // Each list value is wrapped in an object with a "value" key, unlike allowed_object_types, whose
  // entries are written as plain strings.
  def.ListValues = {{"x"}, {"y"}};
  def.Name = "VM ID";
  def.Type = "ENUM";
  def.AllowedObjectTypes = {"Network", "HostRecord"};
  add("EADefinition full", def.ToJson(),
      R"({"_ref":"r","comment":"c","flags":"C","list_values":[{"value":"x"},{"value":"y"}],)"
      R"("name":"VM ID","type":"ENUM","allowed_object_types":["Network","HostRecord"]})");

  UserProfile up;
  add("UserProfile empty", NewUserProfile(up).ToJson(), "{}");
  up.Ref = "userprofile/x";
  up.Name = "admin";
  add("UserProfile full", up.ToJson(), R"({"_ref":"userprofile/x","name":"admin"})");

  // The type key is written even when empty, whereas an empty UserProfile gives {}. The omission
  // rule is set per field, so it cannot be assumed for a whole type.
  add("UpgradeStatus empty keeps type", UpgradeStatus().ToJson(), R"({"type":""})");
  UpgradeStatus us;
  us.Type = "GRID";
  // A default element still writes its empty texts and zero counters, so the list must not come
  // out as [{}].
  us.SubElementStatus = {SubElementsStatus()};
  us.UpgradeGroup = "g";
  add("UpgradeStatus with an empty element", us.ToJson(),
      R"({"type":"GRID","subelements_status":[{"current_version":"","element_status":"",)"
      R"("ipv4_address":"","ipv6_address":"","status_value":"","steps_total":0,)"
      R"("steps_completed":0,"type":"","member":""}],"upgrade_group":"g"})");

  // These fragments are reused inside the node cases below, so changing one changes the expected
  // text of each case built from it. The vlan_id key is absent at zero and shows up only in the
  // later case that sets it to 3.
  const std::string emptyV4 =
      R"({"address":"","dscp":0,"gateway":"","primary":false,"subnet_mask":"","use_dscp":false})";
  // The rules differ from the IPv4 record: here vlan_id is written at zero, while cidr_prefix,
  // dscp, enabled, primary and use_dscp are dropped when zero, false or empty.
  const std::string emptyV6 =
      R"({"auto_router_config_enabled":false,"gateway":"","virtual_ip":"","vlan_id":0})";
  // duplex and speed are dropped when empty, and only the flag is written at its default. The
  // member case further down sets both and expects them after the flag.
  const std::string emptyPort = R"({"auto_port_setting_enabled":false})";
  add("NetworkSetting empty", ToJson(NetworkSetting()), emptyV4);
  add("Ipv6Setting empty", ToJson(Ipv6Setting()), emptyV6);
  NetworkSetting v4;
  v4.VlanId = 3;
  v4.Dscp = 1;
  v4.UseDscp = true;
  add("NetworkSetting with vlan", ToJson(v4),
      R"({"address":"","dscp":1,"gateway":"","primary":false,"subnet_mask":"",)"
      R"("use_dscp":true,"vlan_id":3})");
  Ipv6Setting v6;
  v6.CidrPrefix = 64;
  v6.Dscp = 2;
  v6.Enabled = true;
  v6.Primary = "yes";
  v6.UseDscp = true;
  add("Ipv6Setting full", ToJson(v6),
      R"({"auto_router_config_enabled":false,"cidr_prefix":64,"dscp":2,"enabled":true,)"
      R"("gateway":"","primary":"yes","virtual_ip":"","vlan_id":0,"use_dscp":true})");
  // Nested records are written even when nothing in them is set, and each keeps its own rules for
  // empty fields. The mixed case in lan_ha_Port_Setting is part of the exact output.
  const std::string emptyNode =
      R"({"lan2_physical_setting":)" + emptyPort + R"(,"lan_ha_Port_Setting":{"ha_port_setting":)" +
      emptyPort + R"(,"lan_port_setting":)" + emptyPort + R"(},"mgmt_network_setting":)" + emptyV4 +
      R"(,"mgmt_physical_setting":)" + emptyPort + R"(,"v6_mgmt_network_setting":)" + emptyV6 + "}";
  add("NodeInfo empty keeps its nested records", ToJson(NodeInfo()), emptyNode);

  Member member;
  member.Ref = "member/b:m";
  member.HostName = "m.example.com";
  member.ConfigAddrType = "IPV4";
  member.PLATFORM = "VNIOS";
  member.ServiceTypeConfiguration = "ALL_V4";
  NodeInfo node;
  node.HaStatus = "ACTIVE";
  node.PaidQosa = true;
  node.ServiceStatus = {{"d", "DNS", "WORKING"}};
  node.LanHaPortSetting.HAIpAddress = "10.0.0.2";
  node.LanHaPortSetting.LanPortSetting.Duplex = "FULL";
  node.LanHaPortSetting.LanPortSetting.Speed = "1000";
  // This copies the node, so each change to it has to come before this line to reach the encoded
  // member.
  member.Nodeinfo = {node};
  member.TimeZone = "UTC";
  add("Member with a node", member.ToJson(),
      R"({"_ref":"member/b:m","host_name":"m.example.com","config_addr_type":"IPV4",)"
      R"("platform":"VNIOS","service_type_configuration":"ALL_V4","node_info":[)"
      R"({"ha_status":"ACTIVE","lan2_physical_setting":)" +
          emptyPort + R"(,"lan_ha_Port_Setting":{"ha_ip_address":"10.0.0.2","ha_port_setting":)" +
          emptyPort +
          R"(,"lan_port_setting":{"auto_port_setting_enabled":false,"duplex":"FULL",)"
          R"("speed":"1000"}},"mgmt_network_setting":)" +
          emptyV4 + R"(,"mgmt_physical_setting":)" + emptyPort +
          R"(,"paid_qosa":true,"service_status":[{"description":"d","service":"DNS",)"
          R"("status":"WORKING"}],"v6_mgmt_network_setting":)" +
          emptyV6 + R"(}],"time_zone":"UTC"})");

  CapacityReport cap;
  cap.Name = "m";
  cap.HardwareType = "IB-VM";
  cap.MaxCapacity = 100;
  // The object is given with type_name before count and is expected the other way round. Free-form
  // objects are sorted by key on writing, while the typed fields around them keep their fixed
  // order.
  cap.ObjectCount = {Json::parse(R"({"type_name":"a","count":3})")};
  cap.PercentUsed = 5;
  cap.Role = "Grid Master";
  cap.TotalObjects = 7;
  add("CapacityReport writes generic objects sorted", cap.ToJson(),
      R"({"name":"m","hardware_type":"IB-VM","max_capacity":100,)"
      R"("object_counts":[{"count":3,"type_name":"a"}],"percent_used":5,)"
      R"("role":"Grid Master","total_objects":7})");

  Grid grid;
  grid.Name = "g";
  add("Grid without NTP setting", grid.ToJson(), R"({"name":"g"})");
  // An unset optional gives no ntp_setting key, while a present but empty setting gives {}. The
  // assignments through the arrow further down rely on this line having filled the optional.
  grid.NTPSetting = NTPSetting();
  add("Grid with an empty NTP setting", grid.ToJson(), R"({"name":"g","ntp_setting":{}})");
  NTPserver server;
  server.Address = "ntp1";
  server.Burst = true;
  server.EnableAuthentication = true;
  server.IBurst = true;
  server.NTPKeyNumber = 4;
  server.Preffered = true;
  grid.NTPSetting->EnableNTP = true;
  // Sorting applies at each level of a free-form value: the outer b and a swap places, and so do
  // the inner z and y.
  grid.NTPSetting->NTPAcl = Json::parse(R"({"b":1,"a":{"z":1,"y":2}})");
  grid.NTPSetting->NTPKeys = {"k"};
  grid.NTPSetting->NTPKod = true;
  // The default second server is written as {}, which shows that a list entry is kept in place
  // even when its fields are all omitted.
  grid.NTPSetting->NTPServers = {server, NTPserver()};
  add("Grid with a full NTP setting", grid.ToJson(),
      R"({"name":"g","ntp_setting":{"enable_ntp":true,"ntp_acl":{"a":{"y":2,"z":1},"b":1},)"
      R"("ntp_keys":["k"],"ntp_kod":true,"ntp_servers":[{"address":"ntp1","burst":true,)"
      R"("enable_authentication":true,"iburst":true,"ntp_key_number":4,"preffered":true},{}]}})");

  MultiRequest multi;
  RequestBody full;
  full.Data = Json::parse(R"({"name":"x","a":1})");
  full.Args = {{"_return_fields", "name"}, {"_max_results", "1"}};
  full.Method = "GET";
  full.Object = "network";
  full.EnableSubstitution = true;
  full.AssignState = {{"ref", "_ref"}};
  full.Discard = true;
  // The default body still writes an empty method, unlike data, args and object, which disappear
  // when unset. The second body has each of its keys filled.
  multi.Body = {RequestBody(), full};
  add("MultiRequest is a bare array", multi.ToJson(),
      R"([{"method":""},{"data":{"a":1,"name":"x"},"args":{"_max_results":"1",)"
      R"("_return_fields":"name"},"method":"GET","object":"network",)"
      R"("enable_substitution":true,"assign_state":{"ref":"_ref"},"discard":true}])");
  // No requests gives an empty array, not null or {}, so the top-level shape is the same for any
  // number of bodies.
  add("MultiRequest empty", MultiRequest().ToJson(), "[]");
  return cases;
}

// EXPECT is used instead of ASSERT so that one wrong type does not hide the rest; the case name in
// the message tells which one differs.
TEST(ObjectsJson, EncodesEveryTypeExactly) {
  for (const auto& c : encodeCases()) {
    EXPECT_EQ(c.encoded.dump(), c.expected) << c.name;
  }
}

// The objects are read through the base type, which shows that the type name and return fields
// belong to the base and are set by each New function.
TEST(ObjectsJson, ConstructorsSetTypeAndReturnFieldsOnly) {
  using Fields = std::vector<std::string>;
  struct Case {
    // A reference lets one table hold different derived types without slicing them. It points at
    // the named objects declared above the table, which live until the test ends.
    const AXObject& obj;
    std::string type;
    Fields fields;
  };
  Network net;
  net.NetviewName = "default";
  net.Cidr = "10.0.0.0/24";
  const Network n = NewNetwork(net);
  const NetworkView nv = NewNetworkView({});
  const NetworkContainer nc = NewNetworkContainer({});
  const FixedAddress fa = NewFixedAddress({});
  const HostRecordIpv4Addr ha = NewHostRecordIpv4Addr({});
  const HostRecord hr = NewHostRecord({});
  const RecordA ra = NewRecordA({});
  const RecordPTR rp = NewRecordPTR({});
  const RecordCNAME rc = NewRecordCNAME({});
  const EADefinition ed = NewEADefinition({});
  const UserProfile up = NewUserProfile({});
  const UpgradeStatus us = NewUpgradeStatus({});
  const Member m = NewMember({});
  const CapacityReport cr = NewCapcityReport({});
  const Grid g = NewGrid({});
  // Return fields are compared as ordered vectors, so a reordered list fails even with the same
  // names. The host address has an empty list, which is an expected result and not a gap in the
  // table.
  const Case cases[] = {
      {n, "network", {"extattrs", "network", "network_view"}},
      {nv, "networkview", {"extattrs", "name"}},
      {nc, "networkcontainer", {"extattrs", "network", "network_view"}},
      {fa, "fixedaddress", {"extattrs", "ipv4addr", "mac", "name", "network", "network_view"}},
      {ha, "record:host_ipv4addr", {}},
      {hr, "record:host", {"extattrs", "ipv4addrs", "name", "view", "zone"}},
      {ra, "record:a", {"extattrs", "ipv4addr", "name", "view", "zone"}},
      {rp, "record:ptr", {"extattrs", "ipv4addr", "ptrdname", "view", "zone"}},
      {rc, "record:cname", {"extattrs", "canonical", "name", "view", "zone"}},
      {ed,
       "extensibleattributedef",
       {"allowed_object_types", "comment", "flags", "list_values", "name", "type"}},
      {up, "userprofile", {"name"}},
      {us, "upgradestatus", {"subelements_status", "type"}},
      {m, "member", {"host_name", "node_info", "time_zone"}},
      {cr,
       "capacityreport",
       {"name", "hardware_type", "max_capacity", "object_counts", "percent_used", "role",
        "total_objects"}},
      {g, "grid", {"name", "ntp_setting"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.obj.ObjectType(), c.type);
    EXPECT_EQ(c.obj.ReturnFields(), c.fields) << c.type;
    EXPECT_EQ(c.obj.EaSearch(), nullptr) << c.type;
  }
  // The copy keeps the caller's fields and nothing of the base leaks into JSON.
  EXPECT_EQ(n.NetviewName, "default");
  EXPECT_EQ(n.ToJson().dump(), R"({"network_view":"default","network":"10.0.0.0/24"})");
  EXPECT_EQ(g.ToJson().dump(), "{}");
}

TEST(ObjectsDecode, NetworkAnswerFillsFieldsAndIgnoresUnknownKeys) {
  Network n = NewNetwork({});
  // The map starts non-empty so that the empty extattrs object in the answer has something to
  // clear. Without this line the later empty() check would pass even if the key were ignored.
  n.Ea = tenancy();
  ASSERT_TRUE(
      (n.DecodeJson(parsed(R"({"_ref":"network/ZG5z:10.0.0.0/24/default","network":"10.0.0.0/24",)"
                           R"("network_view":"default","extattrs":{},"comment":"ignored"})")))
          .ok());
  EXPECT_EQ(n.Ref, "network/ZG5z:10.0.0.0/24/default");
  EXPECT_EQ(n.Cidr, "10.0.0.0/24");
  EXPECT_EQ(n.NetviewName, "default");
  EXPECT_TRUE(n.Ea.empty());
  // Decoding fills the data fields but must leave the type name set by the constructor in place.
  EXPECT_EQ(n.ObjectType(), "network");
}

TEST(ObjectsDecode, FieldsTheAnswerDoesNotMentionKeepTheirValues) {
  HostRecord h = NewHostRecord({});
  h.EnableDns = false;
  h.NetworkView = "nv";
  h.Name = "old";
  // Two entries are put in beforehand and the answer carries one. A size of 1 afterwards proves
  // that the list is replaced, not appended to or merged.
  h.Ipv4Addrs = {HostRecordIpv4Addr(), HostRecordIpv4Addr()};
  ASSERT_TRUE(
      (h.DecodeJson(parsed(
           R"({"_ref":"record:host/x:h","name":"h","ipv4addrs":[{"_ref":"a","ipv4addr":"10.0.0.5",)"
           R"("host":"h","configure_for_dhcp":false}]})")))
          .ok());
  EXPECT_EQ(h.Ref, "record:host/x:h");
  EXPECT_EQ(h.Name, "h");
  // Comparing with an optional that holds false tells a kept false apart from an unset value,
  // which a plain truth check would confuse.
  EXPECT_EQ(h.EnableDns, std::optional<bool>(false));
  EXPECT_EQ(h.NetworkView, "nv");
  ASSERT_EQ(h.Ipv4Addrs.size(), 1u);
  EXPECT_EQ(h.Ipv4Addrs[0].Ipv4Addr, "10.0.0.5");
  EXPECT_EQ(h.Ipv4Addrs[0].Ref, "a");

  // A null leaves a text as it was and clears an optional.
  ASSERT_TRUE((h.DecodeJson(parsed(R"({"name":null,"configure_for_dns":null})"))).ok());
  EXPECT_EQ(h.Name, "h");
  EXPECT_FALSE(h.EnableDns.has_value());
}

TEST(ObjectsDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    std::string answer;
    std::string name;
  };
  // The exact key wins on either side of its variant: in the second row "Name" comes first and
  // still loses to "name". The variant is used only when no exact key is there, as in the first
  // row.
  const Case cases[] = {
      {R"({"NAME":"upper"})", "upper"},
      {R"({"Name":"other","name":"exact"})", "exact"},
      {R"({"name":"exact","nAme":"other"})", "exact"},
  };
  for (const auto& c : cases) {
    NetworkView v;
    ASSERT_TRUE((v.DecodeJson(parsed(c.answer))).ok());
    EXPECT_EQ(v.Name, c.name) << c.answer;
  }

  // The encoder writes lan_ha_Port_Setting, but this answer spells it in lower case. The value
  // gets through only because of the match that ignores case, and that match must also work inside
  // nested records.
  Member m;
  ASSERT_TRUE((m.DecodeJson(parsed(
                   R"({"node_info":[{"lan_ha_port_setting":{"ha_ip_address":"10.0.0.2"}}]})")))
                  .ok());
  ASSERT_EQ(m.Nodeinfo.size(), 1u);
  EXPECT_EQ(m.Nodeinfo[0].LanHaPortSetting.HAIpAddress, "10.0.0.2");

  // Ignoring case does not mean accepting another spelling. The field's key is preffered, as in
  // the encoding case, so preferred is skipped like any unknown key while PREFFERED is matched.
  Grid g;
  ASSERT_TRUE((g.DecodeJson(parsed(
                   R"({"ntp_setting":{"ntp_servers":[{"preferred":true},{"PREFFERED":true}]}})")))
                  .ok());
  ASSERT_TRUE(g.NTPSetting.has_value());
  ASSERT_EQ(g.NTPSetting->NTPServers.size(), 2u);
  EXPECT_FALSE(g.NTPSetting->NTPServers[0].Preffered);
  EXPECT_TRUE(g.NTPSetting->NTPServers[1].Preffered);
}

TEST(ObjectsDecode, NestedAndNumericFieldsRoundTrip) {
  Member m;
  NodeInfo node;
  // UINT64_MAX does not fit a signed 64-bit integer, so the round trip fails if the value passes
  // through a signed type or a double on the way.
  node.MgmtNetworkSetting.Dscp = UINT64_MAX;
  node.V6MgmtNetworkSetting.Primary = "p";
  node.ServiceStatus = {{"d", "s", "x"}};
  m.Nodeinfo = {node};
  const Json first = m.ToJson();
  Member back;
  ASSERT_TRUE((back.DecodeJson(parsed(first.dump()))).ok());
  // Comparing the two dumps covers each written field at once, including the nested records that
  // were left at their defaults.
  EXPECT_EQ(back.ToJson().dump(), first.dump());

  CapacityReport cap;
  // 9223372036854775807 is the largest signed 64-bit value and must arrive exactly. The null in
  // object_counts is not dropped: it still takes a slot, so the list has two entries.
  ASSERT_TRUE(
      (cap.DecodeJson(parsed(
           R"({"max_capacity":9223372036854775807,"percent_used":-3,"object_counts":[{"b":1},null]})")))
          .ok());
  EXPECT_EQ(cap.MaxCapacity, INT64_MAX);
  EXPECT_EQ(cap.PercentUsed, -3);
  ASSERT_EQ(cap.ObjectCount.size(), 2u);
  EXPECT_EQ(cap.ObjectCount[0].dump(), R"({"b":1})");

  MultiRequest multi;
  // The batch is read from a bare array, the same shape its encoder writes, with no object around
  // it.
  ASSERT_TRUE((multi.DecodeJson(parsed(R"([{"method":"GET","args":{"a":"b"}}])"))).ok());
  ASSERT_EQ(multi.Body.size(), 1u);
  EXPECT_EQ(multi.Body[0].Method, "GET");
  EXPECT_EQ(multi.Body[0].Args.at("a"), "b");
}

// Messages name the innermost record and its field, such as NetworkSetting.dscp for a value nested
// under a member's node, not the whole path from the top.
TEST(ObjectsDecode, WrongTypesFailWithClearErrors) {
  struct Case {
    std::string name;
    std::function<absl::Status()> decode;
    std::string expected;  // part of the message
  };
  // The object and the text are copied into the closure, so nothing is decoded until the loop
  // calls it. It has to be mutable because DecodeJson changes the captured copy. Returning a
  // closure lets one table hold different object types behind the same function signature.
  auto into = [](auto obj, std::string text) {
    return [obj, text]() mutable { return obj.DecodeJson(parsed(text)); };
  };
  // The range rows sit just past the limits: 9223372036854775808 is one above the largest signed
  // 64-bit value, and -1 is one below the smallest unsigned one. Text such as "true" is not
  // converted to a boolean, nor is the number 1.
  const Case cases[] = {
      {"text gets a number", into(NetworkView(), R"({"name":5})"),
       "cannot unmarshal number 5 into field NetworkView.name of type text"},
      {"object gets a string", into(Network(), R"("network")"),
       "cannot unmarshal string into value of type Network"},
      {"list gets an object", into(HostRecord(), R"({"ipv4addrs":{}})"),
       "HostRecord.ipv4addrs of type list"},
      {"entry gets text", into(HostRecord(), R"({"ipv4addrs":["10.0.0.1"]})"),
       "into field HostRecord.ipv4addrs of type HostRecordIpv4Addr"},
      {"signed gets a fraction",
       into(UpgradeStatus(), R"({"subelements_status":[{"steps_total":1.5}]})"),
       "SubElementsStatus.steps_total of type signed integer"},
      {"signed out of range", into(CapacityReport(), R"({"max_capacity":9223372036854775808})"),
       "number 9223372036854775808 into field CapacityReport.max_capacity"},
      {"unsigned gets a negative",
       into(Member(), R"({"node_info":[{"mgmt_network_setting":{"dscp":-1}}]})"),
       "NetworkSetting.dscp of type unsigned integer"},
      {"boolean gets its text", into(Member(), R"({"node_info":[{"paid_qosa":"true"}]})"),
       "NodeInfo.paid_qosa of type boolean"},
      {"optional boolean gets a number", into(HostRecord(), R"({"configure_for_dns":1})"),
       "HostRecord.configure_for_dns of type boolean"},
      {"generic object gets a list", into(CapacityReport(), R"({"object_counts":[[1]]})"),
       "CapacityReport.object_counts of type generic object"},
      {"text map gets a number", into(MultiRequest(), R"([{"args":{"a":1}}])"),
       "RequestBody.args of type text"},
      {"batch gets an object", into(MultiRequest(), R"({})"), "of type list"},
      {"list value gets a number", into(EADefinition(), R"({"list_values":[{"value":5}]})"),
       "number 5"},
      {"attributes get a list", into(RecordA(), R"({"extattrs":[]})"),
       "cannot unmarshal array into extensible attributes"},
  };
  for (const auto& c : cases) {
    absl::Status err = c.decode();
    ASSERT_FALSE(err.ok()) << c.name;
    // Only part of each message is compared, so the table pins the type and field named without
    // fixing the full wording in each row.
    EXPECT_NE(err.message().find(c.expected), std::string::npos) << c.name << ": " << err.message();
  }
}

TEST(ObjectsDecode, ObjectListReplacesItemsAndRejectsOtherShapes) {
  ObjectList<NetworkView> list;
  // Three stale items are in the list before an answer with two arrives, so leftovers would show
  // up in the size.
  list.items.resize(3);
  ASSERT_TRUE((list.DecodeJson(parsed(R"([{"name":"a"},{"name":"b"}])"))).ok());
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[1].Name, "b");
  // A failed decode leaves the two earlier items untouched, whereas null counts as success and
  // empties the list.
  EXPECT_FALSE((list.DecodeJson(parsed(R"({"name":"a"})"))).ok());
  EXPECT_EQ(list.items.size(), 2u);
  ASSERT_TRUE((list.DecodeJson(parsed("null"))).ok());
  EXPECT_TRUE(list.items.empty());
}

// ---------------------------------------------------------------------------
// Extensible attributes.

TEST(EADecode, ValuesByKind) {
  struct Case {
    std::string input;
    EAValue expected;
  };
  // Only the exact texts "True" and "False" become Bool; "true" and "FALSE" stay text, and so does
  // "5". The number -0 becomes the integer 0, and an extra member beside a text value does not
  // change the result.
  const Case cases[] = {
      {R"({"VM ID":{"value":5}})", int64_t{5}},
      {R"({"VM ID":{"value":-9223372036854775808}})", INT64_MIN},
      {R"({"VM ID":{"value":9223372036854775807}})", INT64_MAX},
      {R"({"VM ID":{"value":-0}})", int64_t{0}},
      {R"({"VM ID":{"value":"True"}})", Bool{true}},
      {R"({"VM ID":{"value":"False"}})", Bool{false}},
      {R"({"VM ID":{"value":"true"}})", std::string("true")},
      {R"({"VM ID":{"value":"FALSE"}})", std::string("FALSE")},
      {R"({"VM ID":{"value":"5"}})", std::string("5")},
      {R"({"VM ID":{"value":"x","extra":1}})", std::string("x")},
  };
  for (const auto& c : cases) {
    EA ea;
    ASSERT_TRUE((EAFromJsonText(c.input, ea)).ok()) << c.input;
    ASSERT_EQ(ea.size(), 1u) << c.input;
    // The values are variants, which compare equal only when they hold the same alternative, so
    // the integer 5 cannot pass for the text "5".
    EXPECT_EQ(ea.at("VM ID"), c.expected) << c.input;
  }
}

TEST(EADecode, NonIntegerNumbersFailTheWholeMapWhateverTheOrder) {
  // The written form decides, not the value: 1e3 and 1.0 are whole numbers but still fail. The
  // long ones lie one above the largest and one below the smallest signed 64-bit value, and the
  // last is 2 to the power 64, too big even for an unsigned one.
  const char* const numbers[] = {"1.5",
                                 "1e3",
                                 "1E2",
                                 "1.0",
                                 "-0.0",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "18446744073709551616"};
  for (const char* number : numbers) {
    const std::string bad = std::string(R"("VM ID":{"value":)") + number + "}";
    // The bad entry is tried alone, after a good one and before a good one, so the result cannot
    // depend on how much of the map was read before the failure.
    for (const std::string& input : {"{" + bad + "}", R"({"A":{"value":"x"},)" + bad + "}",
                                     "{" + bad + R"(,"Z":{"value":"True"}})"}) {
      // The earlier entry must survive each failure. If entries were stored in the caller's map as
      // they were read, the good "A" would be left behind.
      EA ea{{"keep", std::string("me")}};
      absl::Status err = EAFromJsonText(input, ea);
      ASSERT_FALSE(err.ok()) << input;
      EXPECT_NE(err.message().find("cannot parse extensible attribute \"VM ID\" value"),
                std::string::npos)
          << err.message();
      EXPECT_NE(err.message().find("as a 64-bit integer"), std::string::npos) << err.message();
      EXPECT_EQ(ea, (EA{{"keep", std::string("me")}})) << input;
    }
  }
  EA ea;
  absl::Status err = EAFromJsonText(R"({"VM ID":{"value":1.5}})", ea);
  // The message is pinned in full here, including the attribute name and the number as it was
  // sent.
  EXPECT_EQ(err.message(),
            "cannot parse extensible attribute \"VM ID\" value 1.5 as a 64-bit integer");
}

TEST(EADecode, ReplacesTheMapWholeAndNullEmptiesIt) {
  EA ea = tenancy();
  // The map held two other attributes before the call, and neither may remain: the answer replaces
  // the content instead of merging into it.
  ASSERT_TRUE((EAFromJsonText(R"({"VM ID":{"value":5}})", ea)).ok());
  EXPECT_EQ(ea, (EA{{"VM ID", int64_t{5}}}));
  ASSERT_TRUE((EAFromJsonText("null", ea)).ok());
  EXPECT_TRUE(ea.empty());

  // Shapes that are not attribute maps fail and leave the map alone.
  ea = tenancy();
  // The last input is not even valid JSON, while the others parse and fail on shape. Both kinds of
  // failure must leave the map as it was.
  for (const char* bad : {"[]", "5", R"({"a":5})", R"({"a":"x"})", R"({"a":[]})", "{"}) {
    EXPECT_FALSE((EAFromJsonText(bad, ea)).ok()) << bad;
    EXPECT_EQ(ea, tenancy()) << bad;
  }
}

TEST(EADecode, UntypedValuesAreKeptRawAndWrittenBackUnchanged) {
  // A JSON true is not the text "True", so it stays raw. "Value" with a capital is not taken as
  // the value key, unlike typed object fields, which fall back to a match that ignores case.
  const char* const inputs[] = {
      R"({"a":{}})",
      R"({"a":{"value":null}})",
      R"({"a":{"value":true}})",
      R"({"a":{"value":[1,"x",{"k":2}]}})",
      R"({"a":{"value":{"nested":{"deep":1}}}})",
      R"({"a":{"other":1,"Value":"x"}})",
      R"({"a":null})",
  };
  for (const char* input : inputs) {
    EA ea;
    ASSERT_TRUE((EAFromJsonText(input, ea)).ok()) << input;
    ASSERT_EQ(ea.size(), 1u) << input;
    EXPECT_TRUE(std::holds_alternative<RawEAValue>(ea.at("a"))) << input;
    // The dump is compared with the input text itself, so members the decoder does not interpret,
    // such as "other", must come back in their old place.
    EXPECT_EQ(EAToJson(ea).dump(), input);
  }

  // Inside an object, too.
  FixedAddress fa;
  ASSERT_TRUE(
      (fa.DecodeJson(parsed(R"({"extattrs":{"Site":{"value":["a","b"]},"VM ID":{"value":"7"}}})")))
          .ok());
  EXPECT_EQ(fa.ToJson().dump(),
            R"({"extattrs":{"Site":{"value":["a","b"]},"VM ID":{"value":"7"}}})");
}

TEST(EADecode, DefListValue) {
  struct Case {
    std::string input;
    bool ok;
    std::string value;
  };
  // An empty object succeeds and clears the value to "". An extra member is accepted if it is text
  // but fails the decode if it is a number, and each failure keeps "before".
  const Case cases[] = {
      {"{}", true, ""},
      {R"({"value":"x"})", true, "x"},
      {R"({"value":"x","other":"y"})", true, "x"},
      {R"({"value":5})", false, "before"},
      {R"({"value":"x","n":1})", false, "before"},
      {R"(["x"])", false, "before"},
  };
  for (const auto& c : cases) {
    EADefListValue v{"before"};
    absl::Status err = EADefListValueFromJson(parsed(c.input), v);
    EXPECT_EQ(err.ok(), c.ok) << c.input << ": " << err.message();
    EXPECT_EQ(v.value, c.value) << c.input;
  }
}

// ---------------------------------------------------------------------------
// Answers the appliance should never send: each ends in an error value.

TEST(ParseJson, BadInputEndsInAnError) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // This is 52,428,800 characters. The case built from it opens a quote and never closes it, so
  // the parser meets the error only at the very end.
  const std::string fiftyMb(50u << 20, 'a');
  // The nested rows stop without any closing brackets, yet the depth error is expected: the limit
  // of 512 has to trigger long before the parser reaches the end of the text.
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"not JSON", "<html>bad gateway</html>", "parse error"},
      {"trailing garbage", R"({"name":"a"} x)", "parse error"},
      {"truncated", R"([{"name":"ab)", "parse error"},
      {"number overflow", R"([{"max_capacity":1e400}])", "number overflow"},
      {"invalid UTF-8", "{\"name\":\"a\xff\xfe\"}", "parse error"},
      {"truncated UTF-8", "{\"name\":\"a\xc3\"}", "parse error"},
      {"50 MB unterminated string", "\"" + fiftyMb, "parse error"},
      {"100,000 nested arrays", std::string(100000, '['), "nested deeper than 512 levels"},
      {"100,000 nested objects",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         return s;
       }(),
       "nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto [j, err] = Split(ParseJson(c.body));
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find(c.expected), std::string::npos) << c.name << ": " << err.message();
    // rfind with position 0 can match only at the start, so this is a prefix test and not a search
    // through the message.
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
    EXPECT_LT(err.message().size(), 300u) << c.name;  // never the whole body
    // Reading the message as unsigned char makes bytes above 0x7f compare as 128 to 255 on each
    // platform. Only printable ASCII may appear, so the invalid UTF-8 bytes of the input cannot be
    // copied into the error as they are.
    for (unsigned char ch : err.message()) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name << ": " << err.message();
    }
    EXPECT_TRUE(j.is_null()) << c.name;
  }
}

TEST(ParseJson, DepthLimitIsExact) {
  // nested(2) gives "[[]]", so the argument is exactly the number of open levels. The limit itself
  // passes and one more fails, which means the outermost bracket counts as level one.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE((ParseJson(nested(kMaxJsonDepth)).status()).ok());
  EXPECT_FALSE((ParseJson(nested(kMaxJsonDepth + 1)).status()).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE((ParseJson("[\"" + std::string(100000, '[') + "\"]").status()).ok());
}

TEST(ParseJson, KeepsMemberOrderAndTakesTheLastOfRepeatedKeys) {
  auto [j, err] = Split(ParseJson(R"({"b":1,"a":2,"b":3})"));
  ASSERT_TRUE(err.ok());
  // A repeated key keeps its first position and takes its last value: b stays ahead of a but holds
  // 3.
  EXPECT_EQ(j.dump(), R"({"b":3,"a":2})");

  // Repeated keys collapse in wide objects too.
  std::string wide = "{";
  // Each member ends with a comma, so the repeated k7 can be appended directly. That makes 101
  // members with 100 different keys, and k7 changes from the number 7 to a text.
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k7":"last"})";
  auto [w, werr] = Split(ParseJson(wide));
  ASSERT_TRUE(werr.ok());
  EXPECT_EQ(w.size(), 100u);
  EXPECT_EQ(w["k7"], "last");
  EXPECT_EQ(w.begin().key(), "k0");
}

// Same value, same types (unsigned and signed integers compare equal in
// nlohmann's own operator==) and same member order.
bool sameValue(const Json& a, const Json& b) {
  // Checking the sizes first is what allows the loops below to advance both iterators together and
  // to index b with a's positions.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameValue(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  // Only scalars get this far, and their types are already known to match, so the library's
  // comparison across number types cannot hide a difference.
  return a == b;
}

// Random documents (and one-byte mutations of them) parse to exactly what
// nlohmann's own parser gives, or fail where it fails: the limits change
// nothing below them.
TEST(ParseJson, AgreesWithTheLibraryParserOnRandomDocuments) {
  // A fixed seed gives the same documents on each run of the same build, so a failure can be
  // repeated.
  std::mt19937 rng(20261220);
  auto pick = [&](const std::vector<std::string>& pool) { return pool[rng() % pool.size()]; };
  // With seven keys and up to four members per object, repeated keys come up often, so their
  // handling is compared with the library as well.
  const std::vector<std::string> keys = {"a", "b", "_ref", "name", "extattrs", "", "x y"};
  // The pool mixes in invalid tokens such as "-", "01" and "nul", so some documents are broken
  // before any mutation. 18446744073709551615 is the largest unsigned 64-bit value, and the next
  // entry is one above it, where the type of the parsed number has to agree too.
  const std::vector<std::string> scalars = {R"("")",
                                            R"("x")",
                                            R"("a b")",
                                            R"("q\"q")",
                                            R"("\u00e9")",
                                            "\"\xC3\xA9\"",
                                            "\"\x7F\"",
                                            R"("t\t")",
                                            "0",
                                            "-0",
                                            "7",
                                            "-12",
                                            "123456789012345678",
                                            "1234567890123456789",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "-9223372036854775808",
                                            "1.5",
                                            "1e3",
                                            "2E-1",
                                            "-",
                                            "01",
                                            "true",
                                            "false",
                                            "null",
                                            "nul"};
  // The empty string is listed twice, so no space is the likeliest pick, at two in six.
  const std::vector<std::string> spaces = {"", "", " ", "\n", "\t ", "\r\n"};
  // The lambda calls itself, which needs a named std::function captured by reference.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Containers open only at depths 0 to 3, and at depth 4 the kind is forced to a scalar.
    // Documents therefore nest at most four levels, far below the depth limit, and the recursion
    // ends.
    const unsigned kind = depth < 4 ? rng() % 4 : 3;
    std::string out;
    if (kind == 0 || kind == 1) {
      const bool obj = kind == 0;
      out += obj ? '{' : '[';
      const unsigned n = rng() % 5;
      for (unsigned i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += pick(spaces);
        if (obj) out += '"' + pick(keys) + "\":" + pick(spaces);
        out += gen(depth + 1) + pick(spaces);
      }
      out += obj ? '}' : ']';
      return out;
    }
    return pick(scalars);
  };
  // These characters are mostly JSON syntax, so a single insertion often shifts the structure or
  // breaks a token instead of just lengthening a text.
  const std::string inserts = "{}[],:\"0-a \\";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = pick(spaces) + gen(0) + pick(spaces);
    std::string dropped = doc;
    // The document has at least one character, because each scalar is non-empty and a container
    // has two brackets. The modulo therefore never divides by zero.
    dropped.erase(rng() % dropped.size(), 1);
    std::string inserted = doc;
    // The extra one in the modulo allows an insertion after the last character, where it becomes
    // trailing text.
    inserted.insert(rng() % (inserted.size() + 1), 1, inserts[rng() % inserts.size()]);
    for (const std::string& text : {doc, dropped, inserted}) {
      auto [mine, err] = Split(ParseJson(text));
      // With exceptions turned off, the library returns a discarded value on bad input, which
      // serves here as the verdict to compare with.
      const Json ref = Json::parse(text, nullptr, false);
      if (ref.is_discarded()) {
        EXPECT_FALSE(err.ok()) << text;
      } else {
        ++accepted;
        ASSERT_TRUE(err.ok()) << text << ": " << err.message();
        EXPECT_TRUE(sameValue(mine, ref)) << text << "\n" << mine.dump() << "\n" << ref.dump();
      }
    }
  }
  // 3000 rounds of three texts make 9000 parses. Without this floor the test could pass while
  // comparing little more than failures.
  EXPECT_GT(accepted, 3000);  // the documents are mostly valid
}

TEST(ParseJson, LargeAnswersDecode) {
  // 50 MB of network views in one list.
  const std::string item = R"({"_ref":"networkview/ZG5zLm5ldHdvcmtfdmlldyQw:default","name":"v"},)";
  std::string body = "[";
  while (body.size() < (50u << 20)) body += item;
  // The loop leaves a comma after the last item, and overwriting it with the bracket closes the
  // list without adding a byte.
  body.back() = ']';
  auto [j, err] = Split(ParseJson(body));
  ASSERT_TRUE(err.ok()) << err.message();
  ObjectList<NetworkView> list;
  ASSERT_TRUE((list.DecodeJson(j)).ok());
  EXPECT_EQ(list.items.size(), j.size());
  EXPECT_EQ(list.items.back().Name, "v");

  // Width is bounded per object, so a wide answer costs at most linear time.
  auto wideObject = [](size_t members) {
    std::string wide = "{";
    for (size_t i = 0; i < members; ++i) wide += "\"k" + std::to_string(i) + "\":1,";
    wide.back() = '}';
    return wide;
  };
  // Two objects at the limit in one array carry 2000 members together and must still be accepted,
  // which a count over the whole document would refuse.
  const std::string widest = wideObject(kMaxJsonMembers);
  auto [w, werr] = Split(ParseJson("[" + widest + "," + widest + "]"));
  ASSERT_TRUE(werr.ok()) << werr.message();
  EXPECT_EQ(w[1].size(), kMaxJsonMembers);
  NetworkView v;
  // None of the k0, k1 and following keys belongs to a network view, so they are all skipped and
  // the decode succeeds.
  EXPECT_TRUE((v.DecodeJson(w[1])).ok());
  // One member over the limit is 1001. The exact message is compared, and the value next to the
  // error must be null, not a partly filled object.
  auto [tooWide, err2] = Split(ParseJson(wideObject(kMaxJsonMembers + 1)));
  EXPECT_EQ(err2.message(), "json: object with more than 1000 members");
  EXPECT_TRUE(tooWide.is_null());
}

}  // namespace
}  // namespace axclient
