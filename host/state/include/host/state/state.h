// The state: what the host knows exists. Two files:
//   STATE          {"version":1, "serial":N, "seq":S, "protocol":V, "config":PATH,
//                   "resources":[{"type","name","id","attributes":{...},
//                                 "dependencies":[...],"sensitive":[...],
//                                 "tainted":true (only when set)}]}
//                   "intents":[{"type","name","id":"","attributes":{...},...}]
//                                 (only when some are open),
//                   "outputs":{NAME:{"value":V,"sensitive":B}} (only when some are set)}
//   STATE.journal  one JSON line per change, numbered:
//                   {"seq":S,"put":{resource}} | {"seq":S,"remove":"TYPE.NAME"} |
//                   {"seq":S,"protocol":V} | {"seq":S,"config":PATH} |
//                   {"seq":S,"intent":{resource}} | {"seq":S,"settled":"TYPE.NAME"} |
//                   {"seq":S,"outputs":{NAME:{"value":V,"sensitive":B}}} (all of them)
// An intent is written, and on disk, before a create is sent: the resource
// as planned, without an id. It is open until a later put of its address
// (the create's outcome, or an import) or a settled line (the create failed
// and made nothing) closes it. An open intent whose run died names a create
// whose object may exist on the appliance while no entry holds it. A fold
// keeps only open intents; states and journals without intents, as older
// hosts wrote them, load with none; so do states without outputs.
// Changes are numbered in the order they were made; STATE's "seq" is the
// last change it includes. The state is STATE with the journal's lines of a
// higher number applied in order: a line STATE already holds is skipped, so
// a journal left behind by a crash between writing a new STATE and emptying
// the journal can never undo what STATE holds. Lines without a number (and
// STATE without "seq", read as 0), as older hosts wrote them, are applied.
// STATE is only ever replaced atomically (temporary file in the same
// directory, fsync, rename, fsync of the directory); the journal is only
// appended to and synced, and emptied (synced) after a fold. Both hold
// sensitive values (the objects must be reproducible), so both are created
// readable by their owner only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/base/address.h"
#include "host/base/json.h"
#include "host/state/file_env.h"
#include "host/state/file_util.h"
#include "host/state/held_lock.h"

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
  // Names one state's history across its copies and backends: made when a
  // store first writes a state that has none; a state pushed over another
  // must have the same. Written only when set, so older files still load.
  std::string lineage;
  int64_t seq = 0;     // the last numbered change it holds
  int protocol = 0;    // 0: not recorded
  std::string config;  // the configuration file (absolute) it belongs to; empty: not recorded
  std::map<std::string, StateResource> resources;  // by address
  std::map<std::string, StateResource> intents;    // open intents, by address
  // The configuration's outputs as the last apply left them:
  // {NAME: {"value": V, "sensitive": B}}.
  Json outputs = Json::object();
};

absl::StatusOr<State> ParseState(std::string_view text);
// STATE and its journal. A missing STATE is an empty state, a missing journal
// an empty one. A last journal line that is cut short (no line end) or not
// JSON is ignored: its write never completed, so nothing it held was ever
// reported. Anything else unreadable or invalid is an error naming the file
// (and the journal's line).
// Reads through env (the POSIX one when null).
absl::StatusOr<State> LoadState(const std::string& path, FileEnv* env = nullptr);
// Whether STATE or its journal is there (as any kind of file): where
// neither is, no run has written a state at that path.
bool StateExists(const std::string& path);
std::string JournalPath(const std::string& statePath);
// STATE.backup: the state as it was before the latest run that changed it.
std::string BackupPath(const std::string& statePath);
// Applies a journal's text (read from path, which only names it in errors) to
// st, with LoadState's rules for numbers, a torn last line and invalid lines;
// st->seq becomes the last number applied.
absl::Status ReplayJournal(std::string_view text, const std::string& path, State* st);

// One resource as the compact JSON object stored in the file.
std::string SerializeResource(const StateResource& r);
// One resource from that form (or any entry of the file's "resources").
absl::StatusOr<StateResource> ParseResource(std::string_view json);
// The whole file from already serialised resources and open intents, in
// the given order.
std::string SerializeState(int64_t serial, int64_t seq, int protocol, const std::string& config,
                           const std::vector<const std::string*>& resources,
                           const std::vector<const std::string*>& intents = {},
                           const std::string& lineage = "",
                           const Json& outputs = Json::object());
std::string SerializeState(const State& state);
// A new lineage: 32 hexadecimal digits from the system's random source.
std::string NewLineage();

// The file a state path names, following symbolic links (also a dangling
// one: the state is then created at its target). The lock and every write
// use it, so that two runs reaching one state by different paths exclude
// each other and a link is never replaced by a file.
absl::StatusOr<std::string> ResolveStatePath(const std::string& path);

// An exclusive lock on STATE.lock (flock), held for the life of the object.
// The kernel drops it when the process dies, so a killed run leaves no
// stale lock. The file records the holder's pid for the refusal message.
class StateLock final : public HeldLock {
 public:
  static absl::StatusOr<std::unique_ptr<StateLock>> Acquire(const std::string& statePath);
  ~StateLock() override;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace host
