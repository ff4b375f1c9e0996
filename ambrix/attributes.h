// Builders for the attributes that several resource types share: the name,
// type, default and usual description of each live here once. Where a type
// words an attribute its own way, it passes its text; presence and
// replacement are set by each type.
//
// Private to the provider library.
#pragma once

#include <string>

#include "plugin/plugin.h"

namespace ambrix::attrs {

inline plugin::Attribute tenantID() {
  return plugin::Attribute::String("tenant_id")
      .Required()
      .Describe("Unique identifier of your tenant in cloud.");
}

// Optional, "default" when not given.
inline plugin::Attribute networkViewName(
    std::string description = "Network view name available in Qosa server.") {
  return plugin::Attribute::String("network_view_name")
      .Optional()
      .Default(std::string("default"))
      .Describe(std::move(description));
}

inline plugin::Attribute vmName(std::string description = "The name of the VM.") {
  return plugin::Attribute::String("vm_name").Describe(std::move(description));
}

// Optional.
inline plugin::Attribute vmID(std::string description = "instance id.") {
  return plugin::Attribute::String("vm_id").Optional().Describe(std::move(description));
}

// The network an object lies in. When the configuration manages that network
// (same cidr and view), the value must be the reference to it: replacing or
// destroying the network deletes what lies in it.
inline plugin::Attribute cidr(std::string description = "The address in cidr format.") {
  return plugin::Attribute::String("cidr")
      .Required()
      .RefersTo("ambrix_network", "cidr", {"network_view_name"})
      .Describe(std::move(description));
}

inline plugin::Attribute zone(
    std::string description = "Zone under which record has to be created.") {
  return plugin::Attribute::String("zone").Describe(std::move(description));
}

inline plugin::Attribute dnsView(
    std::string description = "Dns View under which the zone has been created.") {
  return plugin::Attribute::String("dns_view").Optional().Describe(std::move(description));
}

inline plugin::Attribute macAddr() {
  return plugin::Attribute::String("mac_addr").Describe("mac address of your instance in cloud.");
}

}  // namespace ambrix::attrs
