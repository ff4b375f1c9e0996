/*
 * Keeps the run's state on disk as a JSON snapshot, STATE, plus a journal with one JSON entry per
 * line for the changes made since. LoadState reads the snapshot and replays the journal over it.
 * StateStore holds the resources in memory under mu_, and its callers only queue changes; one
 * writer thread appends them to the journal or folds everything into a new snapshot. StateLock
 * keeps a second run off the same state.
 */
#include "host/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace host {

namespace {

// Reads errno, so it must be called before another system call can overwrite it.
std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Examples: "state" gives ".", "/state" gives "/", and "/var/state" gives "/var".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(sysError("cannot write", path));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Null, which also stands for a missing member, gives an empty list. *ok is only ever cleared, so
// one flag can collect the outcome of several calls.
std::vector<std::string> stringList(const Json& v, bool* ok) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    *ok = false;
    return out;
  }
  for (const Json& e : v) {
    if (!e.is_string()) {
      *ok = false;
      return out;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::pair<StateResource, Error> parseResource(const Json& j) {
  StateResource r;
  if (!j.is_object()) return {{}, Error("a resource is not an object")};
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  // These three are required. r.address() is used in the messages below, so they have to be read
  // first.
  if (!text("type", &r.type) || !text("name", &r.name) || !text("id", &r.id)) {
    return {{}, Error("a resource lacks its type, name or id")};
  }
  auto attrs = j.find("attributes");
  if (attrs != j.end()) {
    if (!attrs->is_object()) return {{}, Error(r.address() + ": attributes is not an object")};
    for (const auto& [k, v] : attrs->items()) {
      // Admits only strings, booleans and integers, the kinds that setTypedValue can encode. Null,
      // fractions and nested values are refused.
      if (!v.is_string() && !v.is_boolean() && !v.is_number_integer()) {
        return {{}, Error(r.address() + ": attribute \"" + k + "\" has an invalid value")};
      }
    }
    r.attributes = *attrs;
  }
  bool ok = true;
  r.dependencies = stringList(j.value("dependencies", Json()), &ok);
  r.sensitive = stringList(j.value("sensitive", Json()), &ok);
  if (!ok) return {{}, Error(r.address() + ": dependencies and sensitive must be lists of texts")};
  auto tainted = j.find("tainted");
  if (tainted != j.end()) {
    if (!tainted->is_boolean()) return {{}, Error(r.address() + ": tainted is not a boolean")};
    r.tainted = tainted->get<bool>();
  }
  return {std::move(r), Error()};
}

}  // namespace

std::pair<State, Error> parseState(std::string_view text);

std::pair<State, Error> ParseState(std::string_view text) {
  // Kinds are checked before values are read; this guard only keeps an
  // overlooked case from escaping as an exception.
  try {
    return parseState(text);
  } catch (const std::exception& e) {
    return {{}, Error(e.what())};
  }
}

std::pair<State, Error> parseState(std::string_view text) {
  // The last argument turns exceptions off; malformed text yields a discarded value instead.
  Json root = Json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {{}, Error("not a valid JSON object")};
  auto version = root.find("version");
  // The kind is tested before get, which would throw on a text such as "1".
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return {{}, Error("unsupported state version (expected 1)")};
  }
  State st;
  auto serial = root.find("serial");
  if (serial != root.end()) {
    if (!serial->is_number_integer()) return {{}, Error("serial is not an integer")};
    st.serial = serial->get<int64_t>();
  }
  auto protocol = root.find("protocol");
  // A protocol that is not an integer is passed over and st keeps its default, while a bad serial
  // above is an error.
  if (protocol != root.end() && protocol->is_number_integer()) {
    st.protocol = protocol->get<int>();
  }
  auto resources = root.find("resources");
  if (resources != root.end()) {
    if (!resources->is_array()) return {{}, Error("resources is not a list")};
    for (const Json& j : *resources) {
      auto [r, err] = parseResource(j);
      if (err) return {{}, err};
      // Taken before r is moved into the map, since both the key and the error message need it.
      std::string addr = r.address();
      // emplace does not overwrite, so a second resource with the same address is an error and not
      // a silent replacement.
      if (!st.resources.emplace(addr, std::move(r)).second) {
        return {{}, Error(addr + ": listed twice")};
      }
    }
  }
  return {std::move(st), Error()};
}

