// Bounded, checked reads of whole files that a program is given.
//
// Contract: the file is opened without blocking (a FIFO cannot hold the
// open) and without a controlling terminal, then refused before a byte is
// read unless it is a regular file of at most `limit` bytes; the read stops
// one byte past the limit, so a file that grows meanwhile is refused too.
// A refusal is a Status whose message is the reason alone ("No such file
// or directory", "a directory, not a file", "not a regular file", "larger
// than 256 MiB"); the caller adds the file's role and path. Codes:
//   NotFound          the file does not exist (a dangling link too)
//   PermissionDenied  the system refused to open it
//   FailedPrecondition  not a regular file (a folder, a FIFO, a device)
//   OutOfRange        larger than the limit
//   Internal          any other failure of open, fstat or read
//
// Threading: pure functions of the file system; any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace common {

// "1 GiB", "256 MiB", "16 KiB", "100 bytes": a limit as the refusal states it.
inline std::string ByteSize(uint64_t n) {
  if (n >= (uint64_t{1} << 30) && n % (uint64_t{1} << 30) == 0) {
    return std::to_string(n >> 30) + " GiB";
  }
  if (n >= (uint64_t{1} << 20) && n % (uint64_t{1} << 20) == 0) {
    return std::to_string(n >> 20) + " MiB";
  }
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

namespace read_file_internal {

inline absl::Status errnoStatus(int err) {
  const std::string reason = std::strerror(err);
  if (err == ENOENT) return absl::NotFoundError(reason);
  if (err == EACCES || err == EPERM) return absl::PermissionDeniedError(reason);
  return absl::InternalError(reason);
}

inline absl::Status tooLarge(uint64_t limit) {
  return absl::OutOfRangeError("larger than " + ByteSize(limit));
}

// Closes the descriptor at the end of its scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace read_file_internal

// Opens path for reading and checks it as described above; the caller owns
// (and closes) the descriptor returned.
inline absl::StatusOr<int> OpenRegularFile(const std::string& path, uint64_t limit) {
  using namespace read_file_internal;
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return errnoStatus(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errnoStatus(errno);
  if (S_ISDIR(st.st_mode)) return absl::FailedPreconditionError("a directory, not a file");
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(limit);
  const int fd = f.fd;
  f.fd = -1;
  return fd;
}

// The whole text of path, checked and bounded as described above.
inline absl::StatusOr<std::string> ReadRegularFile(const std::string& path, uint64_t limit) {
  using namespace read_file_internal;
  absl::StatusOr<int> opened = OpenRegularFile(path, limit);
  if (!opened.ok()) return opened.status();
  Fd f{*opened};
  struct stat st {};
  std::string out;
  // Sized once: appending would double the buffer past the file's size.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoStatus(errno);
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge(limit);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace common
