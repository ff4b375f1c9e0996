// Small file helpers shared by the state file, the state store and the
// runner, with the path helpers of paths.h. Errors name the path and the
// system's reason. The file operations go through a FileEnv (the POSIX one
// unless a test passes its own).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/state/own_file.h"
#include "host/state/paths.h"

namespace host {

class FileEnv;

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
// With `mode` (a user's file the host rewrites, such as a configuration
// fmt lays out), the new file is given that mode before the rename.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             FileEnv* env = nullptr, std::optional<mode_t> mode = std::nullopt);

}  // namespace host
