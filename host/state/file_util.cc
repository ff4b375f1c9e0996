/*
 * Reads whole files and replaces them through a FileEnv, the default one when the caller passes
 * null. A replacement moves through append, sync, close, an optional mode change and rename, and
 * the first error stops the later steps except the close.
 */
#include "host/state/file_util.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "absl/status/status.h"
#include "host/state/file_env.h"

namespace host {

namespace {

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
  // The array's size counts its closing NUL, so the divisor is 62: byte 200 gives index 14, the
  // letter O.
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

}  // namespace

absl::Status ReadWholeFile(const std::string& path, const std::string& what, uint64_t limit,
                           std::string* out, bool* missing, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  return env->Read(path, what, limit, out, missing);
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, FileEnv* env,
                             std::optional<mode_t> mode) {
  if (env == nullptr) env = FileEnv::Default();
  // A name someone else made is passed over, never reused.
  std::string tmp;
  absl::StatusOr<std::unique_ptr<WritableFile>> f = absl::InternalError("no temporary file");
  for (int tries = 0; tries < 100; ++tries) {
    tmp = path + ".tmp." + randomSuffix();
    f = env->Create(tmp);
    // Only a taken name earns another try; after 100 of them the last AlreadyExists is returned.
    if (!absl::IsAlreadyExists(f.status())) break;
  }
  if (!f.ok()) return f.status();
  absl::Status err = (*f)->Append(data);
  if (err.ok()) err = (*f)->Sync();
  // Closed even after a failed write, but an earlier error takes precedence over the close's.
  if (absl::Status closed = (*f)->Close(); err.ok()) err = closed;
  // Set before the rename, so path never shows the new data with mode 0600. This bypasses env, so
  // tmp must exist on the real file system.
  if (err.ok() && mode && ::chmod(tmp.c_str(), *mode) != 0) {
    err = absl::Status(absl::ErrnoToStatusCode(errno), SysError("cannot set the mode of", tmp));
  }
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
