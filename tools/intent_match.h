// The orphans that open intents of a host state may have left: an object
// whose reference shows what the intent's create would have made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/state/state.h"
#include "orphans.h"

namespace ulexquery {

// One object to adopt: `plugin-host import address id`.
struct ImportLine {
  std::string address;
  std::string id;
};

// For each open intent (by address), the orphans whose kind is the one its
// resource type creates and whose reference's readable part shows the
// intent's planned values: the name (a record's composed name, a view's
// name) and the view, and the address or network. A next free address is
// not known before the create, so an allocation's address must lie in its
// network, and the object must carry the allocation's VM name. An intent of
// a type that creates no object of its own matches nothing. In the order of
// the intents, then of the orphans.
std::vector<ImportLine> MatchIntents(const std::map<std::string, host::StateResource>& intents,
                                     const std::vector<Orphan>& orphans);

}  // namespace ulexquery
