/*
 * Carries out file operations with POSIX calls and turns each failure into a status that names the
 * path. PosixEnv opens files and hands them out as PosixFile objects, which own their descriptors.
 * Writing and making durable are separate steps: Append alone promises nothing after a crash, so a
 * caller follows it with Sync, and with SyncDir when a name was created or renamed.
 */
#include "host/state/file_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/read_file.h"
#include "host/state/own_file.h"
#include "host/state/paths.h"

namespace host {

namespace {

absl::Status sysError(const std::string& what, const std::string& path) {
  return absl::InternalError(SysError(what, path));
}

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // On failure, part of data may already be in the file, so the caller must expect a torn tail.
  absl::Status Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("cannot write", path_);
      }
      // write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes round again
      // with the remaining 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }
  absl::Status Sync() override {
    if (::fdatasync(fd_) != 0) return sysError("cannot sync", path_);
    return absl::OkStatus();
  }
  // ftruncate does not move the file offset. O_APPEND, set by OpenAppend, is what makes the next
  // write start at byte 0.
  absl::Status Truncate() override {
    if (::ftruncate(fd_, 0) != 0) return sysError("cannot empty", path_);
    return absl::OkStatus();
  }
  absl::Status Close() override {
    const int fd = fd_;
    // Cleared before closing, so that neither a second Close nor the destructor closes a
    // descriptor number that may since have been reused.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return sysError("cannot close", path_);
    return absl::OkStatus();
  }

 private:
  int fd_;
  const std::string path_;
};

class PosixEnv final : public FileEnv {
 public:
  absl::StatusOr<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           bool* created) override {
    absl::StatusOr<int> fd =
        OpenOwnFile(path, O_WRONLY | O_APPEND, "file", OwnFileRules{.privateMode = true}, created);
    if (!fd.ok()) return fd.status();
    return std::unique_ptr<WritableFile>(new PosixFile(*fd, path));
  }
  absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) override {
    // O_EXCL refuses any existing name, even a dangling link, so an existing file is never
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return absl::AlreadyExistsError(SysError("cannot create", path));
    if (fd < 0) return sysError("cannot create", path);
    return std::unique_ptr<WritableFile>(new PosixFile(fd, path));
  }
  absl::Status Read(const std::string& path, const std::string& what, uint64_t limit,
                    std::string* out, bool* missing) override {
    absl::StatusOr<std::string> text = common::ReadRegularFile(path, limit);
    // With a non-null missing, an absent file is a success that leaves *out untouched; with null
    // it is an error.
    if (missing != nullptr) *missing = absl::IsNotFound(text.status());
    if (missing != nullptr && *missing) return absl::OkStatus();
    if (!text.ok()) {
      return absl::Status(text.status().code(), "cannot read " + what + " " + path + ": " +
                                                    std::string(text.status().message()));
    }
    *out = *std::move(text);
    return absl::OkStatus();
  }
  absl::Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("cannot replace", to);
    return absl::OkStatus();
  }
  absl::Status Truncate(const std::string& path) override {
    // Without O_CREAT an absent file stays absent, which counts as already empty.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return absl::OkStatus();
      return sysError("cannot empty", path);
    }
    PosixFile f(fd, path);
    absl::Status err = f.Truncate();
    if (err.ok()) err = f.Sync();
    return err;
  }
  absl::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("cannot remove", path);
    return absl::OkStatus();
  }
  // Takes the path of an entry, not of the directory, and syncs the directory holding it.
  absl::Status SyncDir(const std::string& path) override {
    const std::string dir = DirOf(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return sysError("cannot open the directory", dir);
    absl::Status err;
    if (::fsync(dfd) != 0) err = sysError("cannot sync the directory", dir);
    ::close(dfd);
    return err;
  }
  // Returns 0 for an empty file, but also for one that is absent, not regular or cannot be
  // examined.
  uint64_t Size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
  }
};

}  // namespace

FileEnv* FileEnv::Default() {
  static PosixEnv env;  // stateless: any thread may use it
  return &env;
}

}  // namespace host
