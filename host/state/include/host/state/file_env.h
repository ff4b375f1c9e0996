// The file operations under the state: a small pure-virtual interface, so
// that tests can fail, tear or "crash" any single step of a write, and the
// POSIX implementation every run uses. Errors name the path and the
// system's reason ("cannot sync PATH: No space left on device").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace host {

// A file open for writing at its end. Not thread-safe: one writer at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data at the end of the file; on failure some of it may be
  // there. Nothing is durable before Sync.
  virtual absl::Status Append(std::string_view data) = 0;
  // Makes what was appended (and the file's size) durable: fdatasync.
  virtual absl::Status Sync() = 0;
  // Cuts the file to zero bytes (not durable before Sync).
  virtual absl::Status Truncate() = 0;
  // Closes the file; a later call of any kind fails.
  virtual absl::Status Close() = 0;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // The process-wide POSIX implementation; never deleted.
  static FileEnv* Default();

  // Opens path for appending, created with mode 0600 when missing (its
  // directory entry is then durable only after SyncDir). `created` (may be
  // null) tells whether it was. A symbolic link is not followed, and a file
  // that exists must be a regular file of this user (PermissionDenied
  // otherwise); it is made private (0600), as it holds secrets.
  virtual absl::StatusOr<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                                   bool* created) = 0;
  // Creates path as a new file, mode 0600, for writing. Nothing that
  // exists there is reused or followed: AlreadyExists when any name (a
  // file, a folder, a link) is in the way.
  virtual absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) = 0;
  // Reads a whole file into out; `missing` tells whether it did not exist
  // (then no error; when null, a missing file is a NotFound error). Anything but a regular file of
  // at most `limit` bytes is refused before it is read (common/read_file.h: a FIFO does not block,
  // a device is not read), with the code of common::ReadRegularFile and "cannot read WHAT PATH:
  // REASON", `what` naming the file's role.
  virtual absl::Status Read(const std::string& path, const std::string& what, uint64_t limit,
                            std::string* out, bool* missing) = 0;
  // Replaces to with from in one step (rename); durable after SyncDir.
  virtual absl::Status Rename(const std::string& from, const std::string& to) = 0;
  // Empties path, if it exists, and makes that durable.
  virtual absl::Status Truncate(const std::string& path) = 0;
  // Removes path; a missing file is no error.
  virtual absl::Status Remove(const std::string& path) = 0;
  // Makes the directory entries of the directory holding path durable.
  virtual absl::Status SyncDir(const std::string& path) = 0;
  // The size of a regular file, 0 when it is missing or not a regular file.
  virtual uint64_t Size(const std::string& path) = 0;
};

// Forwards every call to a target, which it does not own; tests derive
// from it to change single calls.
class FileEnvWrapper : public FileEnv {
 public:
  explicit FileEnvWrapper(FileEnv* target) : target_(target) {}
  FileEnv* target() const { return target_; }

  absl::StatusOr<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           bool* created) override {
    return target_->OpenAppend(path, created);
  }
  absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) override {
    return target_->Create(path);
  }
  absl::Status Read(const std::string& path, const std::string& what, uint64_t limit,
                    std::string* out, bool* missing) override {
    return target_->Read(path, what, limit, out, missing);
  }
  absl::Status Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  absl::Status Truncate(const std::string& path) override { return target_->Truncate(path); }
  absl::Status Remove(const std::string& path) override { return target_->Remove(path); }
  absl::Status SyncDir(const std::string& path) override { return target_->SyncDir(path); }
  uint64_t Size(const std::string& path) override { return target_->Size(path); }

 private:
  FileEnv* target_;
};

}  // namespace host
