// The local file backend: STATE, STATE.journal, STATE.backup and the flock on
// STATE.lock, in the formats and with the guarantees of state.h and
// state_store.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/state/file_env.h"
#include "host/state/state_backend.h"

namespace host {

class FileBackend final : public StateBackend {
 public:
  // The state at `path` (resolved already, see ResolveStatePath), written
  // through env (the POSIX one when null), which must outlive the backend.
  explicit FileBackend(std::string path, FileEnv* env = nullptr);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  const std::string& path() const { return path_; }

  std::string Describe() const override { return "the state " + path_; }
  absl::StatusOr<State> Load() override;
  // The flock on STATE.lock, refused with "state is locked by another run
  // (pid N)".
  absl::StatusOr<std::unique_ptr<HeldLock>> TryLock() override;
  BackendSizes Sizes() override;
  // A journal left by an earlier run may end in a torn line.
  bool ChangesMayBeTorn() override { return env_->Size(journalPath_) > 0; }
  // Appended to the journal and synced (fdatasync; a new journal's folder
  // too).
  absl::Status Append(std::string_view lines) override;
  // A new STATE from a new temporary file, synced, renamed and its folder
  // synced; then the journal emptied and synced.
  absl::Status Fold(const std::string& text, bool* replaced) override;
  // STATE.backup, written as STATE is.
  absl::Status Backup() override;

 private:
  absl::Status writeBackup();

  FileEnv* const env_;
  const std::string path_;
  const std::string journalPath_;
  // Writer thread only.
  std::unique_ptr<WritableFile> journal_;
  bool journalKnownInDir_ = false;  // its directory entry is on disk
};

}  // namespace host
