#include "host/state/state_store.h"

#include <pthread.h>

#include <algorithm>

#include "host/state/file_backend.h"
#include "host/state/file_util.h"

namespace host {

namespace {

// Below this size the journal is not folded into STATE before Flush: small
// states would otherwise be rewritten every few changes.
constexpr size_t kMinFoldBytes = 64 * 1024;

}  // namespace

StoredState ToStored(const State& state) {
  StoredState out{state.serial, state.lineage, state.seq, state.protocol, state.config, {}, {},
                  state.outputs};
  for (const auto& [addr, r] : state.resources) out.entries.emplace(addr, SerializeResource(r));
  for (const auto& [addr, r] : state.intents) out.intents.emplace(addr, SerializeResource(r));
  return out;
}

StateStore::StateStore(std::string path, StoredState initial, FileEnv* env)
    : StateStore(std::make_unique<FileBackend>(std::move(path), env), nullptr, std::move(initial)) {
}

StateStore::StateStore(StateBackend* backend, StoredState initial)
    : StateStore(nullptr, backend, std::move(initial)) {}

StateStore::StateStore(std::unique_ptr<StateBackend> owned, StateBackend* backend,
                       StoredState initial)
    : owned_(std::move(owned)),
      backend_(owned_ ? owned_.get() : backend),
      serial_(initial.serial),
      lineage_(initial.lineage.empty() ? NewLineage() : initial.lineage),
      seq_(initial.seq),
      protocol_(initial.protocol),
      config_(initial.config) {
  common::MutexLock lock(&mu_);  // nothing else runs yet; it satisfies the annotations
  entries_ = std::move(initial.entries);
  intents_ = std::move(initial.intents);
  outputs_ = std::move(initial.outputs);
  const BackendSizes sizes = backend_->Sizes();
  snapshotBytes_ = sizes.state;
  journalBytes_ = sizes.changes;
  // Changes left by an earlier run may end in a torn one: never append to
  // them, fold them into the state with the first write.
  needSnapshot_ = backend_->ChangesMayBeTorn();
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "state-writer");
    writerLoop();
  });
}

StateStore::~StateStore() {
  Flush().IgnoreError();  // whoever cared has flushed and seen the error
  {
    common::MutexLock lock(&mu_);
    stop_ = true;
  }
  writer_.join();
}

void StateStore::queueLocked(std::string_view kind, std::string_view value, std::string address,
                             Done done, bool intent) {
  pendingLines_ += "{\"seq\":" + std::to_string(++seq_) + ",\"";
  pendingLines_ += kind;
  pendingLines_ += "\":";
  pendingLines_ += value;
  pendingLines_ += "}\n";
  pending_.push_back(Change{std::move(address), std::move(done), intent});
  ++changes_;
}

void StateStore::Put(StateResource r, Done done) {
  std::string addr = r.address();
  std::string json = SerializeResource(r);
  {
    common::MutexLock lock(&mu_);
    queueLocked("put", json, addr, std::move(done));
    entries_[addr] = std::move(json);
    intents_.erase(addr);
  }
}

absl::Status StateStore::Intend(const StateResource& planned) {
  StateResource intent = planned;
  intent.id.clear();
  const std::string addr = intent.address();
  std::string json = SerializeResource(intent);
  common::MutexLock lock(&mu_);
  queueLocked("intent", json, addr, nullptr, /*intent=*/true);
  intents_[addr] = std::move(json);
  const uint64_t target = changes_;
  auto written = [&] {
    mu_.AssertHeld();
    return written_ >= target;
  };
  mu_.Await(common::Condition(&written));
  if (std::binary_search(unwrittenIntents_.begin(), unwrittenIntents_.end(), addr)) {
    // Never sent: the STATE that records the held changes must not name it,
    // and the held line, should a later write take it, is closed after it.
    intents_.erase(addr);
    queueLocked("settled", Json(addr).dump(-1, ' ', false, Json::error_handler_t::replace), "",
                nullptr);
    return absl::UnavailableError(
        "not created: the state cannot be written, so nothing would record the create");
  }
  return absl::OkStatus();
}

void StateStore::Settle(const std::string& address) {
  common::MutexLock lock(&mu_);
  if (intents_.erase(address) == 0) return;
  queueLocked("settled", Json(address).dump(-1, ' ', false, Json::error_handler_t::replace),
              address, nullptr);
}

absl::StatusOr<std::vector<StateResource>> StateStore::Intents() const {
  std::vector<std::string> texts;
  {
    common::MutexLock lock(&mu_);
    for (const auto& [addr, json] : intents_) texts.push_back(json);
  }
  std::vector<StateResource> out;
  for (const std::string& json : texts) {
    absl::StatusOr<StateResource> r = ParseResource(json);
    if (!r.ok()) {
      return absl::DataLossError("an intent cannot be read: " + std::string(r.status().message()));
    }
    out.push_back(*std::move(r));
  }
  return out;
}

