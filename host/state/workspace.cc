#include "host/state/workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host/state/file_backend.h"
#include "host/state/file_util.h"

namespace host {

namespace {

constexpr const char* kWorkspacesDir = "veldmark.workspaces";

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string workspaceDir(const std::string& defaultState, const std::string& name) {
  return DirOf(defaultState) + "/" + kWorkspacesDir + "/" + name;
}

class FileSet final : public Workspaces {
 public:
  explicit FileSet(std::string defaultState) : defaultState_(std::move(defaultState)) {}

  absl::StatusOr<std::vector<std::string>> List() override {
    std::vector<std::string> out = {kDefaultWorkspace};
    const std::string dir = DirOf(defaultState_) + "/" + kWorkspacesDir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return out;
      return absl::InternalError(SysError("cannot list the workspaces in", dir));
    }
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (CheckWorkspaceName(name).ok() && name != kDefaultWorkspace) out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  absl::StatusOr<std::unique_ptr<StateBackend>> Open(const std::string& name) override {
    return std::unique_ptr<StateBackend>(new FileBackend(WorkspaceStatePath(defaultState_, name)));
  }

  absl::Status Create(const std::string& name) override {
    absl::StatusOr<std::vector<std::string>> all = List();
    if (!all.ok()) return all.status();
    if (std::count(all->begin(), all->end(), name)) {
      return absl::AlreadyExistsError("the workspace " + name + " exists already");
    }
    const std::string top = DirOf(defaultState_) + "/" + kWorkspacesDir;
    for (const std::string& d : {top, workspaceDir(defaultState_, name)}) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        return absl::InternalError(SysError("cannot make the workspace folder", d));
      }
    }
    State empty;
    empty.lineage = NewLineage();
    return WriteFileAtomic(WorkspaceStatePath(defaultState_, name), SerializeState(empty));
  }

  absl::Status Drop(const std::string& name, StateBackend&) override {
    const std::string state = WorkspaceStatePath(defaultState_, name);
    for (const std::string& f : {JournalPath(state), BackupPath(state), state}) {
      if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
        return absl::InternalError(SysError("cannot remove", f));
      }
    }
    // The lock goes with the folder, last, as it is held (a failure shows
    // in the folder's removal).
    const std::string dir = workspaceDir(defaultState_, name);
    ::unlink((state + ".lock").c_str());
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      return absl::InternalError(SysError("cannot remove the workspace folder", dir));
    }
    return absl::OkStatus();
  }

 private:
  const std::string defaultState_;
};

class PgSet final : public Workspaces {
 public:
  explicit PgSet(PgSettings settings) : settings_(std::move(settings)) {}

  absl::StatusOr<std::vector<std::string>> List() override {
    absl::StatusOr<std::unique_ptr<PgBackend>> b = PgBackend::Open(settings_, kDefaultWorkspace);
    if (!b.ok()) return b.status();
    absl::StatusOr<std::vector<std::string>> names = (*b)->Workspaces();
    if (!names.ok()) return names.status();
    if (!std::count(names->begin(), names->end(), kDefaultWorkspace)) {
      names->push_back(kDefaultWorkspace);
      std::sort(names->begin(), names->end());
    }
    return names;
  }

  absl::StatusOr<std::unique_ptr<StateBackend>> Open(const std::string& name) override {
    absl::StatusOr<std::unique_ptr<PgBackend>> b = PgBackend::Open(settings_, name);
    if (!b.ok()) return b.status();
    return std::unique_ptr<StateBackend>(*std::move(b));
  }

  absl::Status Create(const std::string& name) override {
    absl::StatusOr<std::unique_ptr<PgBackend>> b = PgBackend::Open(settings_, name);
    if (!b.ok()) return b.status();
    if (name == kDefaultWorkspace) {
      return absl::AlreadyExistsError("the workspace default exists already");
    }
    return (*b)->CreateWorkspace(name);
  }

  absl::Status Drop(const std::string&, StateBackend& backend) override {
    return static_cast<PgBackend&>(backend).DropWorkspace();
  }

 private:
  const PgSettings settings_;
};

}  // namespace

absl::Status CheckWorkspaceName(const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 64 && name[0] != '.' &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                  });
  if (ok) return absl::OkStatus();
  return absl::InvalidArgumentError(
      "a workspace is named with 1 to 64 letters, digits, '-', '_' "
      "or '.' (not first), not \"" +
      name + "\"");
}

std::string SelectionPath(const std::string& dir) { return dir + "/veldmark.workspace"; }

absl::StatusOr<std::string> SelectedWorkspace(const std::string& dir) {
  std::string text;
  bool missing = false;
  const std::string path = SelectionPath(dir);
  if (absl::Status e = ReadWholeFile(path, "workspace selection", 4096, &text, &missing); !e.ok()) {
    return e;
  }
  if (missing) return std::string(kDefaultWorkspace);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (absl::Status e = CheckWorkspaceName(text); !e.ok()) {
    return absl::InvalidArgumentError(path + ": " + std::string(e.message()));
  }
  return text;
}

absl::Status SelectWorkspace(const std::string& dir, const std::string& name) {
  if (name == kDefaultWorkspace) {
    const std::string path = SelectionPath(dir);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return absl::InternalError(SysError("cannot remove", path));
    }
    return absl::OkStatus();
  }
  return WriteFileAtomic(SelectionPath(dir), name + "\n");
}

std::string WorkspaceStatePath(const std::string& defaultState, const std::string& name) {
  if (name == kDefaultWorkspace) return defaultState;
  return workspaceDir(defaultState, name) + "/" + baseName(defaultState);
}

std::unique_ptr<Workspaces> FileWorkspaces(std::string defaultState) {
  return std::make_unique<FileSet>(std::move(defaultState));
}

std::unique_ptr<Workspaces> PgWorkspaces(PgSettings settings) {
  return std::make_unique<PgSet>(std::move(settings));
}

}  // namespace host