namespace {

// Reads a whole file; `missing` tells whether it did not exist.
Error readFile(const std::string& path, const std::string& what, std::string* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as success with *out untouched; the caller tells it apart through
    // missing.
    if (errno == ENOENT) {
      *missing = true;
      return Error();
    }
    return Error(sysError("cannot read " + what, path));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may change errno.
      Error err(sysError("cannot read " + what, path));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

// Applies one journal line to st.
Error applyJournalLine(const Json& j, State* st) {
  // An entry is an object with exactly one member, whose key names the operation.
  if (!j.is_object() || j.size() != 1) return Error("not a journal entry");
  // The iterator must outlive key and value: items() yields temporaries.
  const auto it = j.begin();
  const std::string& key = it.key();
  const Json& value = it.value();
  if (key == "put") {
    auto [r, err] = parseResource(value);
    if (err) return err;
    std::string addr = r.address();
    // Put overwrites and remove accepts an absent address, so replaying a journal over a snapshot
    // that already holds its changes ends in the same state. writeSnapshot relies on this.
    st->resources[addr] = std::move(r);
  } else if (key == "remove") {
    if (!value.is_string()) return Error("remove needs an address");
    st->resources.erase(value.get<std::string>());
  } else if (key == "protocol") {
    if (!value.is_number_integer()) return Error("protocol is not an integer");
    st->protocol = value.get<int>();
  } else {
    return Error("unknown journal entry \"" + key + "\"");
  }
  return Error();
}

}  // namespace

// Applies the entries in order. Damage is tolerated only at the very end, where an interrupted
// append leaves it: after a whole first line, a tail of {"pu is dropped. An error leaves the
// earlier entries applied, so the caller must then discard st, as LoadState does.
Error ReplayJournal(std::string_view text, const std::string& path, State* st) {
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t end = text.find('\n');
    // A last line without its line end is a write that never completed.
    if (end == std::string_view::npos) return Error();
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Taken after the line is cut off, so it is true only if nothing follows. A last line that is
    // valid JSON but not a valid entry is still reported.
    const bool last = text.empty();
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) {
      if (last) return Error();  // torn by a crash: never reported
      return Error("state journal " + path + " line " + std::to_string(lineNo) +
                   " is not valid: not JSON");
    }
    Error err;
    try {
      err = applyJournalLine(j, st);
    } catch (const std::exception& e) {
      err = Error(e.what());
    }
    if (err) {
      return Error("state journal " + path + " line " + std::to_string(lineNo) +
                   " is not valid: " + err.message());
    }
  }
  return Error();
}

std::string JournalPath(const std::string& statePath) { return statePath + ".journal"; }

// Either file may be missing. With neither, the result is an empty state; a journal alone is
// replayed onto an empty one.
std::pair<State, Error> LoadState(const std::string& path) {
  std::string text;
  bool missing = false;
  if (Error err = readFile(path, "state", &text, &missing)) return {{}, err};
  State state;
  if (!missing) {
    auto [parsed, err] = ParseState(text);
    if (err) return {{}, Error("state " + path + " is not valid: " + err.message())};
    state = std::move(parsed);
  }
  const std::string jpath = JournalPath(path);
  std::string journal;
  if (Error err = readFile(jpath, "state journal", &journal, &missing)) return {{}, err};
  if (Error err = ReplayJournal(journal, jpath, &state)) return {{}, err};
  return {std::move(state), Error()};
}

// The result contains no line break, as compact JSON escapes those inside texts. Put depends on
// that to make one journal line of it. Invalid UTF-8 is replaced, where the default handler would
// throw.
std::string SerializeResource(const StateResource& r) {
  // Members in a fixed, readable order: type, name, id first.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out =
      "{\"type\":" + dump(r.type) + ",\"name\":" + dump(r.name) + ",\"id\":" + dump(r.id) +
      ",\"attributes\":" + dump(r.attributes.is_object() ? r.attributes : Json::object()) +
      ",\"dependencies\":" + dump(r.dependencies);
  if (!r.sensitive.empty()) out += ",\"sensitive\":" + dump(r.sensitive);
  if (r.tainted) out += ",\"tainted\":true";
  return out + "}";
}

