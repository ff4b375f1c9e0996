// Opening a file the host keeps open for writing (the journal, the lock,
// the log) so that nobody else's file or link is written through.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace host {

// What a file the host keeps open for writing (journal, lock, log) must
// be when it exists already: it was not made by another user to be
// written through.
struct OwnFileRules {
  bool privateMode = false;  // it holds secrets: made 0600 when group or others have access
  bool devices = false;      // a character device (/dev/null) serves too
};

// Opens path with `flags` (the access mode, O_APPEND), creating it with
// mode 0600 when missing, without following a symbolic link in its last
// component, and checks what was opened: a regular file (or a device, when
// allowed) owned by this user, made private when the rules ask.
// PermissionDenied naming `what` and path when the file is refused, Internal
// when the system fails. `created` (may be null) tells whether this call
// made the file.
absl::StatusOr<int> OpenOwnFile(const std::string& path, int flags, const std::string& what,
                                OwnFileRules rules, bool* created = nullptr);

}  // namespace host
