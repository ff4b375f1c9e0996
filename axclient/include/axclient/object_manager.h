// High-level operations on the appliance: views, networks, addresses, host
// and DNS records, grid queries and batches. Every object created is tagged
// with the cloud-tenancy extensible attributes of the manager.
//
// A manager holds only its three fields and never changes them, so one may
// serve several threads as far as its connector allows. Find operations
// return std::nullopt and no error when nothing matches; when several match
// the first in the appliance's answer is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "axclient/connector.h"
#include "axclient/error.h"
#include "axclient/objects.h"

namespace axclient {

// What CreateHostRecord gives. Both halves may be set: a record that was
// created but not read back keeps its reference beside the read's error.
struct CreatedHostRecord {
  HostRecord record;
  absl::Status status;
};

class ObjectManager {
 public:
  const AXConnector* connector = nullptr;  // shared, not owned
  std::string cmpType;
  std::string tenantID;

  EA getBasicEA(Bool cloudAPIOwned) const;
  EA extendEA(const EA& ea) const;

  // Network views, networks, containers, attribute definitions.
  absl::StatusOr<NetworkView> CreateNetworkView(const std::string& name) const;
  absl::StatusOr<std::optional<NetworkView>> GetNetworkView(const std::string& name) const;
  absl::StatusOr<std::string> makeNetworkView(const std::string& name) const;
  // The global and the local view's references.
  absl::StatusOr<std::pair<std::string, std::string>> CreateDefaultNetviews(
      const std::string& globalName, const std::string& localName) const;
  absl::Status UpdateNetworkViewEA(const std::string& ref, const EA& addEA,
                                   const EA& removeEA) const;
  absl::StatusOr<std::optional<Network>> CreateNetwork(const std::string& netview,
                                                       const std::string& cidr,
                                                       const std::string& name) const;
  absl::StatusOr<NetworkContainer> CreateNetworkContainer(const std::string& netview,
                                                          const std::string& cidr) const;
  absl::StatusOr<std::optional<Network>> GetNetwork(const std::string& netview,
                                                    const std::string& cidr, const EA& ea) const;
  absl::StatusOr<Network> GetNetworkwithref(const std::string& ref) const;
  absl::StatusOr<std::optional<NetworkContainer>> GetNetworkContainer(
      const std::string& netview, const std::string& cidr) const;
  absl::StatusOr<std::optional<Network>> AllocateNetwork(const std::string& netview,
                                                         const std::string& cidr,
                                                         uint64_t prefixLen,
                                                         const std::string& name) const;
  absl::StatusOr<std::string> DeleteNetwork(const std::string& ref,
                                            const std::string& netview) const;
  absl::StatusOr<std::optional<EADefinition>> GetEADefinition(const std::string& name) const;
  absl::StatusOr<EADefinition> CreateEADefinition(const EADefinition& def) const;

  // Fixed addresses and host records.
  absl::StatusOr<FixedAddress> AllocateIP(const std::string& netview, const std::string& cidr,
                                          const std::string& ipAddr, const std::string& macAddress,
                                          const std::string& name, const EA& ea) const;
  absl::StatusOr<std::optional<FixedAddress>> GetFixedAddress(const std::string& netview,
                                                              const std::string& cidr,
                                                              const std::string& ipAddr,
                                                              const std::string& macAddr) const;
  absl::StatusOr<FixedAddress> GetFixedAddressByRef(const std::string& ref) const;
  absl::StatusOr<std::string> DeleteFixedAddress(const std::string& ref) const;
  absl::StatusOr<std::optional<FixedAddress>> UpdateFixedAddress(const std::string& ref,
                                                                 const std::string& matchClient,
                                                                 const std::string& macAddr,
                                                                 const std::string& vmID,
                                                                 const std::string& vmName) const;
  absl::StatusOr<std::string> ReleaseIP(const std::string& netview, const std::string& cidr,
                                        const std::string& ipAddr,
                                        const std::string& macAddr) const;
  // The record as read back after the create (see CreatedHostRecord).
  CreatedHostRecord CreateHostRecord(bool enableDns, const std::string& recordName,
                                     const std::string& netview, const std::string& dnsView,
                                     const std::string& cidr, const std::string& ipAddr,
                                     const std::string& macAddress, const EA& ea) const;
  absl::StatusOr<HostRecord> GetHostRecordByRef(const std::string& ref) const;
  absl::StatusOr<std::optional<HostRecord>> GetHostRecord(const std::string& recordName,
                                                          const std::string& netview,
                                                          const std::string& cidr,
                                                          const std::string& ipAddr) const;
  absl::StatusOr<std::string> GetIpAddressFromHostRecord(const HostRecord& host) const;
  absl::StatusOr<std::string> UpdateHostRecord(const std::string& ref, const std::string& ipAddr,
                                               const std::string& macAddress,
                                               const std::string& vmID,
                                               const std::string& vmName) const;
  absl::StatusOr<std::string> DeleteHostRecord(const std::string& ref) const;

