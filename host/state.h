// The state: what the host knows exists. Two files:
//   STATE          {"version":1, "serial":N, "protocol":V,
//                   "resources":[{"type","name","id","attributes":{...},
//                                 "dependencies":[...],"sensitive":[...],
//                                 "tainted":true (only when set)}]}
//   STATE.journal  one JSON line per change made since STATE was written:
//                   {"put":{resource}} | {"remove":"TYPE.NAME"} | {"protocol":V}
// The state is STATE with the journal's lines applied in order. STATE is only
// ever replaced atomically (temporary file in the same directory, fsync,
// rename, fsync of the directory); the journal is only appended to and
// synced. Replaying a line twice gives the same state, so a crash between
// writing a new STATE and emptying the journal loses nothing. Both hold
// sensitive values (the objects must be reproducible), so both are created
// readable by their owner only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/config.h"
#include "host/error.h"

namespace host {

struct StateResource {
  std::string type;
  std::string name;
  std::string id;
  Json attributes = Json::object();       // typed values; unset ones absent
  std::vector<std::string> dependencies;  // addresses this resource was applied after
  std::vector<std::string> sensitive;     // attribute names never to be shown
  // A create failed after the object came to exist: the next apply destroys
  // and creates it again. Written only when set, so older readers, which
  // ignore unknown members, still read the entry.
  bool tainted = false;
  std::string address() const { return Address(type, name); }
};

struct State {
  int64_t serial = 0;
  int protocol = 0;                                // 0: not recorded
  std::map<std::string, StateResource> resources;  // by address
};

std::pair<State, Error> ParseState(std::string_view text);
// STATE and its journal. A missing STATE is an empty state, a missing journal
// an empty one. A last journal line that is cut short (no line end) or not
// JSON is ignored: its write never completed, so nothing it held was ever
// reported. Anything else unreadable or invalid is an error naming the file
// (and the journal's line).
std::pair<State, Error> LoadState(const std::string& path);
std::string JournalPath(const std::string& statePath);
// Applies a journal's text (read from path, which only names it in errors) to
// st, with LoadState's rules for a torn last line and invalid lines.
Error ReplayJournal(std::string_view text, const std::string& path, State* st);

// One resource as the compact JSON object stored in the file.
std::string SerializeResource(const StateResource& r);
// The whole file from already serialised resources, in the given order.
std::string SerializeState(int64_t serial, int protocol,
                           const std::vector<const std::string*>& resources);
std::string SerializeState(const State& state);

// Replaces path with data atomically. On any failure the old file stays.
Error WriteFileAtomic(const std::string& path, std::string_view data);

// The file a state path names, following symbolic links (also a dangling
// one: the state is then created at its target). The lock and every write
// use it, so that two runs reaching one state by different paths exclude
// each other and a link is never replaced by a file.
std::pair<std::string, Error> ResolveStatePath(const std::string& path);

// An exclusive lock on STATE.lock (flock), held for the life of the object.
// The kernel drops it when the process dies, so a killed run leaves no
// stale lock. The file records the holder's pid for the refusal message.
class StateLock {
 public:
  static std::pair<std::unique_ptr<StateLock>, Error> Acquire(const std::string& statePath);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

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
  Error Flush();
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
  Error appendJournal(std::string_view lines);
  // appendJournal, keeping the journal's bookkeeping.
  Error appendLines(std::string_view lines);
  Error writeSnapshot(const std::string& text);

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
  Error writeError_;                      // guarded by mu_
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
