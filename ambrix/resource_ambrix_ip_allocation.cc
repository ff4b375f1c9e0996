// "ambrix_ip_allocation": one address for a VM, given or next available,
// kept as a host record when zone and dns_view are both set, else as a fixed
// address. Nothing records the kind: every callback decides it anew.
#include "ambrix/resources.h"
#include "attributes.h"
#include "literal_checks.h"

namespace ambrix {

using plugin::Attribute;

namespace {
// Obtains one address for a VM, then reads, updates and releases the object that holds it. Create
// gathers the attributes in AllocationArgs and branches into createHostRecord or
// createFixedAddress; create and update both end in resourceIPAllocationGet, which looks the
// object up by its id. The kind of object must stay the same for its whole life, so a change of
// zone or dns_view forces a replacement. The association resource also uses isHostRecord,
// checkAddressId and readAddressObject, so a change to them affects both resources.
constexpr const char* kAllocationType = "ambrix_ip_allocation";

// The network goes out with every fixed address and every request for the
// next free address; a host record on a given address does not send it.
std::vector<std::string> checkAllocation(const plugin::ResourceData& d) {
  std::vector<std::string> found;
  const bool givenAddress = !d.GetString("ip_addr").empty();
  if (!givenAddress || !isHostRecord(d)) checks::checkNetwork(d, "cidr", &found);
  if (givenAddress) checks::checkIPv4(d, "ip_addr", &found);
  // An empty MAC address is no finding, since create replaces it with the all-zero one.
  if (!d.GetString("mac_addr").empty()) checks::checkMac(d, "mac_addr", &found);
  return found;
}
}  // namespace

// The update sends only the MAC address and the VM tags: a change of what
// places or names the object (view, network, address, DNS settings, the name
// in the record) forces a replacement instead of being dropped.
plugin::Resource resourceIPAllocation() {
  // mac_addr, vm_id and tenant_id are not marked RequiresReplace here, as the update callback
  // reads them. ip_addr is both optional and computed: left empty, it is filled in by create with
  // the address obtained.
  return plugin::Resource{
      .schema =
          {
              attrs::networkViewName().RequiresReplace(),
              attrs::vmName().Required().RequiresReplace(),
              attrs::cidr().RequiresReplace(),
              attrs::zone("Zone under which host record has to be created.")
                  .Optional()
                  .RequiresReplace(),
              Attribute::Bool("enable_dns")
                  .Optional()
                  .RequiresReplace()
                  .Default(false)
                  .Describe(
                      "flag that defines if the host reocrd is used for DNS or IPAM Purposes."),
              attrs::dnsView().RequiresReplace(),
              Attribute::String("ip_addr").Optional().Computed().RequiresReplace().Describe(
                  "IP address your instance in cloud.For static allocation ,set the field with "
                  "valid IP. For dynamic allocation, leave this field empty."),
              attrs::macAddr().Optional(),
              attrs::vmID(),
              attrs::tenantID(),
          },
      .Create = resourceIPAllocationRequest,
      .Read = resourceIPAllocationGet,
      .Update = resourceIPAllocationUpdate,
      .Delete = resourceIPAllocationRelease,
      .CheckConfig = checkAllocation,
  };
}

// Both are needed: zone "example.com" with an empty dns_view still means a fixed address. The
// schema of either address resource must keep both attributes under these names.
bool isHostRecord(const plugin::ResourceData& d) {
  return !d.GetString("zone").empty() && !d.GetString("dns_view").empty();
}

absl::Status checkAddressId(const plugin::ResourceData& d, const char* resourceType) {
  // Either kind, whatever zone and dns_view now say: a delete of the other
  // kind still removes the object the id names.
  return checkIdType(d.Id(), resourceType, {"record:host", "fixedaddress"});
}

// Expects an id that checkAddressId has accepted, as both callers make sure. The label is a
// parameter so that the log names the resource being read.
absl::Status readAddressObject(plugin::ResourceData& d, const plugin::Meta& m,
                               const LogLabel& label) {
  label.Log("[DEBUG] %s:Reading the required IP from network block", d);
  const std::string cidr = d.GetString("cidr");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  // Declared ahead of the branches so that the two kinds, whose lookups return different types,
  // share one error path and one place that sets the id.
  std::string ref;
  absl::Status err;
  if (isHostRecord(d)) {
    absl::StatusOr<axclient::HostRecord> host = om.GetHostRecordByRef(d.Id());
    if (host.ok()) ref = host->Ref;
    err = host.status();
  } else {
    absl::StatusOr<axclient::FixedAddress> fixed = om.GetFixedAddressByRef(d.Id());
    if (fixed.ok()) ref = fixed->Ref;
    err = fixed.status();
  }
  if (!err.ok()) {
    return errorf(err, "Error getting IP from network block(%s): %s", cidr, err.message());
  }
  // Takes over the reference the appliance returned. Nothing else is written back: the attributes
  // keep the values already in the state.
  d.SetId(ref);
  label.Log("[DEBUG] %s: Completed Reading IP from the network block", d);
  return absl::OkStatus();
}

namespace {

// Keeps the message the same for both kinds of object; the network is named even when the address
// was given.
absl::Status allocationError(const std::string& cidr, const absl::Status& cause) {
  return errorf(cause, "Error allocating IP from network block(%s): %s", cidr, cause.message());
}

absl::Status updateError(const std::string& ref, const absl::Status& cause) {
  return errorf(cause, "Error updating IP from network block having reference (%s): %s", ref,
                cause.message());
}

// The inputs of create, read once. An empty ip asks for the next free address; mac is never empty
// by the time the create functions see it.
struct AllocationArgs {
  std::string view, vmName, ip, cidr, mac, vmID, zone, dnsView;
  bool enableDns = false;
};

absl::Status createHostRecord(plugin::ResourceData& d, const axclient::ObjectManager& om,
                              const AllocationArgs& a, const axclient::EA& ea) {
  // The call returns a record and a status side by side, and both can be filled at once. The name
  // joins machine and zone, "vm1" and "example.com" giving "vm1.example.com"; zone cannot be empty
  // here because isHostRecord has required it.
  auto [host, err] = om.CreateHostRecord(a.enableDns, a.vmName + "." + a.zone, a.view, a.dnsView,
                                         a.cidr, a.ip, a.mac, ea);
  // A record that was created but not read back still exists: keep its id.
  if (!host.Ref.empty()) d.SetId(host.Ref);
  if (!err.ok()) return allocationError(a.cidr, err);
  // Guards the front() below, which is undefined on an empty list. The id is already set, so the
  // record stays in the state despite the error.
  if (host.Ipv4Addrs.empty()) {
    return allocationError(a.cidr,
                           absl::InternalError("host record " + host.Ref + " has no address"));
  }
  d.Set("ip_addr", host.Ipv4Addrs.front().Ipv4Addr);
  return absl::OkStatus();
}

absl::Status createFixedAddress(plugin::ResourceData& d, const axclient::ObjectManager& om,
                                const AllocationArgs& a, const axclient::EA& ea) {
  absl::StatusOr<axclient::FixedAddress> fixed =
      om.AllocateIP(a.view, a.cidr, a.ip, a.mac, a.vmName, ea);
  // A StatusOr holds either an address or an error, so unlike the host record there is no
  // reference to save on failure.
  if (!fixed.ok()) return allocationError(a.cidr, fixed.status());
  d.Set("ip_addr", fixed->IPAddress);
  d.SetId(fixed->Ref);
  return absl::OkStatus();
}

// The host record's current first address, never an address not obtained.
absl::StatusOr<std::string> currentHostAddress(const axclient::ObjectManager& om,
                                               const std::string& ref) {
  absl::StatusOr<axclient::HostRecord> host = om.GetHostRecordByRef(ref);
  if (!host.ok()) return host.status();
  absl::StatusOr<std::string> addr = om.GetIpAddressFromHostRecord(*host);
  // The ok() test comes first because reading the value of a failed StatusOr is not allowed. An
  // empty address is turned into an error so that the update cannot send it.
  if (addr.ok() && addr->empty()) {
    return absl::InternalError("host record " + ref + " has no address");
  }
  return addr;
}

}  // namespace

absl::Status resourceIPAllocationRequest(plugin::ResourceData& d, const plugin::Meta& m) {
  kIPAllocationLabel.Log(
      "[DEBUG] %s: Beginning to request a next free IP from a required network block", d);
  AllocationArgs a;
  a.view = d.GetString("network_view_name");
  a.vmName = d.GetString("vm_name");
  a.ip = d.GetString("ip_addr");
  a.cidr = d.GetString("cidr");
  a.mac = d.GetString("mac_addr");
  a.vmID = d.GetString("vm_id");
  a.zone = d.GetString("zone");
  a.enableDns = d.GetBool("enable_dns");
  a.dnsView = d.GetString("dns_view");
  // Replaced here, before the kinds part, so that both send the all-zero MAC address when none is
  // configured.
  if (a.mac.empty()) a.mac = kZeroMac;
  axclient::EA ea;
  // Tags are added for non-empty values, so an unset vm_id leaves no empty "VM ID" tag behind.
  if (!a.vmName.empty()) ea["VM Name"] = a.vmName;
  if (!a.vmID.empty()) ea["VM ID"] = a.vmID;
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  absl::Status err =
      isHostRecord(d) ? createHostRecord(d, om, a, ea) : createFixedAddress(d, om, a, ea);
  // The id may be set even on this path, when a host record was created but a later step failed.
  if (!err.ok()) return err;
  kIPAllocationLabel.Log("[DEBUG] %s:completing Request of IP from required network block", d);
  return resourceIPAllocationGet(d, m);
}

absl::Status resourceIPAllocationGet(plugin::ResourceData& d, const plugin::Meta& m) {
  // Refuses an id of another object type before any request goes out.
  if (absl::Status err = checkAddressId(d, kAllocationType); !err.ok()) return err;
  return readAddressObject(d, m, kIPAllocationLabel);
}

absl::Status resourceIPAllocationUpdate(plugin::ResourceData& d, const plugin::Meta& m) {
  if (absl::Status err = checkAddressId(d, kAllocationType); !err.ok()) return err;
  kIPAllocationLabel.Log(
      "[DEBUG] %s: Updating the Parameters of the allocated IP in the specified network block", d);
  const std::string mac = d.GetString("mac_addr");
  const std::string vmID = d.GetString("vm_id");
  const std::string vmName = d.GetString("vm_name");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  // A copy of the id from before the update, so that the error texts name the object the call was
  // made for.
  const std::string ref = d.Id();
  if (isHostRecord(d)) {
    // The host record update writes an address along with the MAC address. Reading the present one
    // first lets the record keep it.
    absl::StatusOr<std::string> addr = currentHostAddress(om, ref);
    if (!addr.ok()) return updateError(ref, addr.status());
    absl::StatusOr<std::string> newRef = om.UpdateHostRecord(ref, *addr, mac, vmID, vmName);
    if (!newRef.ok()) return updateError(ref, newRef.status());
    // The update can hand back a different reference, and the read at the end looks the object up
    // by this id, so it has to be stored first.
    d.SetId(*newRef);
  } else {
    absl::StatusOr<std::optional<axclient::FixedAddress>> fixed =
        om.UpdateFixedAddress(ref, "MAC_ADDRESS", mac, vmID, vmName);
    if (!fixed.ok()) return updateError(ref, fixed.status());
    // The result has two layers: a failed call is caught above, while this catches a call that
    // succeeded but returned no object. Without it the next line would dereference an empty
    // optional.
    if (!*fixed) return updateError(ref, absl::InternalError(""));
    d.SetId((*fixed)->Ref);
  }
  kIPAllocationLabel.Log(
      "[DEBUG] %s: Updation of Parameters of allocated IP complete in the specified network block",
      d);
  return resourceIPAllocationGet(d, m);
}

absl::Status resourceIPAllocationRelease(plugin::ResourceData& d, const plugin::Meta& m) {
  if (absl::Status err = checkAddressId(d, kAllocationType); !err.ok()) return err;
  kIPAllocationLabel.Log(
      "[DEBUG] %s: Beginning Release of an allocated IP in the specified network block", d);
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  // Either call yields a reference or a status, so one check below covers both kinds.
  absl::StatusOr<std::string> ref =
      isHostRecord(d) ? om.DeleteHostRecord(d.Id()) : om.DeleteFixedAddress(d.Id());
  if (!ref.ok()) {
    return errorf(ref.status(), "Error Releasing IP from network block having reference (%s): %s",
                  d.Id(), ref.status().message());
  }
  // Cleared after the delete has succeeded: on failure the id stays, so the object remains in the
  // state and the release can be tried again.
  d.SetId("");
  kIPAllocationLabel.Log(
      "[DEBUG] %s: Finishing Release of allocated IP in the specified network block", d);
  return absl::OkStatus();
}

}  // namespace ambrix
