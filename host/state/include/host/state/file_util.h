// Small file helpers shared by the state file, the state store and the
// runner. Errors name the path and the system's reason. The file operations
// go through a FileEnv (the POSIX one unless a test passes its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace host {

class FileEnv;

// The directory part of a path: "." for a bare name, "/" for a file in the root.
std::string DirOf(const std::string& path);

// path made absolute against the working directory, with "." and ".."
// taken out lexically (links are not followed).
std::string AbsolutePath(const std::string& path);

// The real path of a file that exists (every link followed, "." and ".."
// taken out); AbsolutePath otherwise.
std::string RealPath(const std::string& path);

// Whether a and b name one file: the same device and inode when both
// exist (links followed); else the same real path of the folder, and the
// same name in it. A path that exists is never the same as one that does
// not.
bool SameFile(const std::string& a, const std::string& b);

// "WHAT PATH: <strerror(errno)>", for the errno of the call that just failed.
std::string SysError(const std::string& what, const std::string& path);

// What a file the host keeps open for writing (journal, lock, log) must
// be when it exists already: it was not made by another user to be
// written through.
struct OwnFileRules {
  bool privateMode = false;  // it holds secrets: made 0600 when group or others have access
  bool devices = false;      // a character device (/dev/null) serves too
};

// Opens path with `flags` (the access mode, O_APPEND), creating it with
// mode 0600 when missing, without following a symbolic link in its last
// component, and
// checks what was opened: a regular file (or a device, when allowed) owned
// by this user, made private when the rules ask. PermissionDenied naming
// `what` and path when the file is refused, Internal when the system
// fails. `created` (may be null) tells whether this call made the file.
absl::StatusOr<int> OpenOwnFile(const std::string& path, int flags, const std::string& what,
                                OwnFileRules rules, bool* created = nullptr);

// The largest file of each kind that a run reads; a larger one is refused
// (host/README.md states them).
inline constexpr uint64_t kMaxConfigBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxStateBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxPlanBytes = uint64_t{1} << 30;

// Reads a whole file of at most limit bytes into out, as FileEnv::Read does
// (the one checked, bounded read of every file a run is given); `missing`
// tells whether it did not exist (then no error). `what` names the file's
// role in the error. With `missing` null, a missing file is an error too.
absl::Status ReadWholeFile(const std::string& path, const std::string& what, uint64_t limit,
                           std::string* out, bool* missing = nullptr, FileEnv* env = nullptr);

// Replaces path with data atomically: a new temporary file beside it
// (PATH.tmp.XXXXXX, a random name made afresh with mode 0600, never an
// existing file or link) is written and synced, renamed over path, and the
// directory is synced. So path is then a file of this user readable by no
// other. A failure before the rename leaves the old file (and removes the
// temporary one); a failure of the directory sync is reported although path
// already holds data, as the rename may not survive a crash.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             FileEnv* env = nullptr);

}  // namespace host