// Joins resources that are already serialized, so a snapshot need not convert them again. Protocol
// 0 means none is known and is left out.
std::string SerializeState(int64_t serial, int protocol,
                           const std::vector<const std::string*>& resources) {
  size_t size = 64;
  // The 4 covers the separator, a comma, a line break and two spaces. Two resources of 100 bytes
  // reserve 64 + 104 + 104 = 272 bytes, which spares most regrowth while appending.
  for (const std::string* r : resources) size += r->size() + 4;
  std::string out;
  out.reserve(size);
  out += "{\n\"version\": 1,\n\"serial\": " + std::to_string(serial) + ",\n";
  if (protocol != 0) out += "\"protocol\": " + std::to_string(protocol) + ",\n";
  out += "\"resources\": [";
  for (size_t i = 0; i < resources.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += *resources[i];
  }
  out += resources.empty() ? "]\n}\n" : "\n]\n}\n";
  return out;
}

std::string SerializeState(const State& state) {
  std::vector<std::string> texts;
  texts.reserve(state.resources.size());
  for (const auto& [addr, r] : state.resources) texts.push_back(SerializeResource(r));
  // Pointers are taken only once texts is complete, because growing the vector would move its
  // strings.
  std::vector<const std::string*> ptrs;
  for (const auto& t : texts) ptrs.push_back(&t);
  return SerializeState(state.serial, state.protocol, ptrs);
}

// Readers see either the old file or the complete new one. The temporary file sits in the same
// directory, since rename cannot cross file systems, and only its owner can read it.
Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(sysError("cannot create", tmp));
  Error err = writeAll(fd, data, tmp);
  // The data must be on disk before the rename. Otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (!err && ::fsync(fd) != 0) err = Error(sysError("cannot sync", tmp));
  // Closes on failure as well, but an earlier error takes precedence in the result.
  if (::close(fd) != 0 && !err) err = Error(sysError("cannot close", tmp));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error(sysError("cannot replace", path));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// Follows symbolic links to the final path. The rename in WriteFileAtomic would replace a link
// itself and leave its target unchanged.
std::pair<std::string, Error> ResolveStatePath(const std::string& path) {
  std::string p = path;
  // The kernel's own bound on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // A path that does not exist is a valid answer: the file, or the target of a dangling link,
      // can still be created there.
      if (errno == ENOENT) return {p, Error()};
      return {"", Error(sysError("cannot look up the state", p))};
    }
    if (!S_ISLNK(st.st_mode)) return {p, Error()};
    char buf[PATH_MAX];
    // readlink does not terminate the text with a zero byte, so n alone gives its length.
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return {"", Error(sysError("cannot read the link", p))};
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /a/state pointing to ../b/s becomes
    // /a/../b/s.
    p = target.front() == '/' ? target : dirOf(p) + "/" + target;
  }
  return {"", Error("cannot resolve the state " + path + ": too many symbolic links")};
}

std::pair<std::unique_ptr<StateLock>, Error> StateLock::Acquire(const std::string& statePath) {
  const std::string path = statePath + ".lock";
  // Opened without O_TRUNC, because the file may hold the pid of the run that has the lock.
  // Close-on-exec matters too: a child that inherited the descriptor would keep the lock held
  // after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, Error(sysError("cannot open lock file", path))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // pread and close below may change errno, so the reason for the refusal is kept first.
    int saved = errno;
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (saved != EWOULDBLOCK) {
      errno = saved;
      return {nullptr, Error(sysError("cannot lock", path))};
    }
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unknown";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return {nullptr, Error("state is locked by another run (pid " + pid + ")")};
  }
  // The file stays in place after the run: removing a flock'ed file would
  // let two later runs lock different files.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Written only once the lock is held, so a refused run cannot overwrite the holder's pid.
  // Truncating first removes the leftover digits of a longer old pid.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds anyway; only the message of a refused run suffers.
  }
  return {std::unique_ptr<StateLock>(new StateLock(fd)), Error()};
}

StateLock::~StateLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

namespace {

// Below this size the journal is not folded into STATE before Flush: small
// states would otherwise be rewritten every few changes.
constexpr size_t kMinFoldBytes = 64 * 1024;

// A missing or irregular file counts as 0 bytes, which the constructor reads as having no journal
// to fold.
size_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<size_t>(st.st_size);
}

