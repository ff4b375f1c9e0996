/*
 * Takes paths apart and finds out which file a path means. SameFile builds an Identity for each
 * side: device and inode when the path can be looked up, otherwise the resolved folder plus the
 * name. AbsolutePath and RealPath return a less resolved path instead of an error.
 */
#include "host/state/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace host {

// "a/b" gives "a", "b" gives "." and "/b" gives "/"; without its own case the last would come out
// empty.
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
  // The path cannot be looked up, so its folder is resolved instead: two spellings of one folder,
  // one through a link, still compare equal for a file not yet made.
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

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace host
