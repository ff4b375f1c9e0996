// Small file helpers shared by the state file, the state store and the
// runner, with the path helpers of paths.h. Errors name the path and the
// system's reason. The file operations go through a FileEnv (the POSIX one
// unless a test passes its own).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "host/state/paths.h"

namespace host {

class FileEnv;

// Reads a whole file into out; `missing` tells whether it did not exist
// (then no error). `what` names the file's role in the error.
absl::Status ReadWholeFile(const std::string& path, const std::string& what, std::string* out,
                           bool* missing, FileEnv* env = nullptr);

// Replaces path with data atomically: PATH.tmp is written and synced, renamed
// over path, and the directory is synced. A failure before the rename leaves
// the old file (and removes the temporary one); a failure of the directory
// sync is reported although path already holds data, as the rename may not
// survive a crash.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             FileEnv* env = nullptr);

}  // namespace host