void syncDir(const std::string& path) {
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// The path argument has been moved from by the time the journal path is formed, so that reads
// path_, which must therefore be declared before journalPath_.
StateStore::StateStore(std::string path, State initial)
    : path_(std::move(path)),
      journalPath_(JournalPath(path_)),
      serial_(initial.serial),
      protocol_(initial.protocol) {
  for (auto& [addr, r] : initial.resources) {
    // Each entry keeps its JSON beside the resource, so a snapshot only joins ready texts while
    // mu_ is held.
    std::string json = SerializeResource(r);
    entries_.emplace(addr, Entry{std::move(r), std::move(json)});
  }
  snapshotBytes_ = fileSize(path_);
  // A journal left by an earlier run may end in a torn line: never append
  // to it, fold it into STATE with the first write.
  journalBytes_ = fileSize(journalPath_);
  needSnapshot_ = journalBytes_ > 0;
  // Started last, as the writer uses the members set above as soon as it runs.
  writer_ = std::thread([this] { writerLoop(); });
}

// Flush gets pending changes written before the writer is told to stop. The descriptor is closed
// after the join because the writer uses it without the lock.
StateStore::~StateStore() {
  Flush();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
  if (journalFd_ >= 0) ::close(journalFd_);
}

// The caller must hold mu_: the journal text, the list of changes and the counter have to advance
// together for the writer to take a matching batch.
void StateStore::queueLocked(std::string line, std::string address, Done done) {
  pendingLines_ += line;
  pending_.push_back(Change{std::move(address), std::move(done)});
  ++changes_;
}

// Returns once the change is in memory and queued. done runs later on the writer thread, after the
// change is on disk, and stays pending while writes fail.
void StateStore::Put(StateResource r, Done done) {
  std::string addr = r.address();
  std::string json = SerializeResource(r);
  // Built before json is moved into the entry below.
  std::string line = "{\"put\":" + json + "}\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[addr] = Entry{std::move(r), std::move(json)};
    queueLocked(std::move(line), addr, std::move(done));
  }
  cv_.notify_all();
}

// An address that is not present still queues a line and has its done called.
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
    // The empty address keeps this change out of Unrecorded, which lists resources only.
    queueLocked("{\"protocol\":" + std::to_string(version) + "}\n", "", nullptr);
  }
  cv_.notify_all();
}

// Returns a copy, taken from memory, so it includes changes that are not on disk yet.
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

// Stays true after the first failed write, even if a later one succeeds; Flush clears only
// writeError_.
bool StateStore::WriteFailed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writeFailed_;
}

std::vector<std::string> StateStore::Unrecorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unrecorded_;
}

// Asks for a fold and waits for it. The counters let callers share one: if two ask for 3 and 4
// before the writer looks, a single pass sets foldDone_ to 4 and releases both. Returns the first
// error since the previous Flush and clears it.
Error StateStore::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t want = ++foldWanted_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return foldDone_ >= want; });
  Error err = writeError_;
  writeError_ = Error();
  return err;
}

// Waits until the changes queued so far have been attempted, without asking for a fold. written_
// advances on failure too, so success has to be read from WriteFailed or Unrecorded.
void StateStore::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = changes_;
  cv_.wait(lock, [&] { return written_ >= target; });
}

Error StateStore::appendJournal(std::string_view lines) {
  if (journalFd_ < 0) {
    // Must be asked before open, which creates the file.
    const bool existed = ::access(journalPath_.c_str(), F_OK) == 0;
    journalFd_ = ::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (journalFd_ < 0) return Error(sysError("cannot open", journalPath_));
    journalKnownInDir_ = existed;
  }
  Error err = writeAll(journalFd_, lines, journalPath_);
  // Callers learn of success only after this sync, so a recorded change survives a crash.
  if (!err && ::fdatasync(journalFd_) != 0) err = Error(sysError("cannot sync", journalPath_));
  if (!err && !journalKnownInDir_) {
    // A new file survives a crash only once its directory entry does.
    syncDir(journalPath_);
    journalKnownInDir_ = true;
  }
  return err;
}

// Runs on the writer thread without mu_. needSnapshot_, journalBytes_, snapshotBytes_ and held_
// belong to that thread once it has started.
Error StateStore::appendLines(std::string_view lines) {
  Error err = appendJournal(lines);
  if (err) {
    needSnapshot_ = true;  // the journal may end in a partial line now
  } else {
    journalBytes_ += lines.size();
  }
  return err;
}

// STATE is replaced before the journal is emptied. A crash in between leaves old entries behind,
// whose replay changes nothing; the reverse order could lose them.
Error StateStore::writeSnapshot(const std::string& text) {
  if (Error err = WriteFileAtomic(path_, text)) return err;
  // STATE now holds everything the journal did.
  if (journalFd_ >= 0) {
    // The descriptor is in append mode, so the next write starts at the new end, offset 0. If the
    // journal was not opened in this run, it is emptied by path, and its absence is no error.
    if (::ftruncate(journalFd_, 0) != 0) return Error(sysError("cannot empty", journalPath_));
  } else if (::truncate(journalPath_.c_str(), 0) != 0 && errno != ENOENT) {
    return Error(sysError("cannot empty", journalPath_));
  }
  return Error();
}

