// "ambrix_network_view": a view declared by name. The state id is the view's
// name, not its reference. Deleting only forgets it; the view stays, which
// is why it cannot be replaced.
#include "ambrix/resources.h"
#include "attributes.h"

namespace ambrix {

// The update refuses every change, so each attribute forces a replacement,
// and the schema says why the host must not plan one.
plugin::Resource resourceNetworkView() {
  return plugin::Resource{
      .schema =
          {
              plugin::Attribute::String("network_view_name")
                  .Required()
                  .RequiresReplace()
                  .Describe("Desired name of the view shown in QOSA appliance."),
              attrs::tenantID().RequiresReplace(),
          },
      .Create = resourceNetworkViewCreate,
      .Read = resourceNetworkViewRead,
      .Update = resourceNetworkViewUpdate,
      .Delete = resourceNetworkViewDelete,
      .cannotReplaceReason =
          "deleting a network view leaves it on the appliance, so a new view of the same name "
          "would fail with \"already exists\"; remove the view on the appliance first",
      .deleteKeepsObject = true,
      .identity = {"network_view_name"},
  };
}

absl::Status resourceNetworkViewCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  kNetworkViewLabel.Log("[DEBUG] %s: Beginning network view Creation", d);
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  auto view = om.CreateNetworkView(d.GetString("network_view_name"));
  if (!view.ok())
    return errorf(view.status(), "Failed to create Network View : %s", view.status().message());
  d.SetId(view->Name);
  kNetworkViewLabel.Log("[DEBUG] %s: Completed network view Creation", d);
  return resourceNetworkViewRead(d, m);
}

absl::Status resourceNetworkViewRead(plugin::ResourceData& d, const plugin::Meta& m) {
  kNetworkViewLabel.Log("[DEBUG] %s: Beginning to get network view ", d);
  absl::StatusOr<axclient::ObjectManager> manager = newManager(m, d.GetString("tenant_id"));
  if (!manager.ok()) return manager.status();
  const axclient::ObjectManager& om = *manager;

  // An empty name would search without a criterion and match any view.
  std::optional<axclient::NetworkView> view;
  if (!d.Id().empty()) {
    auto found = om.GetNetworkView(d.Id());
    if (!found.ok())
      return errorf(found.status(), "Failed to get Network View : %s", found.status().message());
    // A match without a name proves nothing; the view is not gone.
    if (*found && (*found)->Name.empty()) {
      return errorf(absl::StatusCode::kInternal,
                    "Failed to get Network View : the answer to the search for %s names no view",
                    d.Id());
    }
    view = *std::move(found);
  }
  if (!view) {
    // Gone from the appliance: an empty id makes the host plan a new one.
    kNetworkViewLabel.Log("[DEBUG] %s: network view not found", d);
    d.SetId("");
    return absl::OkStatus();
  }
  d.SetId(view->Name);
  kNetworkViewLabel.Log("[DEBUG] %s: got Network View", d);
  return absl::OkStatus();
}

absl::Status resourceNetworkViewUpdate(plugin::ResourceData&, const plugin::Meta&) {
  return absl::UnimplementedError("network view updation is not supported");
}

absl::Status resourceNetworkViewDelete(plugin::ResourceData& d, const plugin::Meta&) {
  d.SetId("");
  return absl::OkStatus();
}

}  // namespace ambrix
