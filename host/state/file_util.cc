#include "host/state/file_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/state/file_env.h"

namespace host {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;  // no working directory: the path as given is all there is
  return abs.lexically_normal().string();
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? AbsolutePath(path) : real.string();
}

namespace {

// A path's identity as SameFile compares it.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string where;  // when it does not exist: the real folder and the name
  bool operator==(const Identity& o) const {
    return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : where == o.where);
  }
};

Identity identityOf(const std::string& path) {
  Identity id;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
  }
  const std::string abs = AbsolutePath(path);
  const std::string name = abs.substr(abs.rfind('/') + 1);
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::canonical(std::filesystem::path(DirOf(path)), ec);
  id.where = (ec ? DirOf(abs) : dir.string()) + "/" + name;
  return id;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) { return identityOf(a) == identityOf(b); }

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

namespace {

absl::Status refusal(const std::string& what, const std::string& path, const std::string& why) {
  return absl::PermissionDeniedError(what + " " + path + " " + why);
}

absl::Status checkOwnFile(int fd, const std::string& path, const std::string& what,
                          OwnFileRules rules) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return absl::InternalError(SysError("cannot look up " + what, path));
  if (!S_ISREG(st.st_mode) && !(rules.devices && S_ISCHR(st.st_mode))) {
    return refusal(what, path, "is not a regular file");
  }
  if (S_ISCHR(st.st_mode)) return absl::OkStatus();
  if (st.st_uid != ::geteuid()) {
    return refusal(what, path,
                   "belongs to another user (uid " + std::to_string(st.st_uid) +
                       "), so it is not written through; remove it or name another path");
  }
  // This user's own file: what no other user should read is made private.
  if (rules.privateMode && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return absl::InternalError(SysError("cannot restrict the permissions of " + what, path));
  }
  return absl::OkStatus();
}

// Six letters or digits from the system's random source.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

}  // namespace

absl::StatusOr<int> OpenOwnFile(const std::string& path, int flags, const std::string& what,
                                OwnFileRules rules, bool* created) {
  const int base = flags | O_NOFOLLOW | O_CLOEXEC;
  // Made here, or else opened as it is: a name that appears in between is
  // checked like any other that exists.
  int fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = ::open(path.c_str(), base & ~O_CREAT);
  if (fd < 0) {
    if (errno == ELOOP) return refusal(what, path, "is a symbolic link, which is not followed");
    return absl::InternalError(SysError("cannot open " + what, path));
  }
  if (!made) {
    if (absl::Status refused = checkOwnFile(fd, path, what, rules); !refused.ok()) {
      ::close(fd);
      return refused;
    }
  }
  if (created) *created = made;
  return fd;
}

absl::Status ReadWholeFile(const std::string& path, const std::string& what, uint64_t limit,
                           std::string* out, bool* missing, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  return env->Read(path, what, limit, out, missing);
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  // A name someone else made is passed over, never reused.
  std::string tmp;
  absl::StatusOr<std::unique_ptr<WritableFile>> f = absl::InternalError("no temporary file");
  for (int tries = 0; tries < 100; ++tries) {
    tmp = path + ".tmp." + randomSuffix();
    f = env->Create(tmp);
    if (!absl::IsAlreadyExists(f.status())) break;
  }
  if (!f.ok()) return f.status();
  absl::Status err = (*f)->Append(data);
  if (err.ok()) err = (*f)->Sync();
  if (absl::Status closed = (*f)->Close(); err.ok()) err = closed;
  if (err.ok()) err = env->Rename(tmp, path);
  if (!err.ok()) {
    if (absl::Status removed = env->Remove(tmp); !removed.ok()) {
      return absl::Status(err.code(), std::string(err.message()) + "; and " +
                                          std::string(removed.message()) + " (it is never read)");
    }
    return err;
  }
  return env->SyncDir(path);  // the rename itself
}

}  // namespace host