// Each pass takes the queued batch under the lock, writes without it, then publishes the outcome
// under it again.
void StateStore::writerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || changes_ > written_ || foldWanted_ > foldDone_; });
    const bool foldAsked = foldWanted_ > foldDone_;
    // Changes still queued when stop_ is set are written first; the thread ends only when none are
    // left.
    if (changes_ == written_ && !foldAsked) return;  // stopping, nothing left
    // Both targets are read in the same locked section as the batch. What arrives during the write
    // belongs to the next pass.
    const uint64_t target = changes_;
    const uint64_t foldTarget = foldWanted_;
    std::string lines;
    lines.swap(pendingLines_);
    std::vector<Change> batch;
    batch.swap(pending_);
    // A fold with nothing new to store writes no file, so Flush on an unchanged store leaves STATE
    // and its serial as they are.
    const bool anything = !lines.empty() || journalBytes_ > 0 || needSnapshot_;
    // The journal may grow as large as STATE, but at least to 64 KiB. With a STATE of 10000 bytes
    // and a journal of 65000, a batch of 600 gives 65600 > 65536 and folds. For a large STATE this
    // keeps rewrites rare in proportion to the changes.
    const bool snapshot = needSnapshot_ || (foldAsked && anything) ||
                          journalBytes_ + lines.size() > std::max(snapshotBytes_, kMinFoldBytes);
    std::string text;
    if (snapshot) {
      // entries_ already contains this batch, so the snapshot covers it without the journal lines.
      // The text must be built before unlocking, as the pointers lead into entries_.
      std::vector<const std::string*> parts;
      parts.reserve(entries_.size());
      for (const auto& [addr, e] : entries_) parts.push_back(&e.json);
      text = SerializeState(++serial_, protocol_, parts);
    }
    // Released during disk work, so that Put and Get do not wait for a sync.
    lock.unlock();
    Error err;
    bool recorded = false;  // this batch, and the held changes with it, is on disk
    if (snapshot) {
      // An unsound journal may end in a partial line. Appending to it would glue the next entry to
      // that fragment, so then only a snapshot will do.
      const bool journalSound = !needSnapshot_;
      err = writeSnapshot(text);
      if (!err) {
        needSnapshot_ = false;
        journalBytes_ = 0;
        snapshotBytes_ = text.size();
        recorded = true;
      } else if (journalSound && !lines.empty()) {
        // The changes still reach the disk through the journal. Nothing is
        // held while the journal is sound.
        recorded = !appendLines(lines);
      } else {
        // Makes the next pass try a snapshot again, even if that pass has no new lines.
        needSnapshot_ = true;
      }
    } else if (!lines.empty()) {
      err = appendLines(lines);
      recorded = !err;
    }
    // Appended behind the older held changes, so callbacks later run in the order the changes were
    // queued.
    held_.insert(held_.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    std::vector<Change> report;
    // Held changes exist only while needSnapshot_ is set, so a success that releases them is a
    // snapshot, which contains them too.
    if (recorded) report.swap(held_);
    // Runs without mu_, so done may call Put or Get. It must not call Flush or Sync: those wait
    // for this same thread. It runs before written_ advances, so callers returning from Sync find
    // the callbacks finished.
    for (const Change& c : report) {
      if (c.done) c.done();
    }
    lock.lock();
    // Advances after a failure as well; otherwise the loop would retry without pause. The failed
    // changes remain in held_.
    written_ = target;
    if (foldAsked) foldDone_ = foldTarget;
    // Keeps the first error until a Flush collects it, as later ones are often consequences.
    if (err && !writeError_) writeError_ = err;
    if (err) writeFailed_ = true;
    // Rebuilt from held_ in each pass, so addresses vanish once a snapshot has recorded them.
    unrecorded_.clear();
    for (const Change& c : held_) {
      if (!c.address.empty()) unrecorded_.push_back(c.address);
    }
    // unique drops only neighbouring duplicates, hence the sort. A resource with two failed
    // changes is listed once.
    std::sort(unrecorded_.begin(), unrecorded_.end());
    unrecorded_.erase(std::unique(unrecorded_.begin(), unrecorded_.end()), unrecorded_.end());
    // Wakes the callers waiting in Flush and Sync, which share this condition variable with the
    // writer.
    cv_.notify_all();
  }
}

}  // namespace host
