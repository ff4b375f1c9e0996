// The resource ids a host state holds, read from its files (STATE and
// STATE.journal beside it, as host/README.md "State file" describes them).
// Only reads: the files are opened read-only and never locked or changed, so
// a host may be writing them at the same time.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace ulexquery {

// The ids of every resource in the state at path: STATE's resources with
// the journal's "put" and "remove" lines applied in order, together with
// every id STATE itself lists. The second half keeps a resource that a
// journal line older than STATE would remove (a crash between writing STATE
// and emptying the journal): an id counts as held whenever either form
// holds it. Members of a line other than "put" and "remove" are ignored.
//
// A missing STATE or journal is empty, but at least one must exist
// (NotFound otherwise: a mistyped path would list every object). A last
// journal line that is cut short or not JSON is a write that never
// completed and is ignored; any other line that is not valid is DataLoss
// naming the file and the line, as is a STATE that does not parse.
absl::StatusOr<std::set<std::string>> ReadStateIds(const std::string& path);

// The same over the two files' texts (nullptr: the file is missing); paths
// are only named in errors.
absl::StatusOr<std::set<std::string>> StateIdsFromText(const std::string* state,
                                                       const std::string* journal,
                                                       const std::string& path);

}  // namespace ulexquery
