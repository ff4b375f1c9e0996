/*
 * Searches the appliance one kind at a time with a single shared set of attribute conditions and
 * appends what held does not name. Kinds whose reference alone decides go through collect; network
 * views and fixed addresses need further tests and have loops of their own. A failed search ends
 * the run with its error and drops what was found so far.
 */
#include "orphans.h"

#include <memory>
#include <optional>
#include <utility>

#include "axclient/object_manager.h"
#include "axclient/objects.h"

namespace ulexquery {

namespace {

using axclient::EASearch;

constexpr const char* kZeroMac = "00:00:00:00:00:00";

// Every object like blank that carries the conditions.
template <class T>
absl::StatusOr<std::vector<T>> searchOwned(const axclient::AXConnector& c, T blank,
                                           const std::shared_ptr<const EASearch>& conditions) {
  blank.eaSearch = conditions;
  axclient::ObjectList<T> found;
  if (absl::Status err = c.GetObject(blank, "", found); !err.ok()) return err;
  return std::move(found.items);
}

// (view, network) of every network reference in held.
std::set<std::pair<std::string, std::string>> heldNetworks(const std::set<std::string>& held) {
  std::set<std::pair<std::string, std::string>> out;
  for (const std::string& id : held) {
    // Ids that are not network references give nothing and are skipped. The view is part of the
    // key because the same CIDR may exist in two views.
    if (std::optional<axclient::Network> n = axclient::BuildNetworkFromRef(id)) {
      out.emplace(n->NetviewName, n->Cidr);
    }
  }
  return out;
}

// Appends what held does not name; nameOf gives an object's name.
template <class T, class NameOf>
absl::Status collect(const axclient::AXConnector& c, T blank,
                     const std::shared_ptr<const EASearch>& conditions,
                     const std::set<std::string>& held, NameOf nameOf, std::vector<Orphan>& out) {
  // Taken first, since blank is moved from on the next line.
  const std::string kind = blank.ObjectType();
  absl::StatusOr<std::vector<T>> found = searchOwned(c, std::move(blank), conditions);
  if (!found.ok()) return found.status();
  for (const T& obj : *found) {
    if (held.count(obj.Ref) == 0) out.push_back({kind, obj.Ref, nameOf(obj)});
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::vector<Orphan>> FindOrphans(const axclient::AXConnector& c,
                                                const std::string& cmpType,
                                                const std::string& tenant,
                                                const std::set<std::string>& held) {
  auto conditions = std::make_shared<EASearch>(EASearch{{"CMP Type", cmpType}});
  // Left out when empty, so that objects of every tenant are found rather than those with an empty
  // attribute.
  if (!tenant.empty()) (*conditions)["Tenant ID"] = tenant;
  std::vector<Orphan> out;

  // A view's id is its name, so a view is held by its name or reference.
  absl::StatusOr<std::vector<axclient::NetworkView>> views =
      searchOwned(c, axclient::NewNetworkView({}), conditions);
  if (!views.ok()) return views.status();
  for (const axclient::NetworkView& v : *views) {
    if (held.count(v.Name) == 0 && held.count(v.Ref) == 0) {
      out.push_back({"networkview", v.Ref, v.Name});
    }
  }

  absl::Status err = collect(
      c, axclient::NewNetwork({}), conditions, held,
      [](const axclient::Network& n) { return n.Cidr + " in " + n.NetviewName; }, out);
  if (!err.ok()) return err;

  // Built from held, not from the networks just found: the zero-MAC addresses of a network that is
  // itself an orphan are not filtered out.
  const auto networks = heldNetworks(held);
  absl::StatusOr<std::vector<axclient::FixedAddress>> fixed =
      searchOwned(c, axclient::NewFixedAddress({}), conditions);
  if (!fixed.ok()) return fixed.status();
  for (const axclient::FixedAddress& f : *fixed) {
    const bool ofNetwork = f.Mac == kZeroMac && f.Ea.count("VM ID") == 0 &&
                           networks.count({f.NetviewName, f.Cidr}) > 0;
    if (held.count(f.Ref) == 0 && !ofNetwork) {
      // The last field lets MatchIntents compare the VM name; the other kinds leave it empty.
      out.push_back({"fixedaddress", f.Ref, f.IPAddress + " in " + f.NetviewName, f.Name});
    }
  }

  auto byName = [](const auto& r) { return r.Name; };
  if (err = collect(c, axclient::NewHostRecord({}), conditions, held, byName, out); !err.ok()) {
    return err;
  }
  if (err = collect(c, axclient::NewRecordA({}), conditions, held, byName, out); !err.ok()) {
    return err;
  }
  err = collect(
      c, axclient::NewRecordPTR({}), conditions, held,
      [](const axclient::RecordPTR& r) { return r.PtrdName; }, out);
  if (!err.ok()) return err;
  if (err = collect(c, axclient::NewRecordCNAME({}), conditions, held, byName, out); !err.ok()) {
    return err;
  }
  return out;
}

}  // namespace ulexquery
