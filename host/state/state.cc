#include "host/state/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "host/state/file_util.h"

namespace host {

namespace {

// The texts of j's member `key` (absent or null: none), moved out of j.
std::vector<std::string> stringList(Json& j, const char* key, bool* ok) {
  std::vector<std::string> out;
  auto v = j.find(key);
  if (v == j.end() || v->is_null()) return out;
  if (!v->is_array()) {
    *ok = false;
    return out;
  }
  out.reserve(v->size());
  for (Json& e : *v) {
    if (!e.is_string()) {
      *ok = false;
      return out;
    }
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return out;
}

// Takes j's texts and attributes (moved, not copied).
absl::StatusOr<StateResource> parseResource(Json&& j) {
  StateResource r;
  if (!j.is_object()) return absl::DataLossError("a resource is not an object");
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *out = std::move(it->get_ref<std::string&>());
    return true;
  };
  if (!text("type", &r.type) || !text("name", &r.name) || !text("id", &r.id)) {
    return absl::DataLossError("a resource lacks its type, name or id");
  }
  auto attrs = j.find("attributes");
  if (attrs != j.end()) {
    if (!attrs->is_object()) {
      return absl::DataLossError(r.address() + ": attributes is not an object");
    }
    for (const auto& [k, v] : attrs->items()) {
      if (!v.is_string() && !v.is_boolean() && !v.is_number_integer()) {
        return absl::DataLossError(r.address() + ": attribute \"" + k + "\" has an invalid value");
      }
    }
    r.attributes = std::move(*attrs);
  }
  bool ok = true;
  r.dependencies = stringList(j, "dependencies", &ok);
  r.sensitive = stringList(j, "sensitive", &ok);
  if (!ok) {
    return absl::DataLossError(r.address() + ": dependencies and sensitive must be lists of texts");
  }
  auto tainted = j.find("tainted");
  if (tainted != j.end()) {
    if (!tainted->is_boolean()) {
      return absl::DataLossError(r.address() + ": tainted is not a boolean");
    }
    r.tainted = tainted->get<bool>();
  }
  return r;
}

// Takes each entry of the top-level "resources" list as the parser
// finishes it, as a StateResource, and drops it from the document, so the
// file is never whole in memory as a tree. The first invalid entry is kept
// for after the file's own checks, which come first.
class EntryCollector {
 public:
  explicit EntryCollector(State* st) : st_(st) {}

  // A nlohmann::json parser callback: false drops what was parsed.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (depth == 1) {
      trackMember(event, parsed);
      return true;
    }
    if (depth != 2 || !inList_) return true;
    if (event != E::object_end && event != E::array_end && event != E::value) return true;
    if (entryError_.ok()) take(std::move(parsed));
    return false;
  }
  const absl::Status& entryError() const { return entryError_; }

 private:
  void trackMember(Json::parse_event_t event, const Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::key) member_ = parsed.get<std::string>();
    if (event == E::array_start && member_ == "resources") {
      inList_ = true;
      st_->resources.clear();  // a repeated member: the last one counts
      entryError_ = absl::OkStatus();
    }
    if (event == E::array_end) inList_ = false;
  }
  void take(Json&& entry) {
    absl::StatusOr<StateResource> r = parseResource(std::move(entry));
    if (!r.ok()) {
      entryError_ = r.status();
      return;
    }
    std::string addr = r->address();
    if (!st_->resources.emplace(addr, *std::move(r)).second) {
      entryError_ = absl::DataLossError(addr + ": listed twice");
    }
  }

  State* st_;
  absl::Status entryError_;
  std::string member_;  // the top-level member being parsed
  bool inList_ = false;
};

