/*
 * Opens a file without following a symbolic link in the last part of its path, and accepts one
 * that already exists only after checking it. OpenOwnFile first tries to create the file, then
 * falls back to opening what is there and passing the descriptor to checkOwnFile. The caller owns
 * the descriptor it gets and must close it.
 */
#include "host/state/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/state/paths.h"

namespace host {

namespace {

absl::Status refusal(const std::string& what, const std::string& path, const std::string& why) {
  return absl::PermissionDeniedError(what + " " + path + " " + why);
}

absl::Status checkOwnFile(int fd, const std::string& path, const std::string& what,
                          OwnFileRules rules) {
  struct stat st;
  // Looks at the open descriptor rather than the path, so the file checked is the one used even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return absl::InternalError(SysError("cannot look up " + what, path));
  if (!S_ISREG(st.st_mode) && !(rules.devices && S_ISCHR(st.st_mode))) {
    return refusal(what, path, "is not a regular file");
  }
  // A character device gets here only when rules.devices is set, and skips the owner and mode
  // steps: /dev/null belongs to root.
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

}  // namespace

absl::StatusOr<int> OpenOwnFile(const std::string& path, int flags, const std::string& what,
                                OwnFileRules rules, bool* created) {
  const int base = flags | O_NOFOLLOW | O_CLOEXEC;
  // Made here, or else opened as it is: a name that appears in between is
  // checked like any other that exists.
  int fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
  const bool made = fd >= 0;
  // O_CREAT is taken out here, so a file removed since the first try gives an error instead of a
  // new file.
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

}  // namespace host
