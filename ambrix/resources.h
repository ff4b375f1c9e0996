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

#include "axclient/connector.h"
#include "axclient/object_manager.h"
#include "plugin/plugin.h"

namespace ambrix {

// The Connector held in the provider metadata (null if the metadata is not one).
const axclient::Connector* connectorFrom(const plugin::Meta& meta);

// The cloud management platform type every callback's manager is built with.
inline constexpr const char* kCmpType = "Veldmark";
// The MAC of an address that belongs to no machine.
inline constexpr const char* kZeroMac = "00:00:00:00:00:00";

// A fresh manager over the metadata's Connector for one callback, or an error
// when the metadata holds no Connector (the provider is not configured).
std::pair<axclient::ObjectManager, plugin::Error> newManager(const plugin::Meta& meta,
                                                             std::string tenantID);

// Refuses an id whose object type (the reference up to its first "/") is
// none of `types`; an empty id passes. Called before any request: the
// reference of another kind of object would read as this resource and be
// deleted in its place.
inline plugin::Error checkIdType(const std::string& id, const char* resourceType,
                                 std::initializer_list<const char*> types) {
  if (id.empty()) return plugin::Error();
  const std::string type = id.substr(0, id.find('/'));
  std::string expected;
  for (const char* t : types) {
    if (type == t) return plugin::Error();
    expected += (expected.empty() ? "" : " or ") + std::string(t);
  }
  return plugin::Error(std::string(resourceType) + ": the id " + id +
                       " refers to an object of type " + type + "; an " + resourceType +
                       " refers to a " + expected);
}

// Any value with an Id() operation: the resource data handle satisfies it.
template <class T>
concept IDStringInterface = requires(const T& t) {
  { t.Id() } -> std::convertible_to<std::string>;
};

// "<label> (ID = <id>)", or "<new resource>" in place of the id while empty.
std::string labelWithId(const char* format, const std::string& id);

// The label interfaces of the resource types (one operation: Id).
template <class T>
concept resourceNetworkViewIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourceNetworkIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourceIPAllocationIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourceIPAssociationIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourceARecordIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourcePTRRecordIDStringInterface = IDStringInterface<T>;
template <class T>
concept resourceCNAMERecordIDStringInterface = IDStringInterface<T>;

template <resourceNetworkViewIDStringInterface T>
std::string resourceNetworkViewIDString(const T& d) {
  return labelWithId("ambrix_network_view(ID = %s)", d.Id());
}
template <resourceNetworkIDStringInterface T>
std::string resourceNetworkIDString(const T& d) {
  return labelWithId("ambrix_network (ID = %s)", d.Id());
}
template <resourceIPAllocationIDStringInterface T>
std::string resourceIPAllocationIDString(const T& d) {
  return labelWithId("ambrix_ip_allocation (ID = %s)", d.Id());
}
template <resourceIPAssociationIDStringInterface T>
std::string resourceIPAssociationIDString(const T& d) {
  return labelWithId("ambrix_mac_allocation (ID = %s)", d.Id());
}
template <resourceARecordIDStringInterface T>
std::string resourceARecordIDString(const T& d) {
  return labelWithId("ambrix_a_record (ID = %s)", d.Id());
}
template <resourcePTRRecordIDStringInterface T>
std::string resourcePTRRecordIDString(const T& d) {
  return labelWithId("ambrix_ptr_record (ID = %s)", d.Id());
}
template <resourceCNAMERecordIDStringInterface T>
std::string resourceCNAMERecordIDString(const T& d) {
  return labelWithId("ambrix_cname_record (ID = %s)", d.Id());
}

// The configure callback.
std::pair<plugin::Meta, plugin::Error> providerConfigure(plugin::ResourceData& d);

// Network view: callbacks only; its definition is assembled in Provider.
plugin::Error resourceNetworkViewCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkViewRead(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkViewUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkViewDelete(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceNetwork();
plugin::Error resourceNetworkCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkRead(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceNetworkDelete(plugin::ResourceData& d, const plugin::Meta& m);

// The two address resources (allocation and association) address a host
// record when zone and dns_view are both set, else a fixed address.
bool isHostRecord(const plugin::ResourceData& d);
// Refuses an id that names neither a host record nor a fixed address.
plugin::Error checkAddressId(const plugin::ResourceData& d, const char* resourceType);
// Their shared read: fetches that object by the id and takes the id from the
// answer, logging under `label`.
plugin::Error readAddressObject(plugin::ResourceData& d, const plugin::Meta& m,
                                std::string (*label)(const plugin::ResourceData&));

plugin::Resource resourceIPAllocation();
plugin::Error resourceIPAllocationRequest(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAllocationGet(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAllocationUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAllocationRelease(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceIPAssociation();
plugin::Error resourceIPAssociationCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAssociationRead(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAssociationUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceIPAssociationDelete(plugin::ResourceData& d, const plugin::Meta& m);
// Shared by create and update: finds the object and writes the association.
plugin::Error Resource(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourceARecord();
plugin::Error resourceARecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceARecordGet(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceARecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceARecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

plugin::Resource resourcePTRRecord();
plugin::Error resourcePTRRecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourcePTRRecordGet(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourcePTRRecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourcePTRRecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

// CNAME record: callbacks only; its definition is assembled in Provider.
plugin::Error resourceCNAMERecordCreate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceCNAMERecordGet(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceCNAMERecordUpdate(plugin::ResourceData& d, const plugin::Meta& m);
plugin::Error resourceCNAMERecordDelete(plugin::ResourceData& d, const plugin::Meta& m);

}  // namespace ambrix