std::vector<std::string> StateStore::Holding(const std::string& type, const std::string& id) const {
  std::vector<std::pair<std::string, std::string>> texts;
  {
    common::MutexLock lock(&mu_);
    for (const auto& [addr, json] : entries_) texts.emplace_back(addr, json);
  }
  std::vector<std::string> out;
  for (const auto& [addr, json] : texts) {
    absl::StatusOr<StateResource> r = ParseResource(json);
    if (r.ok() && r->type == type && r->id == id) out.push_back(addr);
  }
  return out;
}

void StateStore::Remove(const std::string& address, Done done) {
  const std::string value = Json(address).dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    common::MutexLock lock(&mu_);
    entries_.erase(address);
    queueLocked("remove", value, address, std::move(done));
  }
}

void StateStore::SetProtocol(int version) {
  {
    common::MutexLock lock(&mu_);
    if (protocol_ == version) return;
    protocol_ = version;
    queueLocked("protocol", std::to_string(version), "", nullptr);
  }
}

void StateStore::SetConfig(const std::string& path) {
  {
    common::MutexLock lock(&mu_);
    if (config_ == path) return;
    config_ = path;
    queueLocked("config", Json(path).dump(-1, ' ', false, Json::error_handler_t::replace), "",
                nullptr);
  }
}

void StateStore::SetOutputs(Json outputs) {
  common::MutexLock lock(&mu_);
  if (outputs_ == outputs) return;
  outputs_ = std::move(outputs);
  queueLocked("outputs", outputs_.dump(-1, ' ', false, Json::error_handler_t::replace), "",
              nullptr);
}

