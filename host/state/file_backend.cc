#include "host/state/file_backend.h"

#include "host/state/file_util.h"

namespace host {

FileBackend::FileBackend(std::string path, FileEnv* env)
    : env_(env ? env : FileEnv::Default()),
      path_(std::move(path)),
      journalPath_(JournalPath(path_)) {}

FileBackend::~FileBackend() {
  if (journal_) journal_->Close().IgnoreError();  // everything in it was synced
}

absl::StatusOr<State> FileBackend::Load() { return LoadState(path_, env_); }

absl::StatusOr<std::unique_ptr<HeldLock>> FileBackend::TryLock() {
  absl::StatusOr<std::unique_ptr<StateLock>> lock = StateLock::Acquire(path_);
  if (!lock.ok()) return lock.status();
  return std::unique_ptr<HeldLock>(*std::move(lock));
}

BackendSizes FileBackend::Sizes() { return {env_->Size(path_), env_->Size(journalPath_)}; }

absl::Status FileBackend::Append(std::string_view lines) {
  if (!journal_) {
    bool created = false;
    absl::StatusOr<std::unique_ptr<WritableFile>> f = env_->OpenAppend(journalPath_, &created);
    if (!f.ok()) return f.status();
    journal_ = *std::move(f);
    journalKnownInDir_ = !created;
  }
  absl::Status err = journal_->Append(lines);
  if (err.ok()) err = journal_->Sync();
  if (err.ok() && !journalKnownInDir_) {
    // A new file survives a crash only once its directory entry does.
    err = env_->SyncDir(journalPath_);
    journalKnownInDir_ = err.ok();
  }
  return err;
}

absl::Status FileBackend::Fold(const std::string& text, bool* replaced) {
  *replaced = false;
  if (absl::Status err = WriteFileAtomic(path_, text, env_); !err.ok()) return err;
  *replaced = true;
  // STATE now holds every journal line, and numbers them as older: emptying
  // the journal only keeps it small, so a crash before it is synced loses
  // nothing.
  if (journal_) {
    absl::Status err = journal_->Truncate();
    return err.ok() ? journal_->Sync() : err;
  }
  return env_->Truncate(journalPath_);
}

absl::Status FileBackend::Backup() {
  absl::Status err = writeBackup();
  if (err.ok()) return err;
  // An older backup would pass for the state before this run: it goes.
  const std::string backup = BackupPath(path_);
  std::string message =
      "the state's backup " + backup + " was not written (" + std::string(err.message()) + ")";
  if (absl::Status removed = env_->Remove(backup); removed.ok()) {
    message += "; no backup is kept for this run";
  } else {
    message += "; and the older backup could not be removed (" + std::string(removed.message()) +
               "): it is not the state before this run";
  }
  return absl::Status(err.code(), message);
}

absl::Status FileBackend::writeBackup() {
  // Nothing has been written yet, so the files still hold the state as
  // loaded: without a journal, STATE's own bytes are the backup.
  if (env_->Size(journalPath_) == 0) {
    std::string text;
    bool missing = false;
    if (absl::Status read = env_->Read(path_, "state", kMaxStateBytes, &text, &missing); !read.ok())
      return read;
    if (!missing) return WriteFileAtomic(BackupPath(path_), text, env_);
  }
  absl::StatusOr<State> before = LoadState(path_, env_);
  if (!before.ok()) return before.status();
  return WriteFileAtomic(BackupPath(path_), SerializeState(*before), env_);
}

}  // namespace host
