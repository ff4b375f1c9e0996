#include "axclient/objects.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace axclient {
namespace {

// ---------------------------------------------------------------------------
// Small JSON helpers.

using Members = Json::object_t::Container;

// The member vector of an object value. Appending to it directly keeps
// building O(n): ordered_map's own insert searches linearly for duplicates.
Members& membersOf(Json& obj) { return obj.get_ref<Json::object_t&>(); }

// Makes room for one more member. The vector's own growth copies every
// member, values included: a pair with a const key has no non-throwing move.
// Here the keys are copied and the values moved.
void reserveMember(Members& members) {
  if (members.size() < members.capacity() || members.empty()) return;
  Members grown;
  grown.reserve(std::max<size_t>(4, members.size() * 2));
  for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
  members.swap(grown);
}

// Appends a member whose key the caller knows to be new.
void appendMember(Json& obj, std::string key, Json value) {
  Members& members = membersOf(obj);
  reserveMember(members);
  members.emplace_back(std::move(key), std::move(value));
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `key`: the exact key first, else the first key equal to it
// but for ASCII letter case. Null when neither exists.
const Json* findMember(const Json& obj, std::string_view key) {
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members) {
    if (asciiEqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

// What a JSON value is, for error texts; numbers show their value.
std::string describe(const Json& j) {
  if (j.is_number()) return "number " + j.dump();
  return j.type_name();
}

// Generic objects are maps: written with keys in ascending byte order at
// every level. Depth is bounded by ParseJson for anything from an answer.
Json sortedCopy(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(j.size());
    for (const auto& e : j) arr.push_back(sortedCopy(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<const Members::value_type*> order;
  for (const auto& m : j.get_ref<const Json::object_t&>()) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (auto* m : order) appendMember(out, m->first, sortedCopy(m->second));
  return out;
}

// ---------------------------------------------------------------------------
// Field descriptors. One table per record type drives both directions.

// Where a value sits, for error texts.
struct Ctx {
  std::string_view record;
  std::string_view key;
};

Error mismatch(const Json& j, const Ctx& ctx, std::string_view kind) {
  return Error("json: cannot unmarshal " + describe(j) + " into field " + std::string(ctx.record) +
               "." + std::string(ctx.key) + " of type " + std::string(kind));
}

template <class T>
struct Field {
  std::string_view key;
  bool omitEmpty;
  bool (*isEmpty)(const T&);
  Json (*encode)(const T&);
  Error (*decode)(const Json&, T&, const Ctx&);
};

template <class T>
struct Table {
  std::string_view name;
  std::span<const Field<T>> fields;
};

// Specialised once per record type, inner records before the outer ones.
template <class T>
const Table<T>& tableOf();

template <class T>
Json encodeRecord(const T& v) {
  Json out = Json::object();
  for (const auto& f : tableOf<T>().fields) {
    if (f.omitEmpty && f.isEmpty(v)) continue;
    appendMember(out, std::string(f.key), f.encode(v));
  }
  return out;
}

// Fills the fields the object mentions; a null leaves the record unchanged.
template <class T>
Error decodeMembers(const Json& j, T& out) {
  const Table<T>& table = tableOf<T>();
  for (const auto& f : table.fields) {
    const Json* member = findMember(j, f.key);
    if (member == nullptr) continue;
    if (Error err = f.decode(*member, out, Ctx{table.name, f.key})) return err;
  }
  return Error();
}

template <class T>
Error decodeRecord(const Json& j, T& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error("json: cannot unmarshal " + describe(j) + " into value of type " +
                 std::string(tableOf<T>().name));
  }
  return decodeMembers(j, out);
}

// Codec<V>: emptiness, encoding and decoding of one field value type. The
// primary template serves the record types that have a table.
template <class V>
struct Codec {
  static bool empty(const V&) { return false; }  // nested records are always written
  static Json encode(const V& v) { return encodeRecord(v); }
  static Error decode(const Json& j, V& out, const Ctx& ctx) {
    if (!j.is_null() && !j.is_object()) return mismatch(j, ctx, tableOf<V>().name);
    return decodeRecord(j, out);
  }
};

template <>
struct Codec<std::string> {
  static bool empty(const std::string& v) { return v.empty(); }
  static Json encode(const std::string& v) { return v; }
  static Error decode(const Json& j, std::string& out, const Ctx& ctx) {
    if (j.is_null()) return Error();
    if (!j.is_string()) return mismatch(j, ctx, "text");
    out = j.get_ref<const std::string&>();
    return Error();
  }
};

template <>
struct Codec<bool> {
  static bool empty(bool v) { return !v; }
  static Json encode(bool v) { return v; }
  static Error decode(const Json& j, bool& out, const Ctx& ctx) {
    if (j.is_null()) return Error();
    if (!j.is_boolean()) return mismatch(j, ctx, "boolean");
    out = j.get<bool>();
    return Error();
  }
};

template <>
struct Codec<int64_t> {
  static bool empty(int64_t v) { return v == 0; }
  static Json encode(int64_t v) { return v; }
  static Error decode(const Json& j, int64_t& out, const Ctx& ctx) {
    if (j.is_null()) return Error();
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch(j, ctx, "signed integer");
      }
      out = static_cast<int64_t>(u);
      return Error();
    }
    if (!j.is_number_integer()) return mismatch(j, ctx, "signed integer");
    out = j.get<int64_t>();
    return Error();
  }
};

template <>
struct Codec<uint64_t> {
  static bool empty(uint64_t v) { return v == 0; }
  static Json encode(uint64_t v) { return v; }
  static Error decode(const Json& j, uint64_t& out, const Ctx& ctx) {
    if (j.is_null()) return Error();
    if (j.is_number_unsigned()) {
      out = j.get<uint64_t>();
      return Error();
    }
    if (!j.is_number_integer() || j.get<int64_t>() < 0) {
      return mismatch(j, ctx, "unsigned integer");
    }
    out = static_cast<uint64_t>(j.get<int64_t>());
    return Error();
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static bool empty(const std::optional<E>& v) { return !v.has_value(); }
  static Json encode(const std::optional<E>& v) { return v ? Codec<E>::encode(*v) : Json(); }
  static Error decode(const Json& j, std::optional<E>& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.reset();
      return Error();
    }
    // Decode into the value already held, as into any other nested record.
    E value = out.value_or(E{});
    if (Error err = Codec<E>::decode(j, value, ctx)) return err;
    out = std::move(value);
    return Error();
  }
};

// A list is replaced whole by the decoded entries.
template <class E>
struct Codec<std::vector<E>> {
  static bool empty(const std::vector<E>& v) { return v.empty(); }
  static Json encode(const std::vector<E>& v) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<E>::encode(e));
    return out;
  }
  static Error decode(const Json& j, std::vector<E>& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.clear();
      return Error();
    }
    if (!j.is_array()) return mismatch(j, ctx, "list");
    std::vector<E> decoded(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error err = Codec<E>::decode(j[i], decoded[i], ctx)) return err;
    }
    out = std::move(decoded);
    return Error();
  }
};

