/*
 * Turns tasks such as allocating an address, creating a DNS record or listing a view's networks
 * into create, read, update, delete and batch calls on an AXConnector. A typical method fills a
 * plain object, passes it through the matching New function and gives it to a shared helper:
 * createWithRef, readByRef, findFirst, findAll or listAll. References tie the calls together: a
 * create returns one, later reads, updates and deletes take it, and some results are parsed out of
 * its text. The member functions are const, so connector, cmpType and tenantID stay as
 * NewObjectManager set them.
 */
#include "axclient/object_manager.h"

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <re2/re2.h>

namespace axclient {

namespace {

constexpr const char* kNetworkRefPattern = R"(network/\w+:(\d+\.\d+\.\d+\.\d+/\d+)/(.+))";
constexpr const char* kFixedAddressRefPattern = R"(fixedaddress/\w+:(\d+\.\d+\.\d+\.\d+)/.+)";

// References are byte strings and parsed whole: Latin-1 keeps "." matching
// every byte, and with dot_nl a line end too, so a view name holding stray
// bytes or a newline is captured whole instead of cut at the line end.
RE2::Options refPatternOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_dot_nl(true);
  // RE2 would otherwise write its own lines to the log when it meets an error.
  opts.set_log_errors(false);
  return opts;
}

std::string nextAvailableIP(const std::string& cidr, const std::string& netview) {
  return "func:nextavailableip:" + cidr + "," + netview;
}

std::string nextAvailableNetwork(const std::string& cidr, const std::string& netview,
                                 uint64_t prefixLen) {
  return "func:nextavailablenetwork:" + cidr + "," + netview + "," + std::to_string(prefixLen);
}

// The text a search condition carries for an attribute value.
std::string eaValueText(const EAValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<Bool>(&v)) return b->value ? "True" : "False";
  // With text, integer and Bool ruled out, the value must be a RawEAValue; std::get throws for a
  // different alternative, so a new one in EAValue needs its own branch above.
  const Json& inner = std::get<RawEAValue>(v).inner;
  // A raw value may be an object that wraps the real one under "value": {"value": 5} yields "5"
  // and {"value": "x"} yields x without quotes. contains() is false for anything but an object, so
  // a bare value is used as it is.
  const Json& shown = inner.contains("value") ? inner["value"] : inner;
  if (shown.is_string()) return shown.get<std::string>();
  // The replace handler matters: by default dump() throws on text that is not valid UTF-8, while
  // here the bad bytes become replacement characters.
  return shown.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::shared_ptr<const EASearch> toEASearch(const EA& ea) {
  auto search = std::make_shared<EASearch>();
  for (const auto& [name, value] : ea) (*search)[name] = eaValueText(value);
  return search;
}

// Runs a search and keeps the first match; nothing found is no error.
template <class T>
absl::StatusOr<std::optional<T>> findFirst(const AXConnector* c, const T& query) {
  // The empty reference makes this a search by the fields of `query` instead of a read of one
  // object. "First" is simply the order of the answer; nothing is sorted here. Callers can tell an
  // empty optional (no match) from an error status (the search itself failed).
  ObjectList<T> found;
  if (absl::Status err = c->GetObject(query, "", found); !err.ok()) return err;
  if (found.items.empty()) return std::optional<T>();
  return std::optional<T>(std::move(found.items.front()));
}

// Runs a search and keeps the whole answer list.
template <class T>
absl::StatusOr<std::vector<T>> findAll(const AXConnector* c, const T& query) {
  ObjectList<T> found;
  if (absl::Status err = c->GetObject(query, "", found); !err.ok()) return err;
  // The explicit move is needed: `items` is a member of a local, which a return statement would
  // otherwise copy.
  return std::move(found.items);
}

// A search for every object like `query`, with the tenant condition when one is given.
template <class T>
absl::StatusOr<std::vector<T>> listAll(const AXConnector* c, T query, const std::string& tenant) {
  // `query` was taken by value, so the condition goes into this call's own copy. It replaces any
  // eaSearch already set, and an empty tenant adds no condition. The attribute name must stay the
  // same as the one getBasicEA writes, or objects created here would not be found by tenant.
  if (!tenant.empty()) query.eaSearch = std::make_shared<EASearch>(EASearch{{"Tenant ID", tenant}});
  return findAll(c, query);
}

// The DNS records of a zone in a DNS view.
template <class T>
absl::StatusOr<std::vector<T>> listZone(const AXConnector* c, T query, const std::string& zone,
                                        const std::string& dnsview, const std::string& tenant) {
  query.Zone = zone;
  query.View = dnsview;
  return listAll(c, std::move(query), tenant);
}

// An IPv4 address in host order, from dotted text.
std::optional<uint32_t> parseIPv4(const std::string& text) {
  // inet_pton returns 1 only for a full four-part address, so a short form such as "10.1" gives
  // nullopt. Host order lets the result be combined with the shifted masks of parseIPv4Cidr.
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The address and mask of "a.b.c.d/n".
std::optional<std::pair<uint32_t, uint32_t>> parseIPv4Cidr(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto addr = parseIPv4(cidr.substr(0, slash));
  const std::string bits = cidr.substr(slash + 1);
  // Allowing only one or two digits rules out signs and spaces and keeps std::stoi below from
  // throwing on empty, non-numeric or huge input.
  if (!addr || bits.empty() || bits.size() > 2 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int n = std::stoi(bits);
  if (n > 32) return std::nullopt;
  // A /0 needs its own case, because shifting a 32-bit value by 32 is undefined. For /24 the shift
  // is by 8 and the mask is 0xFFFFFF00.
  uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return std::make_pair(*addr & mask, mask);
}

// Reads one object by reference into a blank object of its kind.
template <class T>
absl::StatusOr<T> readByRef(const AXConnector* c, T obj, const std::string& ref) {
  // `obj` is both the request and the target of the decoding. Callers must pass a blank object,
  // since a field the answer leaves out keeps whatever value it had before.
  if (absl::Status err = c->GetObject(obj, ref, obj); !err.ok()) return err;
  // An answer that names no object (empty, or without "_ref") proves nothing:
  // taken as the read's result it would empty the caller's id and make the
  // host forget an object that may well exist.
  if (obj.Ref.empty()) {
    return absl::InternalError("the answer to the read of " + ref + " names no object");
  }
  return obj;
}

// Creates the object and stores the returned reference.
template <class T>
absl::StatusOr<T> createWithRef(const AXConnector* c, T obj) {
  // The result is the object as sent plus its new reference; nothing is read back. Values the
  // appliance chose itself therefore do not appear in it, which is why AllocateIP takes the
  // address from the reference afterwards.
  absl::StatusOr<std::string> ref = c->CreateObject(obj);
  if (!ref.ok()) return ref.status();
  obj.Ref = *std::move(ref);
  return obj;
}

}  // namespace

// Only the pointer to the connector is kept, so the connector must outlive the manager and every
// copy of it.
ObjectManager NewObjectManager(const AXConnector* connector, std::string cmpType,
                               std::string tenantID) {
  ObjectManager m;
  m.connector = connector;
  m.cmpType = std::move(cmpType);
  m.tenantID = std::move(tenantID);
  return m;
}

// The attributes that mark an object as created through this manager. cmpType and tenantID are
// written even when they are empty.
EA ObjectManager::getBasicEA(Bool cloudAPIOwned) const {
  EA ea;
  ea["Cloud API Owned"] = cloudAPIOwned;
  ea["CMP Type"] = cmpType;
  ea["Tenant ID"] = tenantID;
  return ea;
}

// The caller's attributes are applied last, so on a shared name such as "Tenant ID" the caller's
// value wins over the basic one.
EA ObjectManager::extendEA(const EA& ea) const {
  EA out = getBasicEA(Bool{true});
  for (const auto& [name, value] : ea) out[name] = value;
  return out;
}

// Works on the text alone, without a call to the appliance. The result carries just the reference,
// Cidr and NetviewName; its other fields keep their defaults. The pattern is compiled once, on
// first use, and shared by later calls.
std::optional<Network> BuildNetworkFromRef(const std::string& ref) {
  static const RE2 pattern(kNetworkRefPattern, refPatternOptions());
  std::string cidr, netview;
  if (!RE2::PartialMatch(ref, pattern, &cidr, &netview)) return std::nullopt;
  Network n;
  n.Ref = ref;
  n.Cidr = std::move(cidr);
  n.NetviewName = std::move(netview);
  return n;
}

// A reference of another shape gives empty text and no error, so a caller that needs an address
// has to check for that.
std::string GetIPAddressFromRef(const std::string& ref) {
  static const RE2 pattern(kFixedAddressRefPattern, refPatternOptions());
  std::string ip;
  if (!RE2::PartialMatch(ref, pattern, &ip)) return "";
  return ip;
}

// The comparison is exact, so "mac_address" is refused, as is empty text. UpdateFixedAddress skips
// this check when no value was given.
bool validateMatchClient(const std::string& value) {
  static const char* const kValues[] = {"MAC_ADDRESS", "CLIENT_ID", "RESERVED", "CIRCUIT_ID",
                                        "REMOTE_ID"};
  for (const char* v : kValues)
    if (value == v) return true;
  return false;
}

// ---- Network views, networks, containers, attribute definitions ----

absl::StatusOr<NetworkView> ObjectManager::CreateNetworkView(const std::string& name) const {
  NetworkView v;
  v.Name = name;
  // Views are marked as not owned by the cloud API, unlike the networks, containers and addresses
  // created below.
  v.Ea = getBasicEA(Bool{false});
  return createWithRef(connector, NewNetworkView(std::move(v)));
}

absl::StatusOr<std::optional<NetworkView>> ObjectManager::GetNetworkView(
    const std::string& name) const {
  NetworkView v;
  v.Name = name;
  return findFirst(connector, NewNetworkView(std::move(v)));
}

// Returns the reference of the view with this name, creating the view only if the search succeeds
// and finds none. A failed search ends the call, because it does not show that the view is
// missing.
absl::StatusOr<std::string> ObjectManager::makeNetworkView(const std::string& name) const {
  absl::StatusOr<std::optional<NetworkView>> found = GetNetworkView(name);
  if (!found.ok()) return found.status();
  if (*found) return (*found)->Ref;
  absl::StatusOr<NetworkView> created = CreateNetworkView(name);
  if (!created.ok()) return created.status();
  return created->Ref;
}

absl::StatusOr<std::pair<std::string, std::string>> ObjectManager::CreateDefaultNetviews(
    const std::string& globalName, const std::string& localName) const {
  // The global view comes first, both in the calls and in the pair returned. If the local one then
  // fails, a global view just created is left in place, and a repeated call can find it by name.
  absl::StatusOr<std::string> globalRef = makeNetworkView(globalName);
  if (!globalRef.ok()) return globalRef.status();
  absl::StatusOr<std::string> localRef = makeNetworkView(localName);
  if (!localRef.ok()) return localRef.status();
  return std::make_pair(*std::move(globalRef), *std::move(localRef));
}

absl::Status ObjectManager::UpdateNetworkViewEA(const std::string& ref, const EA& addEA,
                                                const EA& removeEA) const {
  // A read, edit and write back of the view's attributes. The request asks for "extattrs" alone,
  // and the answer goes into a separate blank view, so that the update starts from what the
  // appliance holds.
  NetworkView bare;
  bare.returnFields = {"extattrs"};
  NetworkView view;
  if (absl::Status err = connector->GetObject(bare, ref, view); !err.ok()) return err;
  // A view read back without "extattrs" leaves view.Ea empty: start from that.
  for (const auto& [name, value] : addEA) view.Ea[name] = value;
  // Removal comes after adding, so a name in both sets ends up removed. Only the names in
  // `removeEA` count; their values are ignored, and a name the view does not have is no error.
  for (const auto& entry : removeEA) view.Ea.erase(entry.first);
  // The merged set is sent, not just the changes. The reference the update returns is dropped, so
  // the caller learns only whether it succeeded.
  return connector->UpdateObject(view, ref).status();
}

absl::StatusOr<std::optional<Network>> ObjectManager::CreateNetwork(const std::string& netview,
                                                                    const std::string& cidr,
                                                                    const std::string& name) const {
  Network n;
  n.NetviewName = netview;
  n.Cidr = cidr;
  n.Ea = getBasicEA(Bool{true});
  // Without a name the attribute is left out altogether instead of being stored as empty text.
  if (!name.empty()) n.Ea["Network Name"] = name;
  absl::StatusOr<Network> created = createWithRef(connector, NewNetwork(std::move(n)));
  if (!created.ok()) return created.status();
  // On success the optional is always filled; AllocateNetwork, with the same return type, can also
  // succeed with an empty one.
  return std::optional<Network>(*std::move(created));
}

absl::StatusOr<NetworkContainer> ObjectManager::CreateNetworkContainer(
    const std::string& netview, const std::string& cidr) const {
  NetworkContainer c;
  c.NetviewName = netview;
  c.Cidr = cidr;
  c.Ea = getBasicEA(Bool{true});
  return createWithRef(connector, NewNetworkContainer(std::move(c)));
}

absl::StatusOr<std::optional<Network>> ObjectManager::GetNetwork(const std::string& netview,
                                                                 const std::string& cidr,
                                                                 const EA& ea) const {
  Network n = NewNetwork(Network{});
  n.NetviewName = netview;
  // An empty `cidr` or `ea` adds no condition. With both empty, the search is by view alone and
  // the result is the first network in the answer.
  if (!cidr.empty()) n.Cidr = cidr;
  if (!ea.empty()) n.eaSearch = toEASearch(ea);
  return findFirst(connector, n);
}

absl::StatusOr<Network> ObjectManager::GetNetworkwithref(const std::string& ref) const {
  return readByRef(connector, NewNetwork(Network{}), ref);
}

absl::StatusOr<std::optional<NetworkContainer>> ObjectManager::GetNetworkContainer(
    const std::string& netview, const std::string& cidr) const {
  NetworkContainer c;
  c.NetviewName = netview;
  c.Cidr = cidr;
  return findFirst(connector, NewNetworkContainer(std::move(c)));
}

absl::StatusOr<std::optional<Network>> ObjectManager::AllocateNetwork(
    const std::string& netview, const std::string& cidr, uint64_t prefixLen,
    const std::string& name) const {
  Network n;
  n.NetviewName = netview;
  n.Cidr = nextAvailableNetwork(cidr, netview, prefixLen);
  n.Ea = getBasicEA(Bool{true});
  if (!name.empty()) n.Ea["Network Name"] = name;
  absl::StatusOr<std::string> ref = connector->CreateObject(NewNetwork(std::move(n)));
  if (!ref.ok()) return ref.status();
  // An empty reference is reported as no network rather than as an error. The same holds for a
  // reference that BuildNetworkFromRef cannot parse.
  if (ref->empty()) return std::optional<Network>();
  return BuildNetworkFromRef(*ref);
}

absl::StatusOr<std::string> ObjectManager::DeleteNetwork(const std::string& ref,
                                                         const std::string& netview) const {
  std::optional<Network> parsed = BuildNetworkFromRef(ref);
  // The view name inside the reference must equal `netview` exactly before anything is deleted.
  // Otherwise no request is sent and the result is empty text with an OK status, so callers must
  // look at the text to know whether a delete took place.
  if (!parsed || parsed->NetviewName != netview) return std::string();
  return connector->DeleteObject(ref);
}

absl::StatusOr<std::optional<EADefinition>> ObjectManager::GetEADefinition(
    const std::string& name) const {
  EADefinition d;
  d.Name = name;
  return findFirst(connector, NewEADefinition(std::move(d)));
}

absl::StatusOr<EADefinition> ObjectManager::CreateEADefinition(const EADefinition& def) const {
  return createWithRef(connector, NewEADefinition(def));
}

// ---- Fixed addresses and host records ----

namespace {

// The basic attributes plus the machine's id and name, or none when both are
// empty (the update then carries no "extattrs").
std::optional<EA> vmAttributes(const ObjectManager& m, const std::string& vmID,
                               const std::string& vmName) {
  if (vmID.empty() && vmName.empty()) return std::nullopt;
  EA ea = m.getBasicEA(Bool{true});
  if (!vmID.empty()) ea["VM ID"] = vmID;
  if (!vmName.empty()) ea["VM Name"] = vmName;
  return ea;
}

}  // namespace

absl::StatusOr<FixedAddress> ObjectManager::AllocateIP(
    const std::string& netview, const std::string& cidr, const std::string& ipAddr,
    const std::string& macAddress, const std::string& name, const EA& ea) const {
  FixedAddress fa;
  fa.NetviewName = netview;
  fa.Cidr = cidr;
  // A new fixed address gets kZeroMac when the caller has no MAC address, whereas GetFixedAddress
  // and UpdateFixedAddress leave the field untouched in that case.
  fa.Mac = macAddress.empty() ? kZeroMac : macAddress;
  fa.Name = name;
  fa.Ea = extendEA(ea);
  fa.IPAddress = ipAddr.empty() ? nextAvailableIP(cidr, netview) : ipAddr;
  absl::StatusOr<FixedAddress> created = createWithRef(connector, NewFixedAddress(std::move(fa)));
  // This must come before the lines below, since `created` holds no object to read when the create
  // failed.
  if (!created.ok()) return created;
  // The reference shows the address the appliance actually allocated.
  created->IPAddress = GetIPAddressFromRef(created->Ref);
  // IPAddress is empty here if the reference did not have the form that GetIPAddressFromRef
  // expects.
  return created;
}

absl::StatusOr<std::optional<FixedAddress>> ObjectManager::GetFixedAddress(
    const std::string& netview, const std::string& cidr, const std::string& ipAddr,
    const std::string& macAddr) const {
  FixedAddress fa;
  fa.NetviewName = netview;
  fa.Cidr = cidr;
  fa.IPAddress = ipAddr;
  // The MAC address narrows the search only when one is given; view, range and address are set in
  // every case.
  if (!macAddr.empty()) fa.Mac = macAddr;
  return findFirst(connector, NewFixedAddress(std::move(fa)));
}

absl::StatusOr<FixedAddress> ObjectManager::GetFixedAddressByRef(const std::string& ref) const {
  return readByRef(connector, NewFixedAddress(FixedAddress{}), ref);
}

absl::StatusOr<std::string> ObjectManager::DeleteFixedAddress(const std::string& ref) const {
  return connector->DeleteObject(ref);
}

absl::StatusOr<std::optional<FixedAddress>> ObjectManager::UpdateFixedAddress(
    const std::string& ref, const std::string& matchClient, const std::string& macAddr,
    const std::string& vmID, const std::string& vmName) const {
  FixedAddress fa;
  fa.Ref = ref;
  if (!macAddr.empty()) fa.Mac = macAddr;
  if (auto ea = vmAttributes(*this, vmID, vmName)) fa.Ea = std::move(*ea);
  if (!matchClient.empty()) {
    // The check runs before the connector is used, so a bad value changes nothing on the
    // appliance.
    if (!validateMatchClient(matchClient))
      return absl::InvalidArgumentError("wrong value for match_client passed " + matchClient +
                                        " \n ");
    fa.MatchClient = matchClient;
  }
  FixedAddress obj = NewFixedAddress(std::move(fa));
  absl::StatusOr<std::string> newRef = connector->UpdateObject(obj, ref);
  if (!newRef.ok()) return newRef.status();
  // The reference is taken from the answer, not from the argument, and callers should go on with
  // the returned one. The other fields show what this update sent, not the full stored object.
  obj.Ref = *std::move(newRef);
  return std::optional<FixedAddress>(std::move(obj));
}

absl::StatusOr<std::string> ObjectManager::ReleaseIP(const std::string& netview,
                                                     const std::string& cidr,
                                                     const std::string& ipAddr,
                                                     const std::string& macAddr) const {
  // A failed search counts as nothing to release.
  absl::StatusOr<std::optional<FixedAddress>> found =
      GetFixedAddress(netview, cidr, ipAddr, macAddr);
  // The order of the tests matters: `*found` may only be read once the status is known to be OK.
  // Empty text tells the caller that nothing was deleted.
  if (!found.ok() || !*found) return std::string();
  return connector->DeleteObject((*found)->Ref);
}

CreatedHostRecord ObjectManager::CreateHostRecord(
    bool enableDns, const std::string& recordName, const std::string& netview,
    const std::string& dnsView, const std::string& cidr, const std::string& ipAddr,
    const std::string& macAddress, const EA& ea) const {
  HostRecordIpv4Addr entry;
  entry.Mac = macAddress;
  // `cidr` is needed only when `ipAddr` is empty, to form the next-available request; with a given
  // address it is not used.
  entry.Ipv4Addr = ipAddr.empty() ? nextAvailableIP(cidr, netview) : ipAddr;
  HostRecord h;
  h.Name = recordName;
  h.NetworkView = netview;
  h.View = dnsView;
  h.EnableDns = enableDns;
  h.Ipv4Addrs = {NewHostRecordIpv4Addr(std::move(entry))};
  h.Ea = extendEA(ea);
  HostRecord record = NewHostRecord(std::move(h));
  absl::StatusOr<std::string> ref = connector->CreateObject(record);
  // The status travels beside a record instead of replacing it. On this path the record is the one
  // that was sent, with no reference from the appliance; after a failed read below, it still
  // carries the reference of the host record that was created.
  if (!ref.ok()) return {std::move(record), ref.status()};
  record.Ref = *std::move(ref);
  // The record sent is the read's request object, but the answer alone fills
  // the result: decoded into the record sent, a field the answer leaves out
  // would keep the request's value, such as the next-available text in place
  // of the address allocated. The record exists whatever the read says, so
  // its reference stays.
  HostRecord read = NewHostRecord(HostRecord{});
  absl::Status readErr = connector->GetObject(record, record.Ref, read);
  if (read.Ref.empty()) read.Ref = record.Ref;
  return {std::move(read), readErr};
}

absl::StatusOr<HostRecord> ObjectManager::GetHostRecordByRef(const std::string& ref) const {
  return readByRef(connector, NewHostRecord(HostRecord{}), ref);
}

absl::StatusOr<std::optional<HostRecord>> ObjectManager::GetHostRecord(
    const std::string& recordName, const std::string& netview, const std::string& cidr,
    const std::string& ipAddr) const {
  // Only the name enters the search.
  (void)netview;
  (void)cidr;
  (void)ipAddr;
  HostRecord h;
  // With an empty name no name condition is set, and the result is the first host record the
  // search returns.
  if (!recordName.empty()) h.Name = recordName;
  return findFirst(connector, NewHostRecord(std::move(h)));
}

absl::StatusOr<std::string> ObjectManager::GetIpAddressFromHostRecord(
    const HostRecord& host) const {
  HostRecord copy = host;
  // Decoded into a blank record: an answer without "ipv4addrs" must not
  // yield the address that `host` held before.
  HostRecord read = NewHostRecord(HostRecord{});
  if (absl::Status err = connector->GetObject(copy, copy.Ref, read); !err.ok()) return err;
  // This guards the front() below, which is undefined on an empty list. For a host with several
  // addresses only the first is returned.
  if (read.Ipv4Addrs.empty()) {
    return absl::InternalError("host record " + copy.Ref + " has no address");
  }
  return read.Ipv4Addrs.front().Ipv4Addr;
}

absl::StatusOr<std::string> ObjectManager::UpdateHostRecord(const std::string& ref,
                                                            const std::string& ipAddr,
                                                            const std::string& macAddress,
                                                            const std::string& vmID,
                                                            const std::string& vmName) const {
  // The update carries a single address entry and, if a machine id or name is given, the
  // attributes. Both values of the entry are set as passed: empty text is not turned into a
  // next-available request as it is in CreateHostRecord.
  HostRecordIpv4Addr entry;
  entry.Ipv4Addr = ipAddr;
  entry.Mac = macAddress;
  HostRecord h;
  h.Ipv4Addrs = {NewHostRecordIpv4Addr(std::move(entry))};
  if (auto ea = vmAttributes(*this, vmID, vmName)) h.Ea = std::move(*ea);
  return connector->UpdateObject(NewHostRecord(std::move(h)), ref);
}

absl::StatusOr<std::string> ObjectManager::DeleteHostRecord(const std::string& ref) const {
  return connector->DeleteObject(ref);
}

// ---- DNS records ----

absl::StatusOr<RecordA> ObjectManager::CreateARecord(
    const std::string& netview, const std::string& dnsview, const std::string& recordname,
    const std::string& cidr, const std::string& ipAddr, const EA& ea) const {
  RecordA r;
  r.View = dnsview;
  r.Name = recordname;
  r.Ea = extendEA(ea);
  // `netview` and `cidr` matter only if no address is given; a record with a fixed address ignores
  // them. CreatePTRRecord follows the same rule.
  r.Ipv4Addr = ipAddr.empty() ? nextAvailableIP(cidr, netview) : ipAddr;
  return createWithRef(connector, NewRecordA(std::move(r)));
}

absl::StatusOr<RecordA> ObjectManager::GetARecordByRef(const std::string& ref) const {
  return readByRef(connector, NewRecordA(RecordA{}), ref);
}

absl::StatusOr<std::string> ObjectManager::DeleteARecord(const std::string& ref) const {
  return connector->DeleteObject(ref);
}

absl::StatusOr<RecordPTR> ObjectManager::CreatePTRRecord(
    const std::string& netview, const std::string& dnsview, const std::string& recordname,
    const std::string& cidr, const std::string& ipAddr, const EA& ea) const {
  RecordPTR r;
  r.View = dnsview;
  // For a PTR record the name passed in is the one the address points to, so it goes into PtrdName
  // and not into a field for the record's own name.
  r.PtrdName = recordname;
  r.Ea = extendEA(ea);
  r.Ipv4Addr = ipAddr.empty() ? nextAvailableIP(cidr, netview) : ipAddr;
  return createWithRef(connector, NewRecordPTR(std::move(r)));
}

absl::StatusOr<RecordPTR> ObjectManager::GetPTRRecordByRef(const std::string& ref) const {
  return readByRef(connector, NewRecordPTR(RecordPTR{}), ref);
}

absl::StatusOr<std::string> ObjectManager::DeletePTRRecord(const std::string& ref) const {
  return connector->DeleteObject(ref);
}

absl::StatusOr<RecordCNAME> ObjectManager::CreateCNAMERecord(const std::string& canonical,
                                                             const std::string& recordname,
                                                             const std::string& dnsview,
                                                             const EA& ea) const {
  RecordCNAME r;
  r.Canonical = canonical;
  r.Name = recordname;
  r.View = dnsview;
  r.Ea = extendEA(ea);
  return createWithRef(connector, NewRecordCNAME(std::move(r)));
}

absl::StatusOr<RecordCNAME> ObjectManager::GetCNAMERecordByRef(const std::string& ref) const {
  return readByRef(connector, NewRecordCNAME(RecordCNAME{}), ref);
}

absl::StatusOr<std::string> ObjectManager::DeleteCNAMERecord(const std::string& ref) const {
  return connector->DeleteObject(ref);
}

// ---- Grid queries and batches ----

absl::StatusOr<std::vector<Json>> ObjectManager::CreateMultiObject(const MultiRequest& req) const {
  // A copy is made because the caller's request is const and may need the default object type
  // filled in.
  MultiRequest batch = req;
  if (batch.objectType.empty()) batch.objectType = kMultiRequestObjectType;
  absl::StatusOr<std::string> body = connector->SendBatch(batch);
  if (!body.ok()) return body.status();
  absl::StatusOr<Json> answer = ParseJson(*body);
  if (!answer.ok()) return answer.status();
  // The batch has already been sent by now, so this error and the one in the loop concern only the
  // shape of the answer. They do not mean that the requests had no effect.
  if (!answer->is_array()) {
    return absl::InternalError("json: cannot unmarshal " + std::string(answer->type_name()) +
                               " into a list of objects");
  }
  std::vector<Json> out;
  out.reserve(answer->size());
  for (auto& item : *answer) {
    // One entry that is not an object fails the whole call, and the entries collected before it
    // are dropped.
    if (!item.is_object()) {
      return absl::InternalError("json: cannot unmarshal " + std::string(item.type_name()) +
                                 " into an object");
    }
    out.push_back(std::move(item));
  }
  return out;
}

absl::StatusOr<std::vector<UpgradeStatus>> ObjectManager::GetUpgradeStatus(
    const std::string& statusType) const {
  // Refused here, before any call is made to the appliance.
  if (statusType.empty()) return absl::InvalidArgumentError("Status type can not be nil");
  UpgradeStatus s;
  s.Type = statusType;
  return findAll(connector, NewUpgradeStatus(std::move(s)));
}

absl::StatusOr<std::vector<Member>> ObjectManager::GetAllMembers() const {
  return findAll(connector, NewMember(Member{}));
}

absl::StatusOr<std::vector<CapacityReport>> ObjectManager::GetCapacityReport(
    const std::string& name) const {
  CapacityReport r;
  r.Name = name;
  return findAll(connector, NewCapcityReport(std::move(r)));
}

absl::StatusOr<std::vector<Grid>> ObjectManager::GetGridInfo() const {
  return findAll(connector, NewGrid(Grid{}));
}

// ---- Read-only listings ----

absl::StatusOr<std::vector<NetworkView>> ObjectManager::ListNetworkViews(
    const std::string& tenant) const {
  return listAll(connector, NewNetworkView(NetworkView{}), tenant);
}

absl::StatusOr<std::vector<Network>> ObjectManager::ListNetworks(const std::string& netview,
                                                                 const std::string& tenant) const {
  Network n;
  n.NetviewName = netview;
  return listAll(connector, NewNetwork(std::move(n)), tenant);
}

absl::StatusOr<std::vector<FixedAddress>> ObjectManager::ListFixedAddresses(
    const std::string& netview, const std::string& cidr, const std::string& tenant) const {
  FixedAddress f;
  f.NetviewName = netview;
  // The range is part of the search itself, so the answer needs no filtering here, unlike in
  // ListHostRecords.
  f.Cidr = cidr;
  return listAll(connector, NewFixedAddress(std::move(f)), tenant);
}

absl::StatusOr<std::vector<HostRecord>> ObjectManager::ListHostRecords(
    const std::string& netview, const std::string& cidr, const std::string& tenant) const {
  // Parsed first, so a malformed range is reported without a search being run.
  auto net = parseIPv4Cidr(cidr);
  if (!net) {
    return absl::InvalidArgumentError("\"" + cidr + "\" is not an IPv4 network in CIDR notation");
  }
  HostRecord h;
  h.NetworkView = netview;
  // The search is narrowed by view and tenant only; the range is applied to the answer in the loop
  // below.
  absl::StatusOr<std::vector<HostRecord>> all =
      listAll(connector, NewHostRecord(std::move(h)), tenant);
  if (!all.ok()) return all.status();
  std::vector<HostRecord> inside;
  for (HostRecord& r : *all) {
    bool match = false;
    for (const HostRecordIpv4Addr& e : r.Ipv4Addrs) {
      auto addr = parseIPv4(e.Ipv4Addr);
      match = match || (addr && (*addr & net->second) == net->first);
    }
    // Done after the inner loop, so a record with several matching addresses is listed once and is
    // not moved away while its addresses are still being read.
    if (match) inside.push_back(std::move(r));
  }
  return inside;
}

absl::StatusOr<std::vector<RecordA>> ObjectManager::ListARecords(const std::string& zone,
                                                                 const std::string& dnsview,
                                                                 const std::string& tenant) const {
  return listZone(connector, NewRecordA(RecordA{}), zone, dnsview, tenant);
}

absl::StatusOr<std::vector<RecordPTR>> ObjectManager::ListPTRRecords(
    const std::string& zone, const std::string& dnsview, const std::string& tenant) const {
  return listZone(connector, NewRecordPTR(RecordPTR{}), zone, dnsview, tenant);
}

absl::StatusOr<std::vector<RecordCNAME>> ObjectManager::ListCNAMERecords(
    const std::string& zone, const std::string& dnsview, const std::string& tenant) const {
  return listZone(connector, NewRecordCNAME(RecordCNAME{}), zone, dnsview, tenant);
}

}  // namespace axclient
