// Objects on the appliance that the provider made and that no host state
// holds: what a crash or a lost answer can leave behind.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "axclient/connector.h"

namespace ulexquery {

struct Orphan {
  std::string kind;         // the appliance object type: "networkview", "record:a", ...
  std::string ref;          // its reference
  std::string name;         // what it is called: a name, a network or an address
  std::string vmName = {};  // fixed addresses: the VM name they carry; else empty
};

// Searches each kind of object the provider creates (network views,
// networks, fixed addresses, host, A, PTR and CNAME records) for those that
// carry its ownership attributes ("CMP Type" cmpType, and "Tenant ID" tenant
// when tenant is not empty), and keeps those whose reference no id in held
// names (a network view's id is its name). A network's gateway and reserved
// addresses are fixed addresses with the all-zero MAC and no "VM ID" in a
// network that held names: they belong to that network and are kept out.
// Sends only reads; the first failed search is the error. In the order of
// the kinds above, each kind in the appliance's order.
absl::StatusOr<std::vector<Orphan>> FindOrphans(const axclient::AXConnector& c,
                                                const std::string& cmpType,
                                                const std::string& tenant,
                                                const std::set<std::string>& held);

}  // namespace ulexquery