// Generic object (map from text to any JSON value).
template <>
struct Codec<Json> {
  static bool empty(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }
  static Json encode(const Json& v) { return sortedCopy(v); }
  static Error decode(const Json& j, Json& out, const Ctx& ctx) {
    if (j.is_null()) {
      out = Json::object();
      return Error();
    }
    if (!j.is_object()) return mismatch(j, ctx, "generic object");
    out = j;
    return Error();
  }
};

// Text map.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static bool empty(const Map& v) { return v.empty(); }
  static Json encode(const Map& v) {
    Json out = Json::object();
    for (const auto& [k, val] : v) appendMember(out, k, val);
    return out;
  }
  static Error decode(const Json& j, Map& out, const Ctx& ctx) {
    if (j.is_null()) {
      out.clear();
      return Error();
    }
    if (!j.is_object()) return mismatch(j, ctx, "text map");
    Map decoded;
    for (const auto& [k, val] : j.items()) {
      if (!val.is_null() && !val.is_string()) return mismatch(val, ctx, "text");
      decoded[k] = val.is_string() ? val.get<std::string>() : std::string();
    }
    out = std::move(decoded);
    return Error();
  }
};

template <>
struct Codec<EA> {
  static bool empty(const EA& v) { return v.empty(); }
  static Json encode(const EA& v) { return EAToJson(v); }
  // Attribute errors travel unchanged: they name the attribute themselves.
  static Error decode(const Json& j, EA& out, const Ctx&) { return EAFromJson(j, out); }
};

