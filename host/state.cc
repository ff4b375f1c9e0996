#include "host/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host {

namespace {

std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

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
  if (!text("type", &r.type) || !text("name", &r.name) || !text("id", &r.id)) {
    return {{}, Error("a resource lacks its type, name or id")};
  }
  auto attrs = j.find("attributes");
  if (attrs != j.end()) {
    if (!attrs->is_object()) return {{}, Error(r.address() + ": attributes is not an object")};
    for (const auto& [k, v] : attrs->items()) {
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
  Json root = Json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {{}, Error("not a valid JSON object")};
  auto version = root.find("version");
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
  if (protocol != root.end() && protocol->is_number_integer()) {
    st.protocol = protocol->get<int>();
  }
  auto resources = root.find("resources");
  if (resources != root.end()) {
    if (!resources->is_array()) return {{}, Error("resources is not a list")};
    for (const Json& j : *resources) {
      auto [r, err] = parseResource(j);
      if (err) return {{}, err};
      std::string addr = r.address();
      if (!st.resources.emplace(addr, std::move(r)).second) {
        return {{}, Error(addr + ": listed twice")};
      }
    }
  }
  return {std::move(st), Error()};
}

std::pair<State, Error> LoadState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {State{}, Error()};
    return {{}, Error(sysError("cannot read state", path))};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error("cannot read state " + path)};
  std::ostringstream buf;
  buf << in.rdbuf();
  auto [state, err] = ParseState(buf.str());
  if (err) return {{}, Error("state " + path + " is not valid: " + err.message())};
  return {std::move(state), Error()};
}

std::string SerializeResource(const StateResource& r) {
  // Members in a fixed, readable order: type, name, id first.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out =
      "{\"type\":" + dump(r.type) + ",\"name\":" + dump(r.name) + ",\"id\":" + dump(r.id) +
      ",\"attributes\":" + dump(r.attributes.is_object() ? r.attributes : Json::object()) +
      ",\"dependencies\":" + dump(r.dependencies);
  if (!r.sensitive.empty()) out += ",\"sensitive\":" + dump(r.sensitive);
  return out + "}";
}

std::string SerializeState(int64_t serial, int protocol,
                           const std::vector<const std::string*>& resources) {
  size_t size = 64;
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
  std::vector<const std::string*> ptrs;
  for (const auto& t : texts) ptrs.push_back(&t);
  return SerializeState(state.serial, state.protocol, ptrs);
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(sysError("cannot create", tmp));
  Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = Error(sysError("cannot sync", tmp));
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

std::pair<std::unique_ptr<StateLock>, Error> StateLock::Acquire(const std::string& statePath) {
  const std::string path = statePath + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, Error(sysError("cannot open lock file", path))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds anyway; only the message of a refused run suffers.
  }
  return {std::unique_ptr<StateLock>(new StateLock(fd)), Error()};
}

StateLock::~StateLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

StateStore::StateStore(std::string path, State initial)
    : path_(std::move(path)), serial_(initial.serial), protocol_(initial.protocol) {
  for (auto& [addr, r] : initial.resources) {
    std::string json = SerializeResource(r);
    entries_.emplace(addr, Entry{std::move(r), std::move(json)});
  }
  writer_ = std::thread([this] { writerLoop(); });
}

StateStore::~StateStore() {
  Flush();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void StateStore::Put(StateResource r) {
  std::string addr = r.address();
  std::string json = SerializeResource(r);
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[addr] = Entry{std::move(r), std::move(json)};
    ++changes_;
  }
  cv_.notify_all();
}

void StateStore::Remove(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(address);
    ++changes_;
  }
  cv_.notify_all();
}

void StateStore::SetProtocol(int version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (protocol_ == version) return;
    protocol_ = version;
    ++changes_;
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

Error StateStore::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = changes_;
  cv_.wait(lock, [&] { return written_ >= target; });
  Error err = writeError_;
  writeError_ = Error();
  return err;
}

void StateStore::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = changes_;
  cv_.wait(lock, [&] { return written_ >= target; });
}

void StateStore::writerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || changes_ > written_; });
    if (changes_ == written_) return;  // stopping, nothing left
    const uint64_t target = changes_;
    std::vector<const std::string*> parts;
    parts.reserve(entries_.size());
    for (const auto& [addr, e] : entries_) parts.push_back(&e.json);
    std::string text = SerializeState(++serial_, protocol_, parts);
    lock.unlock();
    Error err = WriteFileAtomic(path_, text);
    lock.lock();
    written_ = target;
    if (err && !writeError_) writeError_ = err;
    cv_.notify_all();
  }
}

}  // namespace host
