// "ambrix_ip_association": binds an existing host record or fixed address
// to a VM's MAC address and tags. It owns no appliance object: deleting it
// puts the all-zero MAC back and leaves the address allocated.
#include <algorithm>

#include "ambrix/resources.h"
#include "attributes.h"
#include "literal_checks.h"

namespace ambrix {

using plugin::Attribute;

namespace {
constexpr const char* kAssociationType = "ambrix_ip_association";
}  // namespace

// The update binds the object that the new values find and leaves the one
// bound before with the machine's MAC: a change of what finds the object
// forces a replacement, whose delete puts the all-zero MAC back first.
plugin::Resource resourceIPAssociation() {
  return plugin::Resource{
      .schema =
          {
              attrs::networkViewName().RequiresReplace(),
              attrs::vmName("The name of the vm.").Optional().RequiresReplace(),
              attrs::cidr().RequiresReplace(),
              Attribute::String("ip_addr").Required().RequiresReplace().Describe(
                  "IP address your instance in cloud."),
              attrs::macAddr().Required(),
              attrs::dnsView("view in which record has to be created.").RequiresReplace(),
              attrs::zone("zone under which record has been created.").Optional().RequiresReplace(),
              attrs::vmID(),
              attrs::tenantID(),
          },
      .Create = resourceIPAssociationCreate,
      .Read = resourceIPAssociationRead,
      .Update = resourceIPAssociationUpdate,
      .Delete = resourceIPAssociationDelete,
      .CheckConfig =
          [](const plugin::ResourceData& d) {
            // An empty address is refused by the callbacks with their own text.
            std::vector<std::string> found;
            if (!d.GetString("ip_addr").empty()) checks::checkIPv4(d, "ip_addr", &found);
            checks::checkMac(d, "mac_addr", &found);
            return found;
          },
  };
}

namespace {

struct AssociationArgs {
  std::string view, vmName, ip, cidr, mac, vmID, zone;
};

absl::Status associateHostRecord(plugin::ResourceData& d, const axclient::ObjectManager& om,
                                 const AssociationArgs& a) {
  const std::string recordName = a.vmName + "." + a.zone;
  auto host = om.GetHostRecord(recordName, a.view, a.cidr, a.ip);
  if (!host.ok())
    return errorf(host.status(), "GetHostRecord failed from network block(%s):%s", a.cidr,
                  host.status().message());
  if (!*host) return errorf(absl::StatusCode::kNotFound, "no host record %s found", recordName);
  const std::string ref = (*host)->Ref;
  auto updated = om.UpdateHostRecord(ref, a.ip, a.mac, a.vmID, a.vmName);
  if (!updated.ok()) {
    return errorf(updated.status(), "UpdateHost Record error from network block(%s):%s", a.cidr,
                  updated.status().message());
  }
  d.SetId(ref);
  return absl::OkStatus();
}

absl::Status associateFixedAddress(plugin::ResourceData& d, const axclient::ObjectManager& om,
                                   const AssociationArgs& a) {
  auto fixed = om.GetFixedAddress(a.view, a.cidr, a.ip, "");
  if (!fixed.ok())
    return errorf(fixed.status(), "GetFixedAddress error from network block(%s):%s", a.cidr,
                  fixed.status().message());
  if (!*fixed) {
    return errorf(absl::StatusCode::kNotFound,
                  "no fixed address %s found in network %s of network view %s", a.ip, a.cidr,
                  a.view);
  }
  const std::string ref = (*fixed)->Ref;
  auto updated = om.UpdateFixedAddress(ref, "MAC_ADDRESS", a.mac, a.vmID, a.vmName);
  if (!updated.ok()) {
    return errorf(updated.status(), "UpdateFixedAddress error from network block(%s):%s", a.cidr,
                  updated.status().message());
  }
  d.SetId(ref);
  return absl::OkStatus();
}

// Create and update: logs `before`, associates, logs `after` and reads back.
absl::Status associateAndRead(plugin::ResourceData& d, const plugin::Meta& m, const char* before,
                              const char* after) {
  kIPAssociationLabel.Log(before, d);
  if (absl::Status err = associateAddress(d, m); !err.ok()) return err;
  kIPAssociationLabel.Log(after, d);
  return resourceIPAssociationRead(d, m);
}

}  // namespace

absl::Status associateAddress(plugin::ResourceData& d, const plugin::Meta& m) {
  AssociationArgs a;
  a.view = d.GetString("network_view_name");
  a.vmName = d.GetString("vm_name");
  a.ip = d.GetString("ip_addr");
  a.cidr = d.GetString("cidr");
  a.mac = d.GetString("mac_addr");
  a.vmID = d.GetString("vm_id");
  a.zone = d.GetString("zone");
  // Without an address the fixed address search matches the network's first
  // one (its gateway) and binds the machine to it, and a host record's
  // address list would be replaced by an entry without address.
  if (a.ip.empty()) {
    return errorf(
        absl::StatusCode::kInvalidArgument,
        "%s: ip_addr is empty; an association needs the address of an existing host record or "
        "fixed address",
        kAssociationType);
  }
  // Dash-separated MAC addresses are accepted; nothing else is corrected.
  std::replace(a.mac.begin(), a.mac.end(), '-', ':');
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;
  return isHostRecord(d) ? associateHostRecord(d, om, a) : associateFixedAddress(d, om, a);
}

absl::Status resourceIPAssociationCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  return associateAndRead(
      d, m, "[DEBUG] %s: Beginning Association of IP address in specified network block",
      "[DEBUG] %s:completing Association of IP address in specified network block");
}

absl::Status resourceIPAssociationUpdate(plugin::ResourceData& d, const plugin::Meta& m) {
  return associateAndRead(
      d, m, "[DEBUG] %s:update operation on Association of IP address in specified network block",
      "[DEBUG] %s:completing updation on Association of IP address in specified network block");
}

absl::Status resourceIPAssociationRead(plugin::ResourceData& d, const plugin::Meta& m) {
  if (absl::Status err = checkAddressId(d, kAssociationType); !err.ok()) return err;
  return readAddressObject(d, m, kIPAssociationLabel);
}

absl::Status resourceIPAssociationDelete(plugin::ResourceData& d, const plugin::Meta& m) {
  if (absl::Status err = checkAddressId(d, kAssociationType); !err.ok()) return err;
  kIPAssociationLabel.Log(
      "[DEBUG] %s: Beginning Reassociation of IP address in specified network block", d);
  const std::string ip = d.GetString("ip_addr");
  const std::string vmID = d.GetString("vm_id");
  const std::string vmName = d.GetString("vm_name");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  absl::Status err;
  if (isHostRecord(d)) {
    err = om.UpdateHostRecord(d.Id(), ip, kZeroMac, vmID, vmName).status();
  } else {
    err = om.UpdateFixedAddress(d.Id(), "MAC_ADDRESS", kZeroMac, "", "").status();
  }
  if (!err.ok()) {
    return errorf(err, "Error Releasing IP from network block having reference (%s): %s", d.Id(),
                  err.message());
  }
  d.SetId("");
  kIPAssociationLabel.Log(
      "[DEBUG] %s: Finishing Release of allocated IP in specified network block", d);
  return absl::OkStatus();
}

}  // namespace ambrix
