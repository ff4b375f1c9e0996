// "ambrix_network_view": a view declared by name. The state id is the view's
// name, not its reference. Deleting only forgets it; the view stays.
#include "ambrix/resources.h"

namespace ambrix {

absl::Status resourceNetworkViewCreate(plugin::ResourceData& d, const plugin::Meta& m) {
  kNetworkViewLabel.Log("[DEBUG] %s: Beginning network view Creation", d);
  auto [om, merr] = newManager(m, d.GetString("tenant_id"));
  if (!merr.ok()) return merr;

  auto [view, err] = om.CreateNetworkView(d.GetString("network_view_name"));
  if (err) return errorf("Failed to create Network View : %s", err.message());
  d.SetId(view.Name);
  kNetworkViewLabel.Log("[DEBUG] %s: Completed network view Creation", d);
  return resourceNetworkViewRead(d, m);
}

absl::Status resourceNetworkViewRead(plugin::ResourceData& d, const plugin::Meta& m) {
  kNetworkViewLabel.Log("[DEBUG] %s: Beginning to get network view ", d);
  auto [om, merr] = newManager(m, d.GetString("tenant_id"));
  if (!merr.ok()) return merr;

  // An empty name would search without a criterion and match any view.
  std::optional<axclient::NetworkView> view;
  if (!d.Id().empty()) {
    auto [found, err] = om.GetNetworkView(d.Id());
    if (err) return errorf("Failed to get Network View : %s", err.message());
    // A match without a name proves nothing; the view is not gone.
    if (found && found->Name.empty()) {
      return errorf("Failed to get Network View : the answer to the search for %s names no view",
                    d.Id());
    }
    view = std::move(found);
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
