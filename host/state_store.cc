#include "host/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/file_util.h"

namespace host {

namespace {

// Below this size the journal is not folded into STATE before Flush: small
// states would otherwise be rewritten every few changes.
constexpr size_t kMinFoldBytes = 64 * 1024;

size_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<size_t>(st.st_size);
}

}  // namespace

StateStore::StateStore(std::string path, State initial)
    : path_(std::move(path)),
      journalPath_(JournalPath(path_)),
      serial_(initial.serial),
      protocol_(initial.protocol) {
  for (auto& [addr, r] : initial.resources) {
    std::string json = SerializeResource(r);
    entries_.emplace(addr, Entry{std::move(r), std::move(json)});
  }
  snapshotBytes_ = fileSize(path_);
  // A journal left by an earlier run may end in a torn line: never append
  // to it, fold it into STATE with the first write.
  journalBytes_ = fileSize(journalPath_);
  needSnapshot_ = journalBytes_ > 0;
  writer_ = std::thread([this] { writerLoop(); });
}

StateStore::~StateStore() {
  Flush().IgnoreError();  // whoever cared has flushed and seen the error
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
  if (journalFd_ >= 0) ::close(journalFd_);
}

void StateStore::queueLocked(std::string line, std::string address, Done done) {
  pendingLines_ += line;
  pending_.push_back(Change{std::move(address), std::move(done)});
  ++changes_;
}

void StateStore::Put(StateResource r, Done done) {
  std::string addr = r.address();
  std::string json = SerializeResource(r);
  std::string line = "{\"put\":" + json + "}\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[addr] = Entry{std::move(r), std::move(json)};
    queueLocked(std::move(line), addr, std::move(done));
  }
  cv_.notify_all();
}

void StateStore::Remove(const std::string& address, Done done) {
  std::string line =
      "{\"remove\":" + Json(address).dump(-1, ' ', false, Json::error_handler_t::replace) + "}\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(address);
    queueLocked(std::move(line), address, std::move(done));
  }
  cv_.notify_all();
}

void StateStore::SetProtocol(int version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (protocol_ == version) return;
    protocol_ = version;
    queueLocked("{\"protocol\":" + std::to_string(version) + "}\n", "", nullptr);
  }
  cv_.notify_all();
}

std::optional<StateResource> StateStore::Get(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.resource;
}

std::vector<StateResource> StateStore::Resources() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StateResource> out;
  out.reserve(entries_.size());
  for (const auto& [addr, e] : entries_) out.push_back(e.resource);
  return out;
}

bool StateStore::WriteFailed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writeFailed_;
}

std::vector<std::string> StateStore::Unrecorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unrecorded_;
}

absl::Status StateStore::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t want = ++foldWanted_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return foldDone_ >= want; });
  absl::Status err = writeError_;
  writeError_ = absl::OkStatus();
  return err;
}

void StateStore::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = changes_;
  cv_.wait(lock, [&] { return written_ >= target; });
}

absl::Status StateStore::appendJournal(std::string_view lines) {
  if (journalFd_ < 0) {
    const bool existed = ::access(journalPath_.c_str(), F_OK) == 0;
    journalFd_ = ::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journalFd_ < 0) return absl::InternalError(SysError("cannot open", journalPath_));
    journalKnownInDir_ = existed;
  }
  absl::Status err = WriteAll(journalFd_, lines, journalPath_);
  if (err.ok() && ::fdatasync(journalFd_) != 0) {
    err = absl::InternalError(SysError("cannot sync", journalPath_));
  }
  if (err.ok() && !journalKnownInDir_) {
    // A new file survives a crash only once its directory entry does.
    SyncDirOf(journalPath_);
    journalKnownInDir_ = true;
  }
  return err;
}

absl::Status StateStore::appendLines(std::string_view lines) {
  absl::Status err = appendJournal(lines);
  if (!err.ok()) {
    needSnapshot_ = true;  // the journal may end in a partial line now
  } else {
    journalBytes_ += lines.size();
  }
  return err;
}

absl::Status StateStore::writeSnapshot(const std::string& text) {
  if (absl::Status err = WriteFileAtomic(path_, text); !err.ok()) return err;
  // STATE now holds everything the journal did.
  if (journalFd_ >= 0) {
    if (::ftruncate(journalFd_, 0) != 0) {
      return absl::InternalError(SysError("cannot empty", journalPath_));
    }
  } else if (::truncate(journalPath_.c_str(), 0) != 0 && errno != ENOENT) {
    return absl::InternalError(SysError("cannot empty", journalPath_));
  }
  return absl::OkStatus();
}

void StateStore::writerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || changes_ > written_ || foldWanted_ > foldDone_; });
    const bool foldAsked = foldWanted_ > foldDone_;
    if (changes_ == written_ && !foldAsked) return;  // stopping, nothing left
    const uint64_t target = changes_;
    const uint64_t foldTarget = foldWanted_;
    std::string lines;
    lines.swap(pendingLines_);
    std::vector<Change> batch;
    batch.swap(pending_);
    const bool anything = !lines.empty() || journalBytes_ > 0 || needSnapshot_;
    const bool snapshot = needSnapshot_ || (foldAsked && anything) ||
                          journalBytes_ + lines.size() > std::max(snapshotBytes_, kMinFoldBytes);
    std::string text;
    if (snapshot) {
      std::vector<const std::string*> parts;
      parts.reserve(entries_.size());
      for (const auto& [addr, e] : entries_) parts.push_back(&e.json);
      text = SerializeState(++serial_, protocol_, parts);
    }
    lock.unlock();
    absl::Status err;
    bool recorded = false;  // this batch, and the held changes with it, is on disk
    if (snapshot) {
      const bool journalSound = !needSnapshot_;
      err = writeSnapshot(text);
      if (err.ok()) {
        needSnapshot_ = false;
        journalBytes_ = 0;
        snapshotBytes_ = text.size();
        recorded = true;
      } else if (journalSound && !lines.empty()) {
        // The changes still reach the disk through the journal. Nothing is
        // held while the journal is sound.
        recorded = appendLines(lines).ok();
      } else {
        needSnapshot_ = true;
      }
    } else if (!lines.empty()) {
      err = appendLines(lines);
      recorded = err.ok();
    }
    held_.insert(held_.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    std::vector<Change> report;
    if (recorded) report.swap(held_);
    for (const Change& c : report) {
      if (c.done) c.done();
    }
    lock.lock();
    written_ = target;
    if (foldAsked) foldDone_ = foldTarget;
    if (!err.ok() && writeError_.ok()) writeError_ = err;
    if (!err.ok()) writeFailed_ = true;
    unrecorded_.clear();
    for (const Change& c : held_) {
      if (!c.address.empty()) unrecorded_.push_back(c.address);
    }
    std::sort(unrecorded_.begin(), unrecorded_.end());
    unrecorded_.erase(std::unique(unrecorded_.begin(), unrecorded_.end()), unrecorded_.end());
    cv_.notify_all();
  }
}

}  // namespace host
