// The state store: the state in memory, with a journal and a writer
// thread that put every change on disk behind the callers' backs, through a
// StateBackend (the local file's formats are those of state.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "host/state/file_env.h"
#include "host/state/state.h"
#include "host/state/state_backend.h"

namespace host {

// A loaded state as the store keeps it: each resource as its line of STATE
// (a fraction of the parsed value's size). A run makes it before planning,
// while it holds the parsed state, and gives it to the store only once the
// run is approved.
struct StoredState {
  int64_t serial = 0;
  std::string lineage;  // empty: the store makes one for its first fold
  int64_t seq = 0;
  int protocol = 0;
  std::string config;
  std::map<std::string, std::string> entries;  // by address
  std::map<std::string, std::string> intents;  // the open ones, by address
  Json outputs = Json::object();
};
StoredState ToStored(const State& state);

// The state in memory, written to disk behind every change.
//
// Put, Remove and SetProtocol update the map and queue the change's journal
// line (numbered, see state.h), then return: the callers never wait for the
// disk. One writer thread appends every queued line with one write and one
// fdatasync (changes made while a write is under way share the next one),
// then calls the `done` callbacks of the changes it wrote, in the order the
// changes were made. Writes are ordered, so the files always hold a prefix
// of the changes. When the journal has grown twice as large as STATE (and
// past a floor that keeps small states from being rewritten often), and at
// Flush, the writer folds everything into a new STATE (written, synced,
// renamed, directory synced) and then empties the journal and syncs that:
// the bytes written stay linear in the number of changes (a create writes
// two lines, its intent and its entry, about twice what it adds to STATE:
// with a bound of once, a run of creates would rewrite STATE at every
// doubling), a load after a crash reads at most about three times the
// state, and a crash at any step leaves files that load to a prefix of the
// changes no shorter than what was reported.
//
// Before its first write the store keeps the state as it was loaded in
// STATE.backup. That is best effort: a backup that cannot be written does
// not stop the state's own writes, but the older backup is removed then
// (it would pass for the state before this run), and BackupError says why.
//
// "On disk" is the backend's durable: a file's fdatasync, a database's
// commit. The backend is only ever called from the writer thread.
//
// A failed write is kept for Flush, and its changes' `done` callbacks are
// held back: a change is never reported before it is on disk. After a failed
// write the next write is a whole new STATE, which records the held changes
// too; their `done` then runs. A fold that fails while the journal takes the
// changes holds nothing back. Thread-safe; `done` runs on the writer thread
// and must not call into the store.
class StateStore {
 public:
  using Done = std::function<void()>;

  // Starts from initial. Writes through backend, which must outlive the
  // store and whose lock the caller holds. Nothing is written before the
  // first change.
  StateStore(StateBackend* backend, StoredState initial);
  // The local file at path, written through env (the POSIX one when null),
  // which must outlive the store.
  StateStore(std::string path, StoredState initial, FileEnv* env = nullptr);
  // Starts from a copy of initial, kept as text (the caller may keep or
  // move on its parsed resources).
  StateStore(std::string path, const State& initial, FileEnv* env = nullptr)
      : StateStore(std::move(path), ToStored(initial), env) {}
  // Flushes and stops the writer.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // A put also closes the address's open intent (see state.h).
  void Put(StateResource r, Done done = nullptr);
  void Remove(const std::string& address, Done done = nullptr);
  // Records an intent for the create of `planned` (its id is not kept) and
  // waits until its line has been written. Unavailable when it could not be
  // written: the create must not be sent, since nothing would name it if the
  // run died. Blocks; call from the thread that sends the create.
  absl::Status Intend(const StateResource& planned);
  // Closes the open intent of `address` when its create made nothing (the
  // provider refused it); a no-op when none is open.
  void Settle(const std::string& address);
  // The open intents, ordered by address; DataLoss when one cannot be read.
  absl::StatusOr<std::vector<StateResource>> Intents() const;
  // The addresses, ordered, of the entries of `type` whose id is `id`.
  std::vector<std::string> Holding(const std::string& type, const std::string& id) const;
  void SetProtocol(int version);
  // Records the configuration file the state belongs to (a no-op when it
  // is recorded already).
  void SetConfig(const std::string& path);
  // Records the configuration's outputs, all of them (a no-op when they
  // are recorded so already).
  void SetOutputs(Json outputs);
  // The entry at address: NotFound when the state holds none, DataLoss
  // naming the address when its text does not parse (never a blank entry).
  absl::StatusOr<StateResource> Get(const std::string& address) const;
  // Whether any write has failed since the store was made (sticky: a later
  // write may succeed, but the disk is in doubt).
  bool WriteFailed() const;
  // Why STATE.backup does not hold the state before this store's first
  // write, and what became of the older backup; OK when it does (or
  // nothing was written). For a warning once the writes are done.
  absl::Status BackupError() const;
  // The addresses, sorted and each once, of the changes that no write has
  // recorded because writes failed.
  std::vector<std::string> Unrecorded() const;

