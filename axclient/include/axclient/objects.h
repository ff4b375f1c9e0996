// The appliance's objects and their JSON forms (the tables that give each
// type its fields are in objects.cc, the codec they drive in field_codec.h,
// answer parsing in json.h).
//
// Every object type embeds AXBase (object type name, return fields, EA search
// map), which never appears in JSON. Encoding writes each type's members in
// declaration order, leaving out the members marked "omitted when empty".
// Decoding matches a key exactly first, then ignoring letter case; unknown
// keys are ignored and fields the answer does not mention keep their values.
//
// Objects are plain values owned by whoever built them; none is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "axclient/error.h"
#include "axclient/json.h"

namespace axclient {

// A boolean that travels as the JSON text "True" or "False".
struct Bool {
  bool value = false;
  bool operator==(const Bool&) const = default;
};

// An extensible-attribute value the model has no type for (a JSON true or
// false, a list, an object, an inner object without "value" or with a null
// one). The inner object is kept as received and written back unchanged.
struct RawEAValue {
  Json inner;  // the whole inner object, e.g. {"value":[1,2]}
  bool operator==(const RawEAValue&) const = default;
};

using EAValue = std::variant<std::string, int64_t, Bool, RawEAValue>;

// Extensible attributes: written as {"name":{"value":...}}, names in
// ascending byte order.
using EA = std::map<std::string, EAValue>;

// Attribute conditions of a search: written as {"*name": value}.
using EASearch = std::map<std::string, std::string>;

// One allowed value of a list-type attribute definition: {"value": text}.
struct EADefListValue {
  std::string value;
  bool operator==(const EADefListValue&) const = default;
};

// JSON forms of the attribute types. Decoding returns an error and leaves
// the target unchanged when the input does not have the expected shape.
Json EAToJson(const EA& ea);
absl::Status EAFromJson(const Json& j, EA& out);
// Parses the text first: numbers are read by their literal text.
absl::Status EAFromJsonText(const std::string& text, EA& out);
Json EASearchToJson(const EASearch& search);
Json EADefListValueToJson(const EADefListValue& v);
absl::Status EADefListValueFromJson(const Json& j, EADefListValue& out);

// A value that an answer can be decoded into (one object or a list).
class Decodable {
 public:
  virtual ~Decodable() = default;
  virtual absl::Status DecodeJson(const Json& j) = 0;
};

// What the request builder needs of every object.
class AXObject : public Decodable {
 public:
  virtual const EASearch* EaSearch() const = 0;  // null or empty: no conditions
  virtual const std::string& ObjectType() const = 0;
  virtual const std::vector<std::string>& ReturnFields() const = 0;
  // The object's own JSON form (never the AXBase fields). May throw
  // Json exceptions only when dumped (invalid UTF-8).
  virtual Json ToJson() const = 0;
};

// The request metadata embedded first in every object type.
class AXBase : public AXObject {
 public:
  std::string objectType;
  std::vector<std::string> returnFields;
  std::shared_ptr<const EASearch> eaSearch;  // set only by searches

