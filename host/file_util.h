// Small file helpers shared by the state file, the state store and the
// runner. Errors name the path and the system's reason.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace host {

// The directory part of a path: "." for a bare name, "/" for a file in the root.
std::string DirOf(const std::string& path);

// "WHAT PATH: <strerror(errno)>", for the errno of the call that just failed.
std::string SysError(const std::string& what, const std::string& path);

// Makes the directory entries of path's directory durable (a created or
// renamed file survives a crash only once they are). Best effort.
void SyncDirOf(const std::string& path);

// Writes all of data to fd, retrying short writes and interruptions.
absl::Status WriteAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file into out; `missing` tells whether it did not exist
// (then no error). `what` names the file's role in the error.
absl::Status ReadWholeFile(const std::string& path, const std::string& what, std::string* out,
                           bool* missing);

// Replaces path with data atomically (temporary file beside it, fsync,
// rename, directory sync). On any failure the old file stays.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace host
