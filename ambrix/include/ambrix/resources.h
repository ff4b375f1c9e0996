// The provider's resource types: callbacks, definitions and log labels.
// Internal to the provider library; main.cc only sees provider.h.
//
// Every callback takes the resource data handle and the provider metadata
// (a std::shared_ptr<axclient::Connector>) and returns an error value. They
// keep nothing between calls; the Connector is the only shared object.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "ambrix/provider.h"
#include "axclient/connector.h"
#include "axclient/logger.h"
#include "axclient/object_manager.h"
#include "plugin/plugin.h"

namespace ambrix {

// The Connector held in the provider metadata (null if the metadata is not one).
const axclient::Connector* connectorFrom(const plugin::Meta& meta);

// The cloud management platform type every callback's manager is built with.
inline constexpr const char* kCmpType = "Veldmark";
using axclient::kZeroMac;

// A fresh manager over the metadata's Connector for one callback, or
// FailedPrecondition when the metadata holds no Connector (the provider is
// not configured).
absl::StatusOr<axclient::ObjectManager> newManager(const plugin::Meta& meta, std::string tenantID);

// A callback's error: the text formatted like a log line (axclient::Sprintf)
// with the code and payloads (a hint, say) of `cause`, the failure it
// reports, so that the host can still act on the code (NotFound: the object
// is gone). An OK cause gives Unknown.
template <class... Args>
absl::Status errorf(const absl::Status& cause, std::string_view format, const Args&... args) {
  absl::Status out(cause.ok() ? absl::StatusCode::kUnknown : cause.code(),
                   axclient::Sprintf(format, args...));
  cause.ForEachPayload(
      [&out](absl::string_view url, const absl::Cord& payload) { out.SetPayload(url, payload); });
  return out;
}

// An error the callback finds itself, with its code.
template <class... Args>
absl::Status errorf(absl::StatusCode code, std::string_view format, const Args&... args) {
  return absl::Status(code, axclient::Sprintf(format, args...));
}

// Refuses an id whose object type (the reference up to its first "/",
// compared whole) is none of `types`, and one of an accepted type without a
// key after the "/" (not a reference: a bare type would be sent as a search
// of every object of that type, or as its delete); an empty id passes.
// Called before any request: the reference of another kind of object would
// read as this resource and be deleted in its place.
inline absl::Status checkIdType(const std::string& id, const char* resourceType,
                                std::initializer_list<const char*> types) {
  if (id.empty()) return absl::OkStatus();
  const size_t slash = id.find('/');
  const std::string type = id.substr(0, slash);
  std::string expected;
  bool accepted = false;
  for (const char* t : types) {
    accepted = accepted || type == t;
    expected += (expected.empty() ? "" : " or ") + std::string(t);
  }
  if (!accepted) {
    return absl::InvalidArgumentError(
        axclient::Sprintf("%s: the id %s refers to an object of type %s; an %s refers to a %s",
                          resourceType, id, type, resourceType, expected));
  }
  if (slash == std::string::npos || slash + 1 == id.size()) {
    return absl::InvalidArgumentError(axclient::Sprintf(
        "%s: the id %s is not a reference to an appliance object; an %s refers to a %s",
        resourceType, id, resourceType, expected));
  }
  return absl::OkStatus();
}

// Any value with an Id() operation: the resource data handle is one.
template <class T>
concept HasId = requires(const T& t) {
  { t.Id() } -> std::convertible_to<std::string>;
};

// The log label of one resource type and the progress lines logged under it.
struct LogLabel {
  const char* text;  // one "%s", where the resource id goes

  // The label with the current id, or "<new resource>" while the id is empty.
  std::string Of(const HasId auto& d) const {
    const std::string& id = d.Id();
    return axclient::Sprintf(text, id.empty() ? std::string_view("<new resource>") : id);
  }
  // Logs `line`, whose one "%s" takes the label as it is at this moment.
  void Log(const char* line, const HasId auto& d) const { axclient::Logf(line, Of(d)); }
};

inline constexpr LogLabel kNetworkViewLabel{"ambrix_network_view(ID = %s)"};
inline constexpr LogLabel kNetworkLabel{"ambrix_network (ID = %s)"};
inline constexpr LogLabel kIPAllocationLabel{"ambrix_ip_allocation (ID = %s)"};
inline constexpr LogLabel kIPAssociationLabel{"ambrix_mac_allocation (ID = %s)"};
inline constexpr LogLabel kARecordLabel{"ambrix_a_record (ID = %s)"};
inline constexpr LogLabel kPTRRecordLabel{"ambrix_ptr_record (ID = %s)"};
inline constexpr LogLabel kCNAMERecordLabel{"ambrix_cname_record (ID = %s)"};

// The configure callback: the shared Connector of one configuration.
absl::StatusOr<plugin::Meta> providerConfigure(plugin::ResourceData& d,
                                               const ConnectorOptions& options);

plugin::Resource resourceNetworkView();
absl::Status resourceNetworkViewCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkViewRead(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkViewUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkViewDelete(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceNetwork();
absl::Status resourceNetworkCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkRead(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceNetworkDelete(plugin::ResourceData& d, const plugin::Meta& m);

// The two address resources (allocation and association) address a host
// record when zone and dns_view are both set, else a fixed address.
bool isHostRecord(const plugin::ResourceData& d);
// Refuses an id that names neither a host record nor a fixed address.
absl::Status checkAddressId(const plugin::ResourceData& d, const char* resourceType);
// Their shared read: fetches that object by the id and takes the id from the
// answer, logging under `label`.
absl::Status readAddressObject(plugin::ResourceData& d, const plugin::Meta& m,
                               const LogLabel& label);

plugin::Resource resourceIPAllocation();
absl::Status resourceIPAllocationRequest(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAllocationGet(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAllocationUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAllocationRelease(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceIPAssociation();
absl::Status resourceIPAssociationCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAssociationRead(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAssociationUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceIPAssociationDelete(plugin::ResourceData& d, const plugin::Meta& m);
// Shared by create and update: finds the object and writes the association.
absl::Status associateAddress(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceARecord();
absl::Status resourceARecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceARecordGet(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceARecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceARecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourcePTRRecord();
absl::Status resourcePTRRecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourcePTRRecordGet(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourcePTRRecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourcePTRRecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceCNAMERecord();
absl::Status resourceCNAMERecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceCNAMERecordGet(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceCNAMERecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
absl::Status resourceCNAMERecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

}  // namespace ambrix