// The members beside "resources": version, serial, seq, protocol, config.
absl::Status readHeader(const Json& root, State* st) {
  auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return absl::DataLossError("unsupported state version (expected 1)");
  }
  auto serial = root.find("serial");
  if (serial != root.end()) {
    if (!serial->is_number_integer()) return absl::DataLossError("serial is not an integer");
    st->serial = serial->get<int64_t>();
  }
  auto lineage = root.find("lineage");
  if (lineage != root.end()) {
    if (!lineage->is_string()) return absl::DataLossError("lineage is not a text");
    st->lineage = lineage->get<std::string>();
  }
  auto seq = root.find("seq");
  if (seq != root.end()) {
    if (!seq->is_number_integer()) return absl::DataLossError("seq is not an integer");
    st->seq = seq->get<int64_t>();
  }
  auto protocol = root.find("protocol");
  if (protocol != root.end() && protocol->is_number_integer()) {
    st->protocol = protocol->get<int>();
  }
  auto config = root.find("config");
  if (config != root.end()) {
    if (!config->is_string()) return absl::DataLossError("config is not a text");
    st->config = config->get<std::string>();
  }
  auto outputs = root.find("outputs");
  if (outputs != root.end()) {
    if (!outputs->is_object()) return absl::DataLossError("outputs is not an object");
    st->outputs = *outputs;
  }
  return absl::OkStatus();
}

// The open intents, "intents" beside "resources" (absent: none).
absl::Status readIntents(Json& root, State* st) {
  auto intents = root.find("intents");
  if (intents == root.end()) return absl::OkStatus();
  if (!intents->is_array()) return absl::DataLossError("intents is not a list");
  for (Json& i : *intents) {
    absl::StatusOr<StateResource> r = parseResource(std::move(i));
    if (!r.ok()) return absl::DataLossError("an intent: " + std::string(r.status().message()));
    std::string addr = r->address();
    st->intents[addr] = *std::move(r);
  }
  return absl::OkStatus();
}

absl::StatusOr<State> parseState(std::string_view text) {
  State st;
  EntryCollector entries(&st);
  Json root = Json::parse(text.begin(), text.end(), std::ref(entries), false);
  if (root.is_discarded() || !root.is_object()) {
    return absl::DataLossError("not a valid JSON object");
  }
  if (absl::Status err = readHeader(root, &st); !err.ok()) return err;
  auto resources = root.find("resources");
  if (resources != root.end()) {
    if (!resources->is_array()) return absl::DataLossError("resources is not a list");
    if (!entries.entryError().ok()) return entries.entryError();
  }
  if (absl::Status err = readIntents(root, &st); !err.ok()) return err;
  return st;
}

// A host bug (an exception the checks above should have ruled out), not a
// fault of the file.
absl::Status internalError(const std::exception& e) {
  return absl::InternalError(std::string("internal error: ") + e.what());
}

// err, found while reading the file `where` names, with that name: the
// file's fault (DataLoss), or the host's own (Internal) kept as it is.
absl::Status inFile(const std::string& where, const absl::Status& err) {
  if (absl::IsInternal(err)) return absl::InternalError(where + ": " + std::string(err.message()));
  return absl::DataLossError(where + " is not valid: " + std::string(err.message()));
}

}  // namespace

