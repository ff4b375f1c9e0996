/*
 * Reads and replaces whole files with plain system calls and reports failures as a status built
 * from errno. WriteFileAtomic combines the others: WriteAll fills a temporary file, and SyncDirOf
 * makes the rename durable.
 */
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

// Reads errno itself, so call it before anything else that can change errno, such as close.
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

absl::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return absl::InternalError(SysError("cannot write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

// The text is appended to *out, which is not cleared first. After a read error it may hold the
// part read so far.
absl::Status ReadWholeFile(const std::string& path, const std::string& what, std::string* out,
                           bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return absl::OkStatus();
    }
    return absl::InternalError(SysError("cannot read " + what, path));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close, which could overwrite errno.
      absl::Status err = absl::InternalError(SysError("cannot read " + what, path));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return absl::OkStatus();
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // Beside the target means on the same file system, without which rename could not replace it in
  // one step.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return absl::InternalError(SysError("cannot create", tmp));
  absl::Status err = WriteAll(fd, data, tmp);
  // Synced before the rename; otherwise a crash could leave the new name on incomplete data.
  if (err.ok() && ::fsync(fd) != 0) err = absl::InternalError(SysError("cannot sync", tmp));
  // Runs even after an earlier failure, so the descriptor is not leaked, but the first error is
  // the one kept.
  if (::close(fd) != 0 && err.ok()) err = absl::InternalError(SysError("cannot close", tmp));
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = absl::InternalError(SysError("cannot replace", path));
  }
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDirOf(path);  // the rename itself
  return absl::OkStatus();
}

}  // namespace host