template <>
struct Codec<EADefListValue> {
  static bool empty(const EADefListValue& v) { return v.value.empty(); }
  static Json encode(const EADefListValue& v) { return EADefListValueToJson(v); }
  static Error decode(const Json& j, EADefListValue& out, const Ctx&) {
    return EADefListValueFromJson(j, out);
  }
};

template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  using Value = V;
};

enum Omit : bool { kAlways = false, kOmitEmpty = true };

// The descriptor of member M under `key`.
template <auto M>
constexpr Field<typename MemberOf<M>::Class> F(std::string_view key, Omit omit) {
  using C = typename MemberOf<M>::Class;
  using V = typename MemberOf<M>::Value;
  return {key, omit == kOmitEmpty, [](const C& o) { return Codec<V>::empty(o.*M); },
          [](const C& o) { return Codec<V>::encode(o.*M); },
          [](const Json& j, C& o, const Ctx& ctx) { return Codec<V>::decode(j, o.*M, ctx); }};
}

#define AXCLIENT_TABLE(Type, ...)                      \
  template <>                                          \
  const Table<Type>& tableOf<Type>() {                 \
    static const Field<Type> fields[] = {__VA_ARGS__}; \
    static const Table<Type> table{#Type, fields};     \
    return table;                                      \
  }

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

// Sets the request metadata a constructor gives each type.
template <class T>
T withBase(T v, const char* objectType, std::vector<std::string> returnFields) {
  v.objectType = objectType;
  v.returnFields = std::move(returnFields);
  return v;
}

// ---------------------------------------------------------------------------
// Parsing, first try: the plain answers that make up nearly all traffic
// (ASCII strings without escapes, integers of up to 18 digits, true, false,
// null, objects of at most 32 members, nesting up to 64 levels). Anything
// else makes it give up, and the full parser below reads the text again,
// with its exact error texts. For text it accepts it builds the same value
// as the full parser: members in order, a repeated key keeping its first
// place and taking the last value, non-negative integers unsigned.

class PlainParser {
 public:
  explicit PlainParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool parse(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxMembers = 32;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    const char* start = ++p_;
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.assign(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  bool number(Json& out) {
    const bool negative = at('-');
    if (negative) ++p_;
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (at('.') || at('e') || at('E')) return false;
    uint64_t v = 0;
    for (const char* q = start; q < p_; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
    if (negative) {
      out = Json(static_cast<Json::number_integer_t>(-static_cast<int64_t>(v)));
    } else {
      out = Json(static_cast<Json::number_unsigned_t>(v));
    }
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        out = Json(true);
        return literal("true");
      case 'f':
        out = Json(false);
        return literal("false");
      case 'n':
        out = Json();
        return literal("null");
      default:
        return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::object);
    Members& members = membersOf(out);
    skipSpace();
    if (at('}')) {
      ++p_;
      return true;
    }
    while (true) {
      skipSpace();
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (!at(':')) return false;
      ++p_;
      skipSpace();
      Json* slot = nullptr;
      for (auto& m : members) {
        if (m.first == key) {
          slot = &m.second;
          break;
        }
      }
      if (slot == nullptr) {
        if (members.size() >= kMaxMembers) return false;
        reserveMember(members);
        members.emplace_back(std::move(key), Json());
        slot = &members.back().second;
      }
      if (!value(*slot, depth)) return false;
      skipSpace();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    skipSpace();
    if (at(']')) {
      ++p_;
      return true;
    }
    while (true) {
      skipSpace();
      if (!value(items.emplace_back(), depth)) return false;
      skipSpace();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  const char* p_;
  const char* end_;
};

// ---------------------------------------------------------------------------
// Parsing: a SAX handler that builds the value iteratively and refuses
// nesting beyond kMaxJsonDepth before any of it is built.

class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) { stack_.reserve(8); }

  bool null() { return put(Json()) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)) != nullptr; }
  bool string(std::string& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // never produced by text input

  bool start_object(std::size_t) { return open(Json(Json::value_t::object)); }
  bool start_array(std::size_t) { return open(Json(Json::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    Members& members = membersOf(*top.container);
    if (!top.indexed && members.size() >= kIndexFrom) {
      for (size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      top.indexed = true;
    }
    // A repeated key keeps its first place and takes the last value.
    if (top.indexed) {
      auto [it, inserted] = top.index.try_emplace(k, members.size());
      if (!inserted) {
        slot_ = &members[it->second].second;
        return true;
      }
    } else {
      for (auto& m : members) {
        if (m.first == k) {
          slot_ = &m.second;
          return true;
        }
      }
    }
    reserveMember(members);
    members.emplace_back(std::move(k), Json());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Objects this wide get a hash index of their keys.
  static constexpr size_t kIndexFrom = 32;

  struct Frame {
    Json* container = nullptr;
    bool indexed = false;
    std::unordered_map<std::string, size_t> index;
  };

  // Places a value where the parser stands. The containers on the stack are
  // not resized while a child is open, so the pointers stay valid.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().container;
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "json: input nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Json* v = put(std::move(container));
    stack_.emplace_back().container = v;
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  Json* slot_ = nullptr;
  std::vector<Frame> stack_;
  std::string error_;
};

// Parser messages may quote raw input; keep error texts printable ASCII.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

// "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ...".
// The parser quotes what it last read, which can be the whole body: the
// quote is cut to its last kMaxExcerpt bytes.
std::string parseErrorText(const std::string& what) {
  static constexpr size_t kMaxExcerpt = 40;
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string out = "json: ";
  size_t open = std::string_view::npos;
  for (std::string_view marker : {"last read: '", "parsing '"}) {
    size_t at = text.rfind(marker);
    if (at != std::string_view::npos) {
      open = at + marker.size();
      break;
    }
  }
  if (open == std::string_view::npos || text.size() < open + 1 || text.back() != '\'') {
    return out + printable(text);
  }
  std::string_view excerpt = text.substr(open, text.size() - 1 - open);
  out += printable(text.substr(0, open));
  if (excerpt.size() > kMaxExcerpt) {
    out += "...";
    excerpt.remove_prefix(excerpt.size() - kMaxExcerpt);
  }
  return out + printable(excerpt) + "'";
}

// ---------------------------------------------------------------------------
// Extensible attribute values.

Json eaValueToJson(const EAValue& v) {
  if (const auto* raw = std::get_if<RawEAValue>(&v)) return raw->inner;
  Json inner = Json::object();
  std::visit(
      [&inner](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Bool>) {
          appendMember(inner, "value", x.value ? "True" : "False");
        } else if constexpr (!std::is_same_v<X, RawEAValue>) {
          appendMember(inner, "value", x);
        }
      },
      v);
  return inner;
}

// One attribute's inner object to a value. Shapes the model has no type
// for are kept raw so they are written back as they came.
std::pair<EAValue, Error> eaValueFromJson(const std::string& name, const Json& inner) {
  if (inner.is_null()) return {RawEAValue{inner}, Error()};
  if (!inner.is_object()) {
    return {EAValue(), Error("json: cannot unmarshal " + describe(inner) +
                             " into extensible attribute \"" + printable(name) + "\"")};
  }
  auto it = inner.find("value");  // exact: a map look-up, not a field match
  if (it == inner.end()) return {RawEAValue{inner}, Error()};
  const Json* value = &*it;
  if (value->is_number()) {
    bool fits =
        value->is_number_integer() && (!value->is_number_unsigned() ||
                                       value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    if (!fits) {
      return {EAValue(), Error("cannot parse extensible attribute \"" + printable(name) +
                               "\" value " + value->dump() + " as a 64-bit integer")};
    }
    return {EAValue(value->get<int64_t>()), Error()};
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text == "True") return {Bool{true}, Error()};
    if (text == "False") return {Bool{false}, Error()};
    return {EAValue(text), Error()};
  }
  return {RawEAValue{inner}, Error()};
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute types.

Json EAToJson(const EA& ea) {
  Json out = Json::object();
  for (const auto& [name, value] : ea) appendMember(out, name, eaValueToJson(value));
  return out;
}

Error EAFromJson(const Json& j, EA& out) {
  if (j.is_null()) {
    out.clear();
    return Error();
  }
  if (!j.is_object()) {
    return Error("json: cannot unmarshal " + describe(j) + " into extensible attributes");
  }
  EA decoded;
  for (const auto& [name, inner] : j.get_ref<const Json::object_t&>()) {
    auto [value, err] = eaValueFromJson(name, inner);
    if (err) return err;
    decoded.insert_or_assign(name, std::move(value));
  }
  out = std::move(decoded);
  return Error();
}

Error EAFromJsonText(const std::string& text, EA& out) {
  auto [j, err] = ParseJson(text);
  if (err) return err;
  return EAFromJson(j, out);
}

Json EASearchToJson(const EASearch& search) {
  Json out = Json::object();
  for (const auto& [name, value] : search) appendMember(out, "*" + name, value);
  return out;
}

Json EADefListValueToJson(const EADefListValue& v) {
  Json out = Json::object();
  appendMember(out, "value", v.value);
  return out;
}

Error EADefListValueFromJson(const Json& j, EADefListValue& out) {
  if (j.is_null()) {
    out.value.clear();
    return Error();
  }
  if (!j.is_object()) {
    return Error("json: cannot unmarshal " + describe(j) + " into a list value");
  }
  std::string value;
  for (const auto& [key, member] : j.get_ref<const Json::object_t&>()) {
    if (!member.is_null() && !member.is_string()) {
      return Error("json: cannot unmarshal " + describe(member) + " into list value member \"" +
                   printable(key) + "\" of type text");
    }
    if (key == "value" && member.is_string()) value = member.get<std::string>();
  }
  out.value = std::move(value);
  return Error();
}

// ---------------------------------------------------------------------------
// Object types.

#define AXCLIENT_OBJECT_JSON(Type)                          \
  Json Type::ToJson() const { return encodeRecord(*this); } \
  Error Type::DecodeJson(const Json& j) { return decodeRecord(j, *this); }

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

Error MultiRequest::DecodeJson(const Json& j) {
  return Codec<std::vector<RequestBody>>::decode(j, Body, Ctx{"MultiRequest", "body"});
}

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
  return withBase(std::move(v), "networkview", {"extattrs", "name"});
}
Network NewNetwork(Network v) {
  return withBase(std::move(v), "network", {"extattrs", "network", "network_view"});
}
NetworkContainer NewNetworkContainer(NetworkContainer v) {
  return withBase(std::move(v), "networkcontainer", {"extattrs", "network", "network_view"});
}
FixedAddress NewFixedAddress(FixedAddress v) {
  return withBase(std::move(v), "fixedaddress",
                  {"extattrs", "ipv4addr", "mac", "name", "network", "network_view"});
}
HostRecordIpv4Addr NewHostRecordIpv4Addr(HostRecordIpv4Addr v) {
  return withBase(std::move(v), "record:host_ipv4addr", {});
}
HostRecord NewHostRecord(HostRecord v) {
  return withBase(std::move(v), "record:host", {"extattrs", "ipv4addrs", "name", "view", "zone"});
}
RecordA NewRecordA(RecordA v) {
  return withBase(std::move(v), "record:a", {"extattrs", "ipv4addr", "name", "view", "zone"});
}
RecordPTR NewRecordPTR(RecordPTR v) {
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
  return withBase(std::move(v), "upgradestatus", {"subelements_status", "type"});
}
Member NewMember(Member v) {
  return withBase(std::move(v), "member", {"host_name", "node_info", "time_zone"});
}
CapacityReport NewCapcityReport(CapacityReport v) {
  return withBase(std::move(v), "capacityreport",
                  {"name", "hardware_type", "max_capacity", "object_counts", "percent_used", "role",
                   "total_objects"});
}
Grid NewGrid(Grid v) { return withBase(std::move(v), "grid", {"name", "ntp_setting"}); }

// ---------------------------------------------------------------------------
// Parsing.

std::pair<Json, Error> ParseJson(const std::string& text) {
  if (Json plain; PlainParser(text).parse(plain)) return {std::move(plain), Error()};
  Json root;
  try {
    DomBuilder builder(root);
    bool ok = Json::sax_parse(text, &builder);
    if (!ok) {
      std::string msg = builder.error();
      if (msg.rfind("json: ", 0) != 0) msg = parseErrorText(msg);
      if (msg == "json: ") msg = "json: cannot parse the answer";
      return {Json(), Error(msg)};
    }
  } catch (const std::exception& ex) {
    return {Json(), Error(parseErrorText(ex.what()))};
  }
  return {std::move(root), Error()};
}

}  // namespace axclient
