// What the host may show beside a callback's error: the appliance's own
// sentence, a hint where the fix is known, and the id that imports an object
// that exists already. The error's code and text stay as they are.
#pragma once

#include <chrono>

#include "axclient/connector.h"
#include "plugin/plugin.h"

namespace ambrix {

// How a connection check went that got no answer: its sends, all the time
// it took.
struct CheckTally {
  int sends = 0;
  std::chrono::seconds took{0};
};

// `err` with the details its causes allow (none for OK): the appliance's
// `text` as the remote message, and for a failed exchange a hint naming the
// certificate settings, the server and port tried, the name that did not
// resolve, or the time limit and its setting (with the check's sends and
// whole time, when `tally` is given). A hint already set stays.
absl::Status Explained(absl::Status err, const axclient::HostConfig& host,
                       const axclient::TransportConfig& transport,
                       const CheckTally* tally = nullptr);

// The resource with each callback's error Explained against the metadata's
// Connector (unchanged without one).
plugin::Resource Explaining(plugin::Resource r);

// The network view's create, which also names the id that imports a view of
// the same name when the appliance refused the create and holds such a view
// (looked up once more after the refusal).
plugin::ResourceFunc NetworkViewCreateNamingImport(plugin::ResourceFunc create);

}  // namespace ambrix