  // DNS records (argument orders are binding).
  absl::StatusOr<RecordA> CreateARecord(const std::string& netview, const std::string& dnsview,
                                        const std::string& recordname, const std::string& cidr,
                                        const std::string& ipAddr, const EA& ea) const;
  absl::StatusOr<RecordA> GetARecordByRef(const std::string& ref) const;
  absl::StatusOr<std::string> DeleteARecord(const std::string& ref) const;
  absl::StatusOr<RecordPTR> CreatePTRRecord(const std::string& netview, const std::string& dnsview,
                                            const std::string& recordname, const std::string& cidr,
                                            const std::string& ipAddr, const EA& ea) const;
  absl::StatusOr<RecordPTR> GetPTRRecordByRef(const std::string& ref) const;
  absl::StatusOr<std::string> DeletePTRRecord(const std::string& ref) const;
  absl::StatusOr<RecordCNAME> CreateCNAMERecord(const std::string& canonical,
                                                const std::string& recordname,
                                                const std::string& dnsview, const EA& ea) const;
  absl::StatusOr<RecordCNAME> GetCNAMERecordByRef(const std::string& ref) const;
  absl::StatusOr<std::string> DeleteCNAMERecord(const std::string& ref) const;

  // Grid queries and batches: whole answer lists, in answer order.
  absl::StatusOr<std::vector<Json>> CreateMultiObject(const MultiRequest& req) const;
  absl::StatusOr<std::vector<UpgradeStatus>> GetUpgradeStatus(const std::string& statusType) const;
  absl::StatusOr<std::vector<Member>> GetAllMembers() const;
  absl::StatusOr<std::vector<CapacityReport>> GetCapacityReport(const std::string& name) const;
  absl::StatusOr<std::vector<Grid>> GetGridInfo() const;

  // Read-only listings: whole answer lists, in answer order. A non-empty `tenant` is a
  // condition of the search: only objects whose "Tenant ID" attribute has that value.
  absl::StatusOr<std::vector<NetworkView>> ListNetworkViews(const std::string& tenant) const;
  absl::StatusOr<std::vector<Network>> ListNetworks(const std::string& netview,
                                                    const std::string& tenant) const;
  absl::StatusOr<std::vector<FixedAddress>> ListFixedAddresses(const std::string& netview,
                                                               const std::string& cidr,
                                                               const std::string& tenant) const;
  // Host records of the network view with at least one address inside `cidr` (the search asks
  // for the view; the addresses are checked here). An invalid `cidr` is an error.
  absl::StatusOr<std::vector<HostRecord>> ListHostRecords(const std::string& netview,
                                                          const std::string& cidr,
                                                          const std::string& tenant) const;
  // Records of a zone in a DNS view; for PTR records the zone is the reverse zone.
  absl::StatusOr<std::vector<RecordA>> ListARecords(const std::string& zone,
                                                    const std::string& dnsview,
                                                    const std::string& tenant) const;
  absl::StatusOr<std::vector<RecordPTR>> ListPTRRecords(const std::string& zone,
                                                        const std::string& dnsview,
                                                        const std::string& tenant) const;
  absl::StatusOr<std::vector<RecordCNAME>> ListCNAMERecords(const std::string& zone,
                                                            const std::string& dnsview,
                                                            const std::string& tenant) const;
};

ObjectManager NewObjectManager(const AXConnector* connector, std::string cmpType,
                               std::string tenantID);

// The network in a network reference, or none when it does not match
// "network/\w+:(\d+\.\d+\.\d+\.\d+/\d+)/(.+)".
std::optional<Network> BuildNetworkFromRef(const std::string& ref);

// The address in a fixed address reference, or "" when it does not match.
std::string GetIPAddressFromRef(const std::string& ref);

bool validateMatchClient(const std::string& value);

// The MAC of an address that belongs to no machine.
inline constexpr const char* kZeroMac = "00:00:00:00:00:00";

// The object type under which batches are posted (the simulator's endpoint).
inline constexpr const char* kMultiRequestObjectType = "request";

}  // namespace axclient
