/*
 * Maps records to JSON and back through tables that pair a C++ member with its JSON name and a
 * write rule. encodeRecord and decodeRecord work from those tables, so a record needs its table
 * above the first use of either. Extensible attributes have names known only at run time, so they
 * bypass the tables and are converted by hand, each value wrapped in an inner object. MultiRequest
 * has no table either and is converted as a plain vector of RequestBody. The constructor functions
 * at the end take a filled record and stamp it with its object type and the JSON names of its
 * return fields.
 */
#include "axclient/objects.h"

#include <cstdint>
#include <type_traits>
#include <utility>

#include "field_codec.h"

namespace axclient {
namespace codec {

// Nested records first: an outer table instantiates the inner codecs.
AXCLIENT_TABLE(SubElementsStatus, F<&SubElementsStatus::Ref>("_ref", kOmitEmpty),
               F<&SubElementsStatus::CurrentVersion>("current_version", kAlways),
               F<&SubElementsStatus::ElementStatus>("element_status", kAlways),
               F<&SubElementsStatus::Ipv4Address>("ipv4_address", kAlways),
               F<&SubElementsStatus::Ipv6Address>("ipv6_address", kAlways),
               F<&SubElementsStatus::StatusValue>("status_value", kAlways),
               F<&SubElementsStatus::StepsTotal>("steps_total", kAlways),
               F<&SubElementsStatus::StepsCompleted>("steps_completed", kAlways),
               F<&SubElementsStatus::NodeType>("type", kAlways),
               F<&SubElementsStatus::Member>("member", kAlways))

AXCLIENT_TABLE(PhysicalPortSetting,
               F<&PhysicalPortSetting::AutoPortSettingEnabled>("auto_port_setting_enabled",
                                                               kAlways),
               F<&PhysicalPortSetting::Duplex>("duplex", kOmitEmpty),
               F<&PhysicalPortSetting::Speed>("speed", kOmitEmpty))

AXCLIENT_TABLE(LanHaPortSetting, F<&LanHaPortSetting::HAIpAddress>("ha_ip_address", kOmitEmpty),
               F<&LanHaPortSetting::HaPortSetting>("ha_port_setting", kAlways),
               F<&LanHaPortSetting::LanPortSetting>("lan_port_setting", kAlways),
               F<&LanHaPortSetting::MgmtIpv6addr>("mgmt_ipv6addr", kOmitEmpty),
               F<&LanHaPortSetting::MgmtLan>("mgmt_lan", kOmitEmpty))

AXCLIENT_TABLE(NetworkSetting, F<&NetworkSetting::Address>("address", kAlways),
               F<&NetworkSetting::Dscp>("dscp", kAlways),
               F<&NetworkSetting::Gateway>("gateway", kAlways),
               F<&NetworkSetting::Primary>("primary", kAlways),
               F<&NetworkSetting::SubnetMask>("subnet_mask", kAlways),
               F<&NetworkSetting::UseDscp>("use_dscp", kAlways),
               F<&NetworkSetting::VlanId>("vlan_id", kOmitEmpty))

AXCLIENT_TABLE(
    Ipv6Setting, F<&Ipv6Setting::AutoRouterConfigEnabled>("auto_router_config_enabled", kAlways),
    F<&Ipv6Setting::CidrPrefix>("cidr_prefix", kOmitEmpty),
    F<&Ipv6Setting::Dscp>("dscp", kOmitEmpty), F<&Ipv6Setting::Enabled>("enabled", kOmitEmpty),
    F<&Ipv6Setting::Gateway>("gateway", kAlways), F<&Ipv6Setting::Primary>("primary", kOmitEmpty),
    F<&Ipv6Setting::VirtualIp>("virtual_ip", kAlways), F<&Ipv6Setting::VlanId>("vlan_id", kAlways),
    F<&Ipv6Setting::UseDscp>("use_dscp", kOmitEmpty))

AXCLIENT_TABLE(ServiceStatus, F<&ServiceStatus::Desciption>("description", kOmitEmpty),
               F<&ServiceStatus::Service>("service", kOmitEmpty),
               F<&ServiceStatus::Status>("status", kOmitEmpty))

AXCLIENT_TABLE(NodeInfo, F<&NodeInfo::HaStatus>("ha_status", kOmitEmpty),
               F<&NodeInfo::HwId>("hwid", kOmitEmpty), F<&NodeInfo::HwModel>("hwmodel", kOmitEmpty),
               F<&NodeInfo::HwPlatform>("hwplatform", kOmitEmpty),
               F<&NodeInfo::HwType>("hwtype", kOmitEmpty),
               F<&NodeInfo::Lan2PhysicalSetting>("lan2_physical_setting", kAlways),
               F<&NodeInfo::LanHaPortSetting>("lan_ha_Port_Setting", kAlways),
               F<&NodeInfo::MgmtNetworkSetting>("mgmt_network_setting", kAlways),
               F<&NodeInfo::MgmtPhysicalSetting>("mgmt_physical_setting", kAlways),
               F<&NodeInfo::PaidQosa>("paid_qosa", kOmitEmpty),
               F<&NodeInfo::PhysicalOid>("physical_oid", kOmitEmpty),
               F<&NodeInfo::ServiceStatus>("service_status", kOmitEmpty),
               F<&NodeInfo::V6MgmtNetworkSetting>("v6_mgmt_network_setting", kAlways))

AXCLIENT_TABLE(NTPserver, F<&NTPserver::Address>("address", kOmitEmpty),
               F<&NTPserver::Burst>("burst", kOmitEmpty),
               F<&NTPserver::EnableAuthentication>("enable_authentication", kOmitEmpty),
               F<&NTPserver::IBurst>("iburst", kOmitEmpty),
               F<&NTPserver::NTPKeyNumber>("ntp_key_number", kOmitEmpty),
               F<&NTPserver::Preffered>("preffered", kOmitEmpty))

AXCLIENT_TABLE(NTPSetting, F<&NTPSetting::EnableNTP>("enable_ntp", kOmitEmpty),
               F<&NTPSetting::NTPAcl>("ntp_acl", kOmitEmpty),
               F<&NTPSetting::NTPKeys>("ntp_keys", kOmitEmpty),
               F<&NTPSetting::NTPKod>("ntp_kod", kOmitEmpty),
               F<&NTPSetting::NTPServers>("ntp_servers", kOmitEmpty))

AXCLIENT_TABLE(RequestBody, F<&RequestBody::Data>("data", kOmitEmpty),
               F<&RequestBody::Args>("args", kOmitEmpty),
               F<&RequestBody::Method>("method", kAlways),
               F<&RequestBody::Object>("object", kOmitEmpty),
               F<&RequestBody::EnableSubstitution>("enable_substitution", kOmitEmpty),
               F<&RequestBody::AssignState>("assign_state", kOmitEmpty),
               F<&RequestBody::Discard>("discard", kOmitEmpty))

// Object types.
AXCLIENT_TABLE(NetworkView, F<&NetworkView::Ref>("_ref", kOmitEmpty),
               F<&NetworkView::Name>("name", kOmitEmpty),
               F<&NetworkView::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(Network, F<&Network::Ref>("_ref", kOmitEmpty),
               F<&Network::NetviewName>("network_view", kOmitEmpty),
               F<&Network::Cidr>("network", kOmitEmpty), F<&Network::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(NetworkContainer, F<&NetworkContainer::Ref>("_ref", kOmitEmpty),
               F<&NetworkContainer::NetviewName>("network_view", kOmitEmpty),
               F<&NetworkContainer::Cidr>("network", kOmitEmpty),
               F<&NetworkContainer::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(FixedAddress, F<&FixedAddress::Ref>("_ref", kOmitEmpty),
               F<&FixedAddress::NetviewName>("network_view", kOmitEmpty),
               F<&FixedAddress::Cidr>("network", kOmitEmpty),
               F<&FixedAddress::IPAddress>("ipv4addr", kOmitEmpty),
               F<&FixedAddress::Mac>("mac", kOmitEmpty), F<&FixedAddress::Name>("name", kOmitEmpty),
               F<&FixedAddress::MatchClient>("match_client", kOmitEmpty),
               F<&FixedAddress::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(HostRecordIpv4Addr, F<&HostRecordIpv4Addr::Ipv4Addr>("ipv4addr", kOmitEmpty),
               F<&HostRecordIpv4Addr::Ref>("_ref", kOmitEmpty),
               F<&HostRecordIpv4Addr::Mac>("mac", kOmitEmpty),
               F<&HostRecordIpv4Addr::View>("view", kOmitEmpty),
               F<&HostRecordIpv4Addr::Cidr>("network", kOmitEmpty))

AXCLIENT_TABLE(HostRecord, F<&HostRecord::Ref>("_ref", kOmitEmpty),
               F<&HostRecord::Ipv4Addr>("ipv4addr", kOmitEmpty),
               F<&HostRecord::Ipv4Addrs>("ipv4addrs", kOmitEmpty),
               F<&HostRecord::Name>("name", kOmitEmpty), F<&HostRecord::View>("view", kOmitEmpty),
               F<&HostRecord::Zone>("zone", kOmitEmpty),
               F<&HostRecord::EnableDns>("configure_for_dns", kOmitEmpty),
               F<&HostRecord::NetworkView>("network_view", kOmitEmpty),
               F<&HostRecord::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(RecordA, F<&RecordA::Ref>("_ref", kOmitEmpty),
               F<&RecordA::Ipv4Addr>("ipv4addr", kOmitEmpty), F<&RecordA::Name>("name", kOmitEmpty),
               F<&RecordA::View>("view", kOmitEmpty), F<&RecordA::Zone>("zone", kOmitEmpty),
               F<&RecordA::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(RecordPTR, F<&RecordPTR::Ref>("_ref", kOmitEmpty),
               F<&RecordPTR::Ipv4Addr>("ipv4addr", kOmitEmpty),
               F<&RecordPTR::Name>("name", kOmitEmpty),
               F<&RecordPTR::PtrdName>("ptrdname", kOmitEmpty),
               F<&RecordPTR::View>("view", kOmitEmpty), F<&RecordPTR::Zone>("zone", kOmitEmpty),
               F<&RecordPTR::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(RecordCNAME, F<&RecordCNAME::Ref>("_ref", kOmitEmpty),
               F<&RecordCNAME::Canonical>("canonical", kOmitEmpty),
               F<&RecordCNAME::Name>("name", kOmitEmpty), F<&RecordCNAME::View>("view", kOmitEmpty),
               F<&RecordCNAME::Zone>("zone", kOmitEmpty),
               F<&RecordCNAME::Ea>("extattrs", kOmitEmpty))

AXCLIENT_TABLE(EADefinition, F<&EADefinition::Ref>("_ref", kOmitEmpty),
               F<&EADefinition::Comment>("comment", kOmitEmpty),
               F<&EADefinition::Flags>("flags", kOmitEmpty),
               F<&EADefinition::ListValues>("list_values", kOmitEmpty),
               F<&EADefinition::Name>("name", kOmitEmpty),
               F<&EADefinition::Type>("type", kOmitEmpty),
               F<&EADefinition::AllowedObjectTypes>("allowed_object_types", kOmitEmpty))

AXCLIENT_TABLE(UserProfile, F<&UserProfile::Ref>("_ref", kOmitEmpty),
               F<&UserProfile::Name>("name", kOmitEmpty))

AXCLIENT_TABLE(UpgradeStatus, F<&UpgradeStatus::Ref>("_ref", kOmitEmpty),
               F<&UpgradeStatus::Type>("type", kAlways),
               F<&UpgradeStatus::SubElementStatus>("subelements_status", kOmitEmpty),
               F<&UpgradeStatus::UpgradeGroup>("upgrade_group", kOmitEmpty))

AXCLIENT_TABLE(Member, F<&Member::Ref>("_ref", kOmitEmpty),
               F<&Member::HostName>("host_name", kOmitEmpty),
               F<&Member::ConfigAddrType>("config_addr_type", kOmitEmpty),
               F<&Member::PLATFORM>("platform", kOmitEmpty),
               F<&Member::ServiceTypeConfiguration>("service_type_configuration", kOmitEmpty),
               F<&Member::Nodeinfo>("node_info", kOmitEmpty),
               F<&Member::TimeZone>("time_zone", kOmitEmpty))

AXCLIENT_TABLE(CapacityReport, F<&CapacityReport::Ref>("_ref", kOmitEmpty),
               F<&CapacityReport::Name>("name", kOmitEmpty),
               F<&CapacityReport::HardwareType>("hardware_type", kOmitEmpty),
               F<&CapacityReport::MaxCapacity>("max_capacity", kOmitEmpty),
               F<&CapacityReport::ObjectCount>("object_counts", kOmitEmpty),
               F<&CapacityReport::PercentUsed>("percent_used", kOmitEmpty),
               F<&CapacityReport::Role>("role", kOmitEmpty),
               F<&CapacityReport::TotalObjects>("total_objects", kOmitEmpty))

AXCLIENT_TABLE(Grid, F<&Grid::Ref>("_ref", kOmitEmpty), F<&Grid::Name>("name", kOmitEmpty),
               F<&Grid::NTPSetting>("ntp_setting", kOmitEmpty))

#undef AXCLIENT_TABLE

}  // namespace codec

using codec::appendMember;
using codec::Codec;
using codec::Ctx;
using codec::decodeRecord;
using codec::encodeRecord;

namespace {

// Sets the request metadata a constructor gives each type.
template <class T>
T withBase(T v, const char* objectType, std::vector<std::string> returnFields) {
  // Both members are overwritten, whatever the caller had set in them; the rest of the record
  // passes through as given. The tables above list neither of the two.
  v.objectType = objectType;
  v.returnFields = std::move(returnFields);
  // Returning a by-value parameter by its name moves it, so the record's strings and vectors are
  // not copied again.
  return v;
}

// ---------------------------------------------------------------------------
// Extensible attribute values.

Json eaValueToJson(const EAValue& v) {
  // A raw value already holds the complete inner object, not just its "value" member, so it goes
  // back as it is. Wrapping it would nest it: {"value":["a","b"]} would become
  // {"value":{"value":["a","b"]}}.
  if (const auto* raw = std::get_if<RawEAValue>(&v)) return raw->inner;
  Json inner = Json::object();
  // The lambda is compiled once for each alternative of EAValue, so a new alternative also needs a
  // form that appendMember accepts, or a branch of its own here.
  std::visit(
      [&inner](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // Bool is written as the text "True" or "False", not as a JSON boolean. eaValueFromJson
        // recognises exactly these two texts, so the spelling has to stay the same in both
        // functions.
        if constexpr (std::is_same_v<X, Bool>) {
          appendMember(inner, "value", x.value ? "True" : "False");
        } else if constexpr (!std::is_same_v<X, RawEAValue>) {
          // Raw values have returned above, but std::visit still compiles the lambda for them; the
          // constexpr test keeps this call from being instantiated with RawEAValue.
          appendMember(inner, "value", x);
        }
      },
      v);
  return inner;
}

// One attribute's inner object to a value. Shapes the model has no type
// for are kept raw so they are written back as they came.
absl::StatusOr<EAValue> eaValueFromJson(const std::string& name, const Json& inner) {
  // Null has to be tested before the object check, which would refuse it. Kept raw, it is written
  // back as null and not as an empty object.
  if (inner.is_null()) return EAValue(RawEAValue{inner});
  // An attribute has to come wrapped: {"Site":{"value":"x"}} decodes, while {"Site":"x"} is an
  // error and is not kept raw. The name comes from the answer, so PrintableText escapes control
  // and non-ASCII bytes before it enters the message.
  if (!inner.is_object()) {
    return absl::InternalError("json: cannot unmarshal " + DescribeJson(inner) +
                               " into extensible attribute \"" + PrintableText(name) + "\"");
  }
  auto it = inner.find("value");  // exact: a map look-up, not a field match
  // An object without the member is kept whole. Since the look-up is exact, {"Value":5} ends here
  // too and does not become the number 5.
  if (it == inner.end()) return EAValue(RawEAValue{inner});
  const Json* value = &*it;
  if (value->is_number()) {
    // is_number_integer is true for signed and unsigned storage alike, and only an unsigned number
    // can lie above INT64_MAX. So 9223372036854775807 passes, 9223372036854775808 fails, and 5.0
    // fails because it is stored as a floating-point number, although it is whole. The check comes
    // before the conversion, which would otherwise change such a value without notice.
    bool fits =
        value->is_number_integer() && (!value->is_number_unsigned() ||
                                       value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    if (!fits) {
      return absl::InternalError("cannot parse extensible attribute \"" + PrintableText(name) +
                                 "\" value " + value->dump() + " as a 64-bit integer");
    }
    // From here on only the number itself is carried; the EAValue holds nothing of the other
    // members that may stand beside "value". The same goes for the texts below.
    return EAValue(value->get<int64_t>());
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // The comparison is case-sensitive: "True" becomes a Bool, "true" stays a text. A text
    // attribute that happens to read "True" becomes a Bool as well, yet is written back as the
    // same text.
    if (text == "True") return EAValue(Bool{true});
    if (text == "False") return EAValue(Bool{false});
    return EAValue(text);
  }
  // Arrays, nested objects, JSON booleans and a null "value" end here. The complete inner object
  // is stored, not just *value, because eaValueToJson returns a raw value without wrapping it.
  // {"value":true} is therefore raw and not a Bool.
  return EAValue(RawEAValue{inner});
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute types.

Json EAToJson(const EA& ea) {
  // Starts as an object and not as a default null Json, so an empty EA gives {} and the get_ref
  // below finds the object it asks for; on a null it would throw.
  Json out = Json::object();
  // Makes room once for all attributes. This needs a Json whose object_t offers reserve, which a
  // std::map does not.
  out.get_ref<Json::object_t&>().reserve(ea.size());
  // Each attribute becomes its name with an inner object, for example "Site":{"value":"HQ"}; a raw
  // value supplies that inner object itself.
  for (const auto& [name, value] : ea) appendMember(out, name, eaValueToJson(value));
  return out;
}

// Replaces out as a whole or leaves it untouched: it is changed only by a null, which clears it,
// or after every attribute has decoded.
absl::Status EAFromJson(const Json& j, EA& out) {
  if (j.is_null()) {
    out.clear();
    return absl::OkStatus();
  }
  if (!j.is_object()) {
    return absl::InternalError("json: cannot unmarshal " + DescribeJson(j) +
                               " into extensible attributes");
  }
  // Attributes are collected apart from out. If the third of five fails, the two already decoded
  // are dropped with this local and the caller keeps the former set.
  EA decoded;
  for (const auto& [name, inner] : j.get_ref<const Json::object_t&>()) {
    absl::StatusOr<EAValue> value = eaValueFromJson(name, inner);
    if (!value.ok()) return value.status();
    // Should a name come twice, the later value replaces the earlier one. The value is moved out
    // of the StatusOr only after the ok check above, since dereferencing one that holds an error
    // is not allowed.
    decoded.insert_or_assign(name, *std::move(value));
  }
  // This is a replacement, not a merge: a name that was in out but is absent from j is gone
  // afterwards.
  out = std::move(decoded);
  return absl::OkStatus();
}

// Text that does not parse, the empty text included, returns ParseJson's error and leaves out as
// it was. The text "null" parses, and so clears out.
absl::Status EAFromJsonText(const std::string& text, EA& out) {
  absl::StatusOr<Json> j = ParseJson(text);
  if (!j.ok()) return j.status();
  return EAFromJson(*j, out);
}

// The star goes in front of the attribute name, and the value is passed on directly, without the
// inner "value" object that EAToJson builds. Searching Site for "HQ" gives {"*Site":"HQ"}.
Json EASearchToJson(const EASearch& search) {
  Json out = Json::object();
  for (const auto& [name, value] : search) appendMember(out, "*" + name, value);
  return out;
}

// Wraps the text in an object with the single member "value", the shape EADefListValueFromJson
// reads back.
Json EADefListValueToJson(const EADefListValue& v) {
  Json out = Json::object();
  appendMember(out, "value", v.value);
  return out;
}

// As in EAFromJson, an error leaves out unchanged and a null empties it. An object without a
// "value" text succeeds and also leaves an empty text, so an old value never survives a successful
// call.
absl::Status EADefListValueFromJson(const Json& j, EADefListValue& out) {
  if (j.is_null()) {
    out.value.clear();
    return absl::OkStatus();
  }
  if (!j.is_object()) {
    return absl::InternalError("json: cannot unmarshal " + DescribeJson(j) + " into a list value");
  }
  std::string value;
  // Walks through all members where a look-up of "value" would find the text, because each member
  // has to be a text or null. {"value":"a","n":1} is refused on account of "n", though only
  // "value" is ever stored.
  for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
    if (!member.is_null() && !member.is_string()) {
      return absl::InternalError("json: cannot unmarshal " + DescribeJson(member) +
                                 " into list value member \"" + PrintableText(key) +
                                 "\" of type text");
    }
    // A null "value" passes the type check but is not read, since get<std::string> throws on a
    // null; the local then keeps its empty text.
    if (key == "value" && member.is_string()) value = member.get<std::string>();
  }
  out.value = std::move(value);
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------
// Object types.

#define AXCLIENT_OBJECT_JSON(Type)                          \
  Json Type::ToJson() const { return encodeRecord(*this); } \
  absl::Status Type::DecodeJson(const Json& j) { return decodeRecord(j, *this); }

// Each line defines both ToJson and DecodeJson for a type declared with them. A new object type
// needs a line here as well as a table above; the macro is undefined after the list.
AXCLIENT_OBJECT_JSON(NetworkView)
AXCLIENT_OBJECT_JSON(Network)
AXCLIENT_OBJECT_JSON(NetworkContainer)
AXCLIENT_OBJECT_JSON(FixedAddress)
AXCLIENT_OBJECT_JSON(HostRecordIpv4Addr)
AXCLIENT_OBJECT_JSON(HostRecord)
AXCLIENT_OBJECT_JSON(RecordA)
AXCLIENT_OBJECT_JSON(RecordPTR)
AXCLIENT_OBJECT_JSON(RecordCNAME)
AXCLIENT_OBJECT_JSON(EADefinition)
AXCLIENT_OBJECT_JSON(UserProfile)
AXCLIENT_OBJECT_JSON(UpgradeStatus)
AXCLIENT_OBJECT_JSON(Member)
AXCLIENT_OBJECT_JSON(CapacityReport)
AXCLIENT_OBJECT_JSON(Grid)

#undef AXCLIENT_OBJECT_JSON

Json MultiRequest::ToJson() const { return Codec<std::vector<RequestBody>>::encode(Body); }

// Mirrors ToJson: the document is the request list itself, with no object around it.
// "MultiRequest" and "body" are therefore only context labels for the codec, and "body" is not a
// member looked up in j.
absl::Status MultiRequest::DecodeJson(const Json& j) {
  return Codec<std::vector<RequestBody>>::decode(j, Body, Ctx{"MultiRequest", "body"});
}

// These free overloads encode records that serve as parts of others, straight from their tables.
// There is no decoding counterpart among them.
Json ToJson(const SubElementsStatus& v) { return encodeRecord(v); }
Json ToJson(const PhysicalPortSetting& v) { return encodeRecord(v); }
Json ToJson(const LanHaPortSetting& v) { return encodeRecord(v); }
Json ToJson(const NetworkSetting& v) { return encodeRecord(v); }
Json ToJson(const Ipv6Setting& v) { return encodeRecord(v); }
Json ToJson(const ServiceStatus& v) { return encodeRecord(v); }
Json ToJson(const NodeInfo& v) { return encodeRecord(v); }
Json ToJson(const NTPserver& v) { return encodeRecord(v); }
Json ToJson(const NTPSetting& v) { return encodeRecord(v); }
Json ToJson(const RequestBody& v) { return encodeRecord(v); }

// ---------------------------------------------------------------------------
// Constructors.

NetworkView NewNetworkView(NetworkView v) {
  // Return fields are spelled with the JSON names of the table, not the C++ member names: Ea is
  // "extattrs" here. A name changed in a table has to be changed in these lists too.
  return withBase(std::move(v), "networkview", {"extattrs", "name"});
}
Network NewNetwork(Network v) {
  // "network" appears in two roles: first as the object type, then as the JSON name of the member
  // Cidr.
  return withBase(std::move(v), "network", {"extattrs", "network", "network_view"});
}
NetworkContainer NewNetworkContainer(NetworkContainer v) {
  // The fields are the same as for Network, so the object type alone tells the two apart in the
  // metadata.
  return withBase(std::move(v), "networkcontainer", {"extattrs", "network", "network_view"});
}
FixedAddress NewFixedAddress(FixedAddress v) {
  // match_client has a table entry but is not among the return fields.
  return withBase(std::move(v), "fixedaddress",
                  {"extattrs", "ipv4addr", "mac", "name", "network", "network_view"});
}
HostRecordIpv4Addr NewHostRecordIpv4Addr(HostRecordIpv4Addr v) {
  // The empty braces give an empty list: this is the one constructor here that names no return
  // fields.
  return withBase(std::move(v), "record:host_ipv4addr", {});
}
HostRecord NewHostRecord(HostRecord v) {
  // Names the list "ipv4addrs" and not the single "ipv4addr", which the table also knows.
  // "configure_for_dns" and "network_view" are likewise table members left out of the list.
  return withBase(std::move(v), "record:host", {"extattrs", "ipv4addrs", "name", "view", "zone"});
}
RecordA NewRecordA(RecordA v) {
  return withBase(std::move(v), "record:a", {"extattrs", "ipv4addr", "name", "view", "zone"});
}
RecordPTR NewRecordPTR(RecordPTR v) {
  // Names "ptrdname" where the A and CNAME records name "name"; the table has both for this type.
  return withBase(std::move(v), "record:ptr", {"extattrs", "ipv4addr", "ptrdname", "view", "zone"});
}
RecordCNAME NewRecordCNAME(RecordCNAME v) {
  return withBase(std::move(v), "record:cname", {"extattrs", "canonical", "name", "view", "zone"});
}
EADefinition NewEADefinition(EADefinition v) {
  return withBase(std::move(v), "extensibleattributedef",
                  {"allowed_object_types", "comment", "flags", "list_values", "name", "type"});
}
UserProfile NewUserProfile(UserProfile v) {
  return withBase(std::move(v), "userprofile", {"name"});
}
UpgradeStatus NewUpgradeStatus(UpgradeStatus v) {
  // "upgrade_group" is in the table but not in this list.
  return withBase(std::move(v), "upgradestatus", {"subelements_status", "type"});
}
Member NewMember(Member v) {
  // Three of the table's members are named; the address type, platform and service type
  // configuration are not.
  return withBase(std::move(v), "member", {"host_name", "node_info", "time_zone"});
}
CapacityReport NewCapcityReport(CapacityReport v) {
  // Covers the whole table except "_ref", so a member added to the table has to be added here as
  // well to keep the two in step.
  return withBase(std::move(v), "capacityreport",
                  {"name", "hardware_type", "max_capacity", "object_counts", "percent_used", "role",
                   "total_objects"});
}
Grid NewGrid(Grid v) { return withBase(std::move(v), "grid", {"name", "ntp_setting"}); }

}  // namespace axclient