absl::StatusOr<StateResource> ParseResource(std::string_view json) {
  Json j = Json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded()) return absl::DataLossError("a resource is not valid JSON");
  try {  // as in ParseState
    return parseResource(std::move(j));
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

absl::StatusOr<State> ParseState(std::string_view text) {
  // Kinds are checked before values are read; this guard only keeps an
  // overlooked case from escaping as an exception.
  try {
    return parseState(text);
  } catch (const std::exception& e) {
    return internalError(e);
  }
}

namespace {

// Applies one journal line to st, unless st already holds its change.
absl::Status applyJournalLine(const Json& j, State* st) {
  if (!j.is_object()) return absl::DataLossError("not a journal entry");
  auto seq = j.find("seq");
  const size_t members = seq == j.end() ? 1 : 2;
  if (j.size() != members) return absl::DataLossError("not a journal entry");
  if (seq != j.end()) {
    if (!seq->is_number_integer()) return absl::DataLossError("seq is not an integer");
    const int64_t n = seq->get<int64_t>();
    if (n <= st->seq) return absl::OkStatus();  // older than STATE: already in it
    st->seq = n;
  }
  // The iterator must outlive key and value: items() yields temporaries.
  auto it = j.begin();
  if (it.key() == "seq") ++it;
  const std::string& key = it.key();
  const Json& value = it.value();
  if (key == "put") {
    absl::StatusOr<StateResource> r = parseResource(Json(value));
    if (!r.ok()) return r.status();
    std::string addr = r->address();
    st->intents.erase(addr);
    st->resources[addr] = *std::move(r);
  } else if (key == "intent") {
    absl::StatusOr<StateResource> r = parseResource(Json(value));
    if (!r.ok()) return r.status();
    std::string addr = r->address();
    st->intents[addr] = *std::move(r);
  } else if (key == "settled") {
    if (!value.is_string()) return absl::DataLossError("settled needs an address");
    st->intents.erase(value.get<std::string>());
  } else if (key == "remove") {
    if (!value.is_string()) return absl::DataLossError("remove needs an address");
    st->resources.erase(value.get<std::string>());
  } else if (key == "config") {
    if (!value.is_string()) return absl::DataLossError("config is not a text");
    st->config = value.get<std::string>();
  } else if (key == "outputs") {
    if (!value.is_object()) return absl::DataLossError("outputs is not an object");
    st->outputs = value;
  } else if (key == "protocol") {
    if (!value.is_number_integer()) return absl::DataLossError("protocol is not an integer");
    st->protocol = value.get<int>();
  } else {
    return absl::DataLossError("unknown journal entry \"" + key + "\"");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ReplayJournal(std::string_view text, const std::string& path, State* st) {
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t end = text.find('\n');
    // A last line without its line end is a write that never completed.
    if (end == std::string_view::npos) return absl::OkStatus();
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const bool last = text.empty();
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) {
      if (last) return absl::OkStatus();  // torn by a crash: never reported
      return absl::DataLossError("state journal " + path + " line " + std::to_string(lineNo) +
                                 " is not valid: not JSON");
    }
    absl::Status err;
    try {
      err = applyJournalLine(j, st);
    } catch (const std::exception& e) {
      err = internalError(e);
    }
    if (!err.ok()) return inFile("state journal " + path + " line " + std::to_string(lineNo), err);
  }
  return absl::OkStatus();
}

std::string JournalPath(const std::string& statePath) { return statePath + ".journal"; }

std::string BackupPath(const std::string& statePath) { return statePath + ".backup"; }

bool StateExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || ::lstat(JournalPath(path).c_str(), &st) == 0;
}

absl::StatusOr<State> LoadState(const std::string& path, FileEnv* env) {
  std::string text;
  bool missing = false;
  if (absl::Status err = ReadWholeFile(path, "state", kMaxStateBytes, &text, &missing, env);
      !err.ok()) {
    return err;
  }
  State state;
  if (!missing) {
    absl::StatusOr<State> parsed = ParseState(text);
    std::string().swap(text);  // parsed: its memory serves what follows
    if (!parsed.ok()) return inFile("state " + path, parsed.status());
    state = *std::move(parsed);
  }
  const std::string jpath = JournalPath(path);
  std::string journal;
  if (absl::Status err =
          ReadWholeFile(jpath, "state journal", kMaxJournalBytes, &journal, &missing, env);
      !err.ok()) {
    return err;
  }
  if (absl::Status err = ReplayJournal(journal, jpath, &state); !err.ok()) return err;
  return state;
}

std::string SerializeResource(const StateResource& r) {
  // Members in a fixed, readable order: type, name, id first.
  // The text is kept for the life of a store: built at its exact size.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string parts[] = {"{\"type\":",
                               dump(r.type),
                               ",\"name\":",
                               dump(r.name),
                               ",\"id\":",
                               dump(r.id),
                               ",\"attributes\":",
                               r.attributes.is_object() ? dump(r.attributes) : "{}",
                               ",\"dependencies\":",
                               dump(r.dependencies),
                               r.sensitive.empty() ? "" : ",\"sensitive\":" + dump(r.sensitive),
                               r.tainted ? ",\"tainted\":true" : "",
                               "}"};
  size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string& p : parts) out += p;
  return out;
}

