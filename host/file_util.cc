#include "host/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void SyncDirOf(const std::string& path) {
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(SysError("cannot write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ReadWholeFile(const std::string& path, const std::string& what, std::string* out,
                    bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return Error();
    }
    return Error(SysError("cannot read " + what, path));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err(SysError("cannot read " + what, path));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(SysError("cannot create", tmp));
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = Error(SysError("cannot sync", tmp));
  if (::close(fd) != 0 && !err) err = Error(SysError("cannot close", tmp));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error(SysError("cannot replace", path));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDirOf(path);  // the rename itself
  return Error();
}

}  // namespace host