  const EASearch* EaSearch() const override { return eaSearch.get(); }
  const std::string& ObjectType() const override { return objectType; }
  const std::vector<std::string>& ReturnFields() const override { return returnFields; }
};

// A list of objects, the destination of a search.
template <class T>
class ObjectList final : public Decodable {
 public:
  std::vector<T> items;
  absl::Status DecodeJson(const Json& j) override;
};

#define AXCLIENT_OBJECT_METHODS \
  Json ToJson() const override; \
  absl::Status DecodeJson(const Json& j) override;

struct NetworkView : AXBase {
  std::string Ref;
  std::string Name;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct Network : AXBase {
  std::string Ref;
  std::string NetviewName;
  std::string Cidr;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct NetworkContainer : AXBase {
  std::string Ref;
  std::string NetviewName;
  std::string Cidr;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct FixedAddress : AXBase {
  std::string Ref;
  std::string NetviewName;
  std::string Cidr;
  std::string IPAddress;
  std::string Mac;
  std::string Name;
  std::string MatchClient;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct HostRecordIpv4Addr : AXBase {
  std::string Ipv4Addr;
  std::string Ref;
  std::string Mac;
  std::string View;
  std::string Cidr;
  AXCLIENT_OBJECT_METHODS
};

struct HostRecord : AXBase {
  std::string Ref;
  std::string Ipv4Addr;
  std::vector<HostRecordIpv4Addr> Ipv4Addrs;
  std::string Name;
  std::string View;
  std::string Zone;
  std::optional<bool> EnableDns;
  std::string NetworkView;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct RecordA : AXBase {
  std::string Ref;
  std::string Ipv4Addr;
  std::string Name;
  std::string View;
  std::string Zone;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct RecordPTR : AXBase {
  std::string Ref;
  std::string Ipv4Addr;
  std::string Name;
  std::string PtrdName;
  std::string View;
  std::string Zone;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct RecordCNAME : AXBase {
  std::string Ref;
  std::string Canonical;
  std::string Name;
  std::string View;
  std::string Zone;
  EA Ea;
  AXCLIENT_OBJECT_METHODS
};

struct EADefinition : AXBase {
  std::string Ref;
  std::string Comment;
  std::string Flags;
  std::vector<EADefListValue> ListValues;
  std::string Name;
  std::string Type;
  std::vector<std::string> AllowedObjectTypes;
  AXCLIENT_OBJECT_METHODS
};

struct UserProfile : AXBase {
  std::string Ref;
  std::string Name;
  AXCLIENT_OBJECT_METHODS
};

struct SubElementsStatus {
  std::string Ref;
  std::string CurrentVersion;
  std::string ElementStatus;
  std::string Ipv4Address;
  std::string Ipv6Address;
  std::string StatusValue;
  int64_t StepsTotal = 0;
  int64_t StepsCompleted = 0;
  std::string NodeType;
  std::string Member;
};

struct UpgradeStatus : AXBase {
  std::string Ref;
  std::string Type;
  std::vector<SubElementsStatus> SubElementStatus;
  std::string UpgradeGroup;
  AXCLIENT_OBJECT_METHODS
};

struct PhysicalPortSetting {
  bool AutoPortSettingEnabled = false;
  std::string Duplex;
  std::string Speed;
};

struct LanHaPortSetting {
  std::string HAIpAddress;
  PhysicalPortSetting HaPortSetting;
  PhysicalPortSetting LanPortSetting;
  std::string MgmtIpv6addr;
  std::string MgmtLan;
};

struct NetworkSetting {
  std::string Address;
  uint64_t Dscp = 0;
  std::string Gateway;
  bool Primary = false;
  std::string SubnetMask;
  bool UseDscp = false;
  uint64_t VlanId = 0;
};

struct Ipv6Setting {
  bool AutoRouterConfigEnabled = false;
  uint64_t CidrPrefix = 0;
  uint64_t Dscp = 0;
  bool Enabled = false;
  std::string Gateway;
  std::string Primary;
  std::string VirtualIp;
  uint64_t VlanId = 0;
  bool UseDscp = false;
};

struct ServiceStatus {
  std::string Desciption;
  std::string Service;
  std::string Status;
};

struct NodeInfo {
  std::string HaStatus;
  std::string HwId;
  std::string HwModel;
  std::string HwPlatform;
  std::string HwType;
  PhysicalPortSetting Lan2PhysicalSetting;
  axclient::LanHaPortSetting LanHaPortSetting;
  NetworkSetting MgmtNetworkSetting;
  PhysicalPortSetting MgmtPhysicalSetting;
  bool PaidQosa = false;
  std::string PhysicalOid;
  std::vector<axclient::ServiceStatus> ServiceStatus;
  Ipv6Setting V6MgmtNetworkSetting;
};

struct Member : AXBase {
  std::string Ref;
  std::string HostName;
  std::string ConfigAddrType;
  std::string PLATFORM;
  std::string ServiceTypeConfiguration;
  std::vector<NodeInfo> Nodeinfo;
  std::string TimeZone;
  AXCLIENT_OBJECT_METHODS
};

struct CapacityReport : AXBase {
  std::string Ref;
  std::string Name;
  std::string HardwareType;
  int64_t MaxCapacity = 0;
  std::vector<Json> ObjectCount;  // generic objects
  int64_t PercentUsed = 0;
  std::string Role;
  int64_t TotalObjects = 0;
  AXCLIENT_OBJECT_METHODS
};

struct NTPserver {
  std::string Address;
  bool Burst = false;
  bool EnableAuthentication = false;
  bool IBurst = false;
  uint64_t NTPKeyNumber = 0;
  bool Preffered = false;
};

struct NTPSetting {
  bool EnableNTP = false;
  Json NTPAcl = Json::object();  // generic object; empty: omitted
  std::vector<std::string> NTPKeys;
  bool NTPKod = false;
  std::vector<NTPserver> NTPServers;
};

struct Grid : AXBase {
  std::string Ref;
  std::string Name;
  std::optional<axclient::NTPSetting> NTPSetting;
  AXCLIENT_OBJECT_METHODS
};

struct RequestBody {
  Json Data = Json::object();  // generic object; empty: omitted
  std::map<std::string, std::string> Args;
  std::string Method;
  std::string Object;
  bool EnableSubstitution = false;
  std::map<std::string, std::string> AssignState;
  bool Discard = false;
};

// A batch: its JSON form is the bare array of its entries.
struct MultiRequest : AXBase {
  std::vector<RequestBody> Body;
  AXCLIENT_OBJECT_METHODS
};

#undef AXCLIENT_OBJECT_METHODS

// JSON forms of the nested records (used inside the objects above).
Json ToJson(const SubElementsStatus& v);
Json ToJson(const PhysicalPortSetting& v);
Json ToJson(const LanHaPortSetting& v);
Json ToJson(const NetworkSetting& v);
Json ToJson(const Ipv6Setting& v);
Json ToJson(const ServiceStatus& v);
Json ToJson(const NodeInfo& v);
Json ToJson(const NTPserver& v);
Json ToJson(const NTPSetting& v);
Json ToJson(const RequestBody& v);

// Constructors: a copy of the value with the object type and return fields set.
NetworkView NewNetworkView(NetworkView v);
Network NewNetwork(Network v);
NetworkContainer NewNetworkContainer(NetworkContainer v);
FixedAddress NewFixedAddress(FixedAddress v);
HostRecordIpv4Addr NewHostRecordIpv4Addr(HostRecordIpv4Addr v);
HostRecord NewHostRecord(HostRecord v);
RecordA NewRecordA(RecordA v);
RecordPTR NewRecordPTR(RecordPTR v);
RecordCNAME NewRecordCNAME(RecordCNAME v);
EADefinition NewEADefinition(EADefinition v);
UserProfile NewUserProfile(UserProfile v);
UpgradeStatus NewUpgradeStatus(UpgradeStatus v);
Member NewMember(Member v);
CapacityReport NewCapcityReport(CapacityReport v);
Grid NewGrid(Grid v);

template <class T>
absl::Status ObjectList<T>::DecodeJson(const Json& j) {
  if (j.is_null()) {
    items.clear();
    return absl::OkStatus();
  }
  if (!j.is_array())
    return absl::InternalError("json: cannot unmarshal " + std::string(j.type_name()) +
                               " into a list of objects");
  std::vector<T> decoded(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (absl::Status err = decoded[i].DecodeJson(j[i]); !err.ok()) return err;
  }
  items = std::move(decoded);
  return absl::OkStatus();
}

}  // namespace axclient
