// "ambrix_network": an IPv4 network in a view, with a gateway fixed address
// and optional reserved addresses, all bound to the all-zero MAC.
#include <iostream>

#include "ambrix/resources.h"
#include "attributes.h"
#include "literal_checks.h"

namespace ambrix {

using plugin::Attribute;

namespace {
// Manages a network through four callbacks that share no state of their own: each builds a fresh
// manager from the metadata and the tenant id. Create makes the network first, then finds or
// allocates its gateway, then allocates the reserved addresses one by one, and ends by calling the
// read. Read and delete work from the state id, which holds the network's reference, so create
// must set it before it hands over.
constexpr const char* kNetworkType = "ambrix_network";
}  // namespace

// The update refuses every change, so each attribute forces a replacement.
plugin::Resource resourceNetwork() {
  return plugin::Resource{
      .schema =
          {
              attrs::networkViewName("Network view name available in QOSA Server.")
                  .RequiresReplace(),
              Attribute::String("network_name")
                  .Optional()
                  .RequiresReplace()
                  .Describe("The name of your network block."),
              attrs::cidr("The network block in cidr format.").RequiresReplace(),
              attrs::tenantID().RequiresReplace(),
              Attribute::Int("reserve_ip")
                  .Optional()
                  .RequiresReplace()
                  .Default(int64_t{0})
                  .Describe("The no of IP's you want to reserve."),
              Attribute::String("gateway").Optional().Computed().RequiresReplace().Describe(
                  "gateway ip address of your network block.By default first IPv4 address is set "
                  "as gateway address."),
          },
      .Create = resourceNetworkCreate,
      .Read = resourceNetworkRead,
      .Update = resourceNetworkUpdate,
      .Delete = resourceNetworkDelete,
      .identity = {"network_view_name", "cidr"},
      .CheckConfig =
          [](const plugin::ResourceData& d) {
            std::vector<std::string> found;
            checks::checkNetwork(d, "cidr", &found);
            checks::checkReserveFits(d, "reserve_ip", "cidr", &found);
            if (!d.GetString("gateway").empty()) {
              checks::checkIPv4(d, "gateway", &found);
              checks::checkInside(d, "gateway", "cidr", &found);
            }
            return found;
          },
  };
}

namespace {

// The three strings that the create steps share. It is filled by position, so a changed field
// order would still compile while swapping values.
struct NetworkArgs {
  std::string view;
  std::string cidr;
  std::string gateway;  // as configured, possibly empty
};

// The existing fixed address of the gateway, or a new one.
absl::StatusOr<axclient::FixedAddress> ensureGateway(const axclient::ObjectManager& om,
                                                     const NetworkArgs& a, const axclient::EA& ea) {
  // A failed look-up is treated like no address: the allocation decides.
  auto found = om.GetFixedAddress(a.view, a.cidr, a.gateway, "");
  if (found.ok() && *found) {
    std::cout << "Gateway already created" << std::flush;
    return **found;
  }
  return om.AllocateIP(a.view, a.cidr, a.gateway, kZeroMac, "", ea);
}

}  // namespace

// Stops at the first failing step and undoes nothing: addresses allocated before the failure stay
// in the network.
absl::Status resourceNetworkCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  kNetworkLabel.Log("[DEBUG] %s: Beginning network block Creation", d);
  NetworkArgs a{d.GetString("network_view_name"), d.GetString("cidr"), d.GetString("gateway")};
  const std::string networkName = d.GetString("network_name");
  const int64_t reserveIP = d.GetInt("reserve_ip");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;
  const axclient::EA ea;

  auto network = om.CreateNetwork(a.view, a.cidr, networkName);
  // A successful answer without a network is an error too: errorf turns its OK status into
  // Unknown, so the create cannot pass as done. No id is set here, as there is no reference to
  // keep.
  if (!network.ok() || !*network) {
    return errorf(network.status(), "Creation of network block failed in network view (%s) : %s",
                  a.view, network.status().message());
  }
  // From here on the network exists: a later failure keeps its reference as
  // the id so the host still knows it and a destroy can remove it.
  const std::string networkRef = (*network)->Ref;
  auto gateway = ensureGateway(om, a, ea);
  if (!gateway.ok()) {
    d.SetId(networkRef);
    return errorf(gateway.status(), "Gateway Creation failed in network block(%s) error: %s",
                  a.cidr, gateway.status().message());
  }
  // With reserve_ip 3 this allocates for i = 1, 2 and 3; with the default 0, or a negative number,
  // the body never runs.
  for (int64_t i = 1; i <= reserveIP; ++i) {
    auto reserved = om.AllocateIP(a.view, a.cidr, a.gateway, kZeroMac, "", ea);
    if (!reserved.ok()) {
      // The gateway is already settled at this point, so its address is kept along with the
      // reference.
      d.Set("gateway", gateway->IPAddress);
      d.SetId(networkRef);
      return errorf(reserved.status(), "Reservation in network block failed in network view(%s):%s",
                    a.view, reserved.status().message());
    }
  }
  // Stores the address actually in use, which matters when none was configured. It has to happen
  // here because the read refreshes the id alone.
  d.Set("gateway", gateway->IPAddress);
  d.SetId(networkRef);
  kNetworkLabel.Log("[DEBUG] %s: Creation on network block complete", d);
  return resourceNetworkRead(d, m);
}

absl::Status resourceNetworkRead(plugin::ResourceData& d, const plugin::Meta& m) {
  // Only the part before the first slash counts: an id starting with "network/" passes, one
  // starting with "record:ptr/" is refused before any request.
  if (absl::Status err = checkIdType(d.Id(), kNetworkType, {"network"}); !err.ok()) return err;
  kNetworkLabel.Log("[DEBUG] %s: Reading the required network block", d);
  const std::string view = d.GetString("network_view_name");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  auto network = om.GetNetworkwithref(d.Id());
  // The id stays in place on failure. The error keeps the code of its cause, so the host can tell
  // NotFound from other failures.
  if (!network.ok()) {
    return errorf(network.status(), "Getting Network block from network view (%s) failed : %s",
                  view, network.status().message());
  }
  d.SetId(network->Ref);
  kNetworkLabel.Log("[DEBUG] %s: Completed reading network block", d);
  return absl::OkStatus();
}

absl::Status resourceNetworkUpdate(plugin::ResourceData&, const plugin::Meta&) {
  return absl::UnimplementedError("network updation is not supported");
}

absl::Status resourceNetworkDelete(plugin::ResourceData& d, const plugin::Meta& m) {
  if (absl::Status err = checkIdType(d.Id(), kNetworkType, {"network"}); !err.ok()) return err;
  kNetworkLabel.Log("[DEBUG] %s: Beginning Deletion of network block", d);
  const std::string view = d.GetString("network_view_name");
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  auto ref = om.DeleteNetwork(d.Id(), view);
  // Returning here leaves the id set, so the network remains in the state and the delete can be
  // repeated.
  if (!ref.ok()) {
    return errorf(ref.status(), "Deletion of Network block failed from network view(%s): %s", view,
                  ref.status().message());
  }
  // Cleared only after the appliance confirmed the deletion. The closing log line therefore shows
  // "<new resource>" in place of the old reference.
  d.SetId("");
  kNetworkLabel.Log("[DEBUG] %s: Deletion of network block complete", d);
  return absl::OkStatus();
}

}  // namespace ambrix
