#include "host/state/file_util.h"

#include <cerrno>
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

std::string SysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

absl::Status ReadWholeFile(const std::string& path, const std::string& what, uint64_t limit,
                           std::string* out, bool* missing, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  return env->Read(path, what, limit, out, missing);
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  const std::string tmp = path + ".tmp";
  absl::StatusOr<std::unique_ptr<WritableFile>> f = env->Create(tmp);
  if (!f.ok()) return f.status();
  absl::Status err = (*f)->Append(data);
  if (err.ok()) err = (*f)->Sync();
  if (absl::Status closed = (*f)->Close(); err.ok()) err = closed;
  if (err.ok()) err = env->Rename(tmp, path);
  if (!err.ok()) {
    env->Remove(tmp).IgnoreError();  // a leftover is replaced by the next write anyway
    return err;
  }
  return env->SyncDir(path);  // the rename itself
}

}  // namespace host
