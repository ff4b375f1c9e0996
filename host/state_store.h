// The state store: the state in memory, with a journal and a writer
// thread that put every change on disk behind the callers' backs. The file
// formats are those of state.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/state.h"

namespace host {

// The state in memory, written to disk behind every change.
//
// Put, Remove and SetProtocol update the map and queue the change's journal
// line, then return: the callers never wait for the disk. One writer thread
// appends every queued line with one write and one fdatasync (changes made
// while a write is under way share the next one), then calls the `done`
// callbacks of the changes it wrote, in the order the changes were made.
// Writes are ordered, so the files always hold a prefix of the changes. When
// the journal has grown larger than STATE (and past a floor that keeps small
// states from being rewritten often), and at Flush, the writer folds
// everything into a new STATE and empties the journal: the bytes written stay
// linear in the number of changes.
//
// A failed write is kept for Flush, and its changes' `done` callbacks are
// held back: a change is never reported before it is on disk. After a failed
// write the next write is a whole new STATE, which records the held changes
// too; their `done` then runs. Thread-safe; `done` runs on the writer thread
// and must not call into the store.
class StateStore {
 public:
  using Done = std::function<void()>;

  StateStore(std::string path, State initial);
  // Flushes and stops the writer.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  void Put(StateResource r, Done done = nullptr);
  void Remove(const std::string& address, Done done = nullptr);
  void SetProtocol(int version);
  std::optional<StateResource> Get(const std::string& address) const;
  // Every resource, ordered by address.
  std::vector<StateResource> Resources() const;
  // Whether any write has failed since the store was made (sticky: a later
  // write may succeed, but the disk is in doubt).
  bool WriteFailed() const;
  // The addresses, sorted and each once, of the changes that no write has
  // recorded because writes failed.
  std::vector<std::string> Unrecorded() const;

  // Waits until every change made so far is on disk and folded into STATE
  // (the journal is then empty); returns the first write error seen since
  // the last Flush.
  absl::Status Flush();
  // Waits until every change made so far has been written (or its write
  // failed; the error stays for Flush) and its `done` has run.
  void Sync();

 private:
  struct Entry {
    StateResource resource;
    std::string json;
  };
  struct Change {
    std::string address;  // empty for the protocol
    Done done;
  };
  // Queues a change; mu_ held.
  void queueLocked(std::string line, std::string address, Done done);
  void writerLoop();
  // Writer thread only.
  absl::Status appendJournal(std::string_view lines);
  // appendJournal, keeping the journal's bookkeeping.
  absl::Status appendLines(std::string_view lines);
  absl::Status writeSnapshot(const std::string& text);

  const std::string path_;
  const std::string journalPath_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int64_t serial_;                        // guarded by mu_
  int protocol_;                          // guarded by mu_
  std::string pendingLines_;              // guarded by mu_: journal lines not yet written
  std::vector<Change> pending_;           // guarded by mu_: the changes of pendingLines_
  uint64_t changes_ = 0;                  // guarded by mu_: count of changes made
  uint64_t written_ = 0;                  // guarded by mu_: changes written, their done run
  uint64_t foldWanted_ = 0;               // guarded by mu_: Flush calls so far
  uint64_t foldDone_ = 0;                 // guarded by mu_: Flush calls served
  bool stop_ = false;                     // guarded by mu_
  absl::Status writeError_;               // guarded by mu_
  bool writeFailed_ = false;              // guarded by mu_
  std::vector<std::string> unrecorded_;   // guarded by mu_: addresses of held_
  // Writer thread only (set before it starts).
  int journalFd_ = -1;
  bool journalKnownInDir_ = false;  // its directory entry is on disk
  bool needSnapshot_ = false;       // the journal may end in a partial line
  size_t journalBytes_ = 0;
  size_t snapshotBytes_ = 0;
  std::vector<Change> held_;  // changes whose write failed, until one succeeds
  std::thread writer_;
};

}  // namespace host