namespace {

// "NAME": [ENTRY, ...], one entry a line.
// The size of what appendList appends.
size_t listSize(const char* name, const std::vector<const std::string*>& entries) {
  size_t size = std::strlen(name) + 7;
  for (const std::string* e : entries) size += e->size() + 4;
  return size;
}

void appendList(const char* name, const std::vector<const std::string*>& entries,
                std::string* out) {
  *out += "\"";
  *out += name;
  *out += "\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    *out += i == 0 ? "\n  " : ",\n  ";
    *out += *entries[i];
  }
  *out += entries.empty() ? "]" : "\n]";
}

}  // namespace

std::string SerializeState(int64_t serial, int64_t seq, int protocol, const std::string& config,
                           const std::vector<const std::string*>& resources,
                           const std::vector<const std::string*>& intents,
                           const std::string& lineage, const Json& outputs) {
  std::string head = "{\n\"version\": 1,\n\"serial\": " + std::to_string(serial) + ",\n";
  if (!lineage.empty()) {
    head += "\"lineage\": " + Json(lineage).dump(-1, ' ', false, Json::error_handler_t::replace) +
            ",\n";
  }
  if (seq != 0) head += "\"seq\": " + std::to_string(seq) + ",\n";
  if (protocol != 0) head += "\"protocol\": " + std::to_string(protocol) + ",\n";
  if (!config.empty()) {
    head +=
        "\"config\": " + Json(config).dump(-1, ' ', false, Json::error_handler_t::replace) + ",\n";
  }
  std::string tail;
  if (outputs.is_object() && !outputs.empty()) {
    tail = ",\n\"outputs\": " + outputs.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  tail += "\n}\n";
  // Exactly: a state of many resources must not be copied into a buffer
  // twice its size on the way.
  std::string out;
  out.reserve(head.size() + listSize("resources", resources) +
              (intents.empty() ? 0 : 2 + listSize("intents", intents)) + tail.size());
  out += head;
  appendList("resources", resources, &out);
  if (!intents.empty()) {
    out += ",\n";
    appendList("intents", intents, &out);
  }
  out += tail;
  return out;
}

std::string SerializeState(const State& state) {
  std::vector<std::string> texts;
  texts.reserve(state.resources.size());
  for (const auto& [addr, r] : state.resources) texts.push_back(SerializeResource(r));
  std::vector<std::string> intentTexts;
  for (const auto& [addr, r] : state.intents) intentTexts.push_back(SerializeResource(r));
  std::vector<const std::string*> ptrs, intentPtrs;
  for (const auto& t : texts) ptrs.push_back(&t);
  for (const auto& t : intentTexts) intentPtrs.push_back(&t);
  return SerializeState(state.serial, state.seq, state.protocol, state.config, ptrs, intentPtrs,
                        state.lineage, state.outputs);
}

std::string NewLineage() {
  unsigned char bytes[16] = {0};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

absl::StatusOr<std::string> ResolveStatePath(const std::string& path) {
  std::string p = path;
  // The kernel's own bound on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return absl::InternalError(SysError("cannot look up the state", p));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return absl::InternalError(SysError("cannot read the link", p));
    std::string target(buf, static_cast<size_t>(n));
    p = target.front() == '/' ? target : DirOf(p) + "/" + target;
  }
  return absl::InvalidArgumentError("cannot resolve the state " + path +
                                    ": too many symbolic links");
}

absl::StatusOr<std::unique_ptr<StateLock>> StateLock::Acquire(const std::string& statePath) {
  const std::string path = statePath + ".lock";
  // It is emptied and written: never through a link, nor another user's file.
  absl::StatusOr<int> opened = OpenOwnFile(path, O_RDWR, "lock file", OwnFileRules{});
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (saved != EWOULDBLOCK) {
      errno = saved;
      return absl::InternalError(SysError("cannot lock", path));
    }
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unknown";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return absl::FailedPreconditionError("state is locked by another run (pid " + pid + ")");
  }
  // The file stays in place after the run: removing a flock'ed file would
  // let two later runs lock different files.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds anyway; only the message of a refused run suffers.
  }
  return std::unique_ptr<StateLock>(new StateLock(fd));
}

StateLock::~StateLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace host
