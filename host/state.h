// The state file: what the host knows exists.
//   {"version":1, "serial":N, "protocol":V,
//    "resources":[{"type","name","id","attributes":{...},"dependencies":[...],
//                  "sensitive":[...]}]}
// It is written atomically (temporary file in the same directory, fsync,
// rename, fsync of the directory), so a reader or a crash sees the old or
// the new file, never a mix. It holds sensitive values (the objects must be
// reproducible), so it is created readable by its owner only.
#pragma once

#include <condition_variable>
#include <cstdint>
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
  std::string address() const { return Address(type, name); }
};

struct State {
  int64_t serial = 0;
  int protocol = 0;                                // 0: not recorded
  std::map<std::string, StateResource> resources;  // by address
};

std::pair<State, Error> ParseState(std::string_view text);
// A missing file is an empty state; an unreadable or invalid one is an error.
std::pair<State, Error> LoadState(const std::string& path);

// One resource as the compact JSON object stored in the file.
std::string SerializeResource(const StateResource& r);
// The whole file from already serialised resources, in the given order.
std::string SerializeState(int64_t serial, int protocol,
                           const std::vector<const std::string*>& resources);
std::string SerializeState(const State& state);

// Replaces path with data atomically. On any failure the old file stays.
Error WriteFileAtomic(const std::string& path, std::string_view data);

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

// The state in memory, written to its file behind every change.
//
// Put and Remove update the map and the changed resource's serialised form
// only, then wake the writer thread, which writes the newest whole state;
// changes that arrive while a write is under way go into the next one. A
// write therefore costs one concatenation and one file write, never a
// re-encoding of every resource, and the callers never wait for the disk.
// Thread-safe.
class StateStore {
 public:
  StateStore(std::string path, State initial);
  // Flushes and stops the writer.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  void Put(StateResource r);
  void Remove(const std::string& address);
  void SetProtocol(int version);
  std::optional<StateResource> Get(const std::string& address) const;
  // Every resource, ordered by address.
  std::vector<StateResource> Resources() const;

  // Waits until every change made so far is on disk; returns the first
  // write error seen since the last Flush.
  Error Flush();
  // Waits until every change made so far has been written (or its write
  // failed; the error stays for Flush). An operation calls it before it
  // reports success, so that a host killed after the report has the result
  // in its state file.
  void Sync();

 private:
  struct Entry {
    StateResource resource;
    std::string json;
  };
  void writerLoop();

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  int64_t serial_;                        // guarded by mu_
  int protocol_;                          // guarded by mu_
  uint64_t changes_ = 0;                  // guarded by mu_: count of changes made
  uint64_t written_ = 0;                  // guarded by mu_: changes that are on disk
  bool stop_ = false;                     // guarded by mu_
  Error writeError_;                      // guarded by mu_
  std::thread writer_;
};

}  // namespace host