  // Waits until every change made so far is on disk and folded into STATE
  // (the journal is then empty). Returns the first write error seen since
  // the last Flush (never Unavailable: a backend's Unavailable becomes
  // DataLoss); else, when every change is on disk in the journal but
  // this fold failed (a full disk, say), an Unavailable status: nothing is
  // lost, the state is read from STATE and its journal, and the next run's
  // store folds it.
  absl::Status Flush();
  // Waits until every change made so far has been written (or its write
  // failed; the error stays for Flush) and its `done` has run.
  void Sync();
  // Calls `settled` once every change made so far has been written or its
  // write failed, as Sync waits for, but without waiting: at once on this
  // thread when nothing is outstanding, else on the writer thread after the
  // changes' `done`. The same rules as for `done` apply.
  void WhenWritten(Done settled);

 private:
  struct Change {
    std::string address;  // empty for the protocol
    Done done;
    bool intent = false;  // an intent line: its create is sent only once it is written
  };
  // What one round of the writer does.
  struct Batch {
    uint64_t target = 0;      // changes_ when it was taken
    bool foldAsked = false;   // a Flush waits for a fold
    uint64_t foldTarget = 0;  // foldWanted_ when it was taken
    std::string lines;
    std::vector<Change> changes;
    bool snapshot = false;
    std::string text;            // the new STATE, when snapshot
    bool stateHoldsAll = false;  // written: STATE now holds every change up to target
  };
  // Queues a change with the next number.
  void queueLocked(std::string_view kind, std::string_view value, std::string address, Done done,
                   bool intent = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writerLoop();
  // The writer waits for this.
  bool hasWorkOrStops() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Batch takeBatchLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void finishBatchLocked(const Batch& b, const absl::Status& err, const absl::Status& foldErr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The WhenWritten callbacks that written_ has reached.
  std::vector<Done> takeSettledLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writer thread only, mu_ not held.
  StateStore(std::unique_ptr<StateBackend> owned, StateBackend* backend, StoredState initial);
  void writeBatch(Batch* b, absl::Status* err, absl::Status* foldErr);
  void backupOnce();
  // The backend's Append, keeping the journal's bookkeeping.
  absl::Status appendLines(std::string_view lines);

  const std::unique_ptr<StateBackend> owned_;  // the file backend of the path constructor
  StateBackend* const backend_;
  mutable common::Mutex mu_;
  // Each resource as its line in STATE: a fold joins them, Get parses one.
  // The text is a fraction of the parsed value's size.
  std::map<std::string, std::string> entries_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> intents_ ABSL_GUARDED_BY(mu_);  // open ones, serialised
  int64_t serial_ ABSL_GUARDED_BY(mu_);
  const std::string lineage_;
  int64_t seq_ ABSL_GUARDED_BY(mu_);  // the number of the last change made
  int protocol_ ABSL_GUARDED_BY(mu_);
  std::string config_ ABSL_GUARDED_BY(mu_);
  Json outputs_ ABSL_GUARDED_BY(mu_);
  std::string pendingLines_ ABSL_GUARDED_BY(mu_);     // journal lines not yet written
  std::vector<Change> pending_ ABSL_GUARDED_BY(mu_);  // the changes of pendingLines_
  uint64_t changes_ ABSL_GUARDED_BY(mu_) = 0;         // count of changes made
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;         // changes written, their done run
  uint64_t foldWanted_ ABSL_GUARDED_BY(mu_) = 0;      // Flush calls so far
  uint64_t foldDone_ ABSL_GUARDED_BY(mu_) = 0;        // Flush calls served
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // WhenWritten's callbacks with the change count each waits for, in order.
  std::vector<std::pair<uint64_t, Done>> settled_ ABSL_GUARDED_BY(mu_);
  absl::Status writeError_ ABSL_GUARDED_BY(mu_);  // first error that held changes back
  absl::Status foldError_ ABSL_GUARDED_BY(mu_);   // the last fold's, when only it failed
  bool writeFailed_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status backupError_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> unrecorded_ ABSL_GUARDED_BY(mu_);        // addresses of held_ changes
  std::vector<std::string> unwrittenIntents_ ABSL_GUARDED_BY(mu_);  // of held_ intents
  // Writer thread only (set before it starts).
  bool needSnapshot_ = false;  // the journal may end in a partial line
  bool backedUp_ = false;
  size_t journalBytes_ = 0;
  size_t snapshotBytes_ = 0;
  std::vector<Change> held_;  // changes whose write failed, until one succeeds
  std::thread writer_;
};

}  // namespace host