absl::StatusOr<StateResource> StateStore::Get(const std::string& address) const {
  std::string json;
  {
    common::MutexLock lock(&mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return absl::NotFoundError("the state holds no " + address);
    json = it->second;
  }
  absl::StatusOr<StateResource> r = ParseResource(json);
  if (!r.ok()) {
    return absl::DataLossError("the state's entry " + address +
                               " cannot be read: " + std::string(r.status().message()));
  }
  return r;
}

bool StateStore::WriteFailed() const {
  common::MutexLock lock(&mu_);
  return writeFailed_;
}

std::vector<std::string> StateStore::Unrecorded() const {
  common::MutexLock lock(&mu_);
  return unrecorded_;
}

absl::Status StateStore::Flush() {
  common::MutexLock lock(&mu_);
  const uint64_t want = ++foldWanted_;
  auto folded = [&] {
    mu_.AssertHeld();
    return foldDone_ >= want;
  };
  mu_.Await(common::Condition(&folded));
  absl::Status err = writeError_;
  writeError_ = absl::OkStatus();
  // Unavailable says that only the fold failed; a write that failed because
  // its backend was unreachable may have lost changes.
  if (absl::IsUnavailable(err)) err = absl::DataLossError(err.message());
  if (err.ok() && !foldError_.ok()) {
    err = absl::UnavailableError("the state is kept in its journal and folds later: " +
                                 std::string(foldError_.message()));
  }
  return err;
}

void StateStore::Sync() {
  common::MutexLock lock(&mu_);
  const uint64_t target = changes_;
  auto written = [&] {
    mu_.AssertHeld();
    return written_ >= target;
  };
  mu_.Await(common::Condition(&written));
}

void StateStore::WhenWritten(Done settled) {
  {
    common::MutexLock lock(&mu_);
    if (written_ < changes_) {
      settled_.emplace_back(changes_, std::move(settled));
      return;
    }
  }
  settled();
}

std::vector<StateStore::Done> StateStore::takeSettledLocked() {
  std::vector<Done> out;
  size_t n = 0;
  while (n < settled_.size() && settled_[n].first <= written_)
    out.push_back(std::move(settled_[n++].second));
  settled_.erase(settled_.begin(), settled_.begin() + static_cast<ptrdiff_t>(n));
  return out;
}

absl::Status StateStore::appendLines(std::string_view lines) {
  absl::Status err = backend_->Append(lines);
  if (!err.ok()) {
    needSnapshot_ = true;  // the journal may end in a partial line now
  } else {
    journalBytes_ += lines.size();
  }
  return err;
}

void StateStore::backupOnce() {
  if (backedUp_) return;
  backedUp_ = true;
  absl::Status err = backend_->Backup();
  if (err.ok()) return;
  common::MutexLock lock(&mu_);
  backupError_ = err;
}

absl::Status StateStore::BackupError() const {
  common::MutexLock lock(&mu_);
  return backupError_;
}

StateStore::Batch StateStore::takeBatchLocked() {
  Batch b;
  b.target = changes_;
  b.foldAsked = foldWanted_ > foldDone_;
  b.foldTarget = foldWanted_;
  b.lines.swap(pendingLines_);
  b.changes.swap(pending_);
  const bool anything = !b.lines.empty() || journalBytes_ > 0 || needSnapshot_;
  b.snapshot = needSnapshot_ || (b.foldAsked && anything) ||
               journalBytes_ + b.lines.size() > std::max(2 * snapshotBytes_, kMinFoldBytes);
  if (b.snapshot) {
    std::vector<const std::string*> parts;
    parts.reserve(entries_.size());
    for (const auto& [addr, json] : entries_) parts.push_back(&json);
    std::vector<const std::string*> open;
    for (const auto& [addr, json] : intents_) open.push_back(&json);
    b.text = SerializeState(++serial_, seq_, protocol_, config_, parts, open, lineage_, outputs_);
  }
  return b;
}

void StateStore::writeBatch(Batch* b, absl::Status* err, absl::Status* foldErr) {
  if (b->snapshot || !b->lines.empty()) backupOnce();
  bool recorded = false;  // this batch, and the held changes with it, is on disk
  if (b->snapshot) {
    const bool journalSound = !needSnapshot_;
    bool renamed = false;
    absl::Status snap = backend_->Fold(b->text, &renamed);
    if (renamed) {
      // STATE holds everything; only the emptying of the journal may have
      // failed, which leaves lines STATE skips (and a torn one, if there
      // was one: then the journal is still not appended to).
      if (snap.ok()) needSnapshot_ = false;
      journalBytes_ = snap.ok() ? 0 : backend_->Sizes().changes;
      snapshotBytes_ = b->text.size();
      recorded = true;
      b->stateHoldsAll = true;
      *foldErr = snap;
    } else if (journalSound) {
      // The changes still reach the disk through the journal. Nothing is
      // held while the journal is sound.
      absl::Status appended = b->lines.empty() ? absl::OkStatus() : appendLines(b->lines);
      recorded = appended.ok();
      (recorded ? *foldErr : *err) = snap;
    } else {
      needSnapshot_ = true;
      *err = snap;
    }
  } else if (!b->lines.empty()) {
    *err = appendLines(b->lines);
    recorded = err->ok();
  }
  held_.insert(held_.end(), std::make_move_iterator(b->changes.begin()),
               std::make_move_iterator(b->changes.end()));
  std::vector<Change> report;
  if (recorded) report.swap(held_);
  for (const Change& c : report) {
    if (c.done) c.done();
  }
}

void StateStore::finishBatchLocked(const Batch& b, const absl::Status& err,
                                   const absl::Status& foldErr) {
  written_ = b.target;
  if (b.foldAsked) foldDone_ = b.foldTarget;
  if (b.snapshot) foldError_ = foldErr;
  // An earlier failed write lost nothing once STATE holds every change: what
  // is left to say is only the fold's trouble, however the batches fell.
  if (b.stateHoldsAll) writeError_ = absl::OkStatus();
  if (!err.ok() && writeError_.ok()) writeError_ = err;
  if (!err.ok() || !foldErr.ok()) writeFailed_ = true;
  // A held intent is no change made: its create waits for it, and is not
  // sent when it fails.
  unrecorded_.clear();
  unwrittenIntents_.clear();
  for (const Change& c : held_) {
    if (!c.address.empty()) (c.intent ? unwrittenIntents_ : unrecorded_).push_back(c.address);
  }
  for (auto* list : {&unrecorded_, &unwrittenIntents_}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

bool StateStore::hasWorkOrStops() const {
  return stop_ || changes_ != written_ || foldWanted_ != foldDone_;
}

void StateStore::writerLoop() {
  mu_.Lock();
  for (;;) {
    mu_.Await(common::Condition(this, &StateStore::hasWorkOrStops));
    if (changes_ == written_ && foldWanted_ == foldDone_) break;  // stopping, nothing left
    Batch b = takeBatchLocked();
    absl::Status err, foldErr;
    mu_.Unlock();
    writeBatch(&b, &err, &foldErr);
    mu_.Lock();
    finishBatchLocked(b, err, foldErr);
    if (std::vector<Done> settled = takeSettledLocked(); !settled.empty()) {
      mu_.Unlock();
      for (const Done& d : settled) d();
      mu_.Lock();
    }
  }
  mu_.Unlock();
}

}  // namespace host
