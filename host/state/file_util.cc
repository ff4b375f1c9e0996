#include "host/state/file_util.h"

#include "host/state/file_env.h"

namespace host {

absl::Status ReadWholeFile(const std::string& path, const std::string& what, std::string* out,
                           bool* missing, FileEnv* env) {
  if (env == nullptr) env = FileEnv::Default();
  return env->Read(path, what, out, missing);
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
