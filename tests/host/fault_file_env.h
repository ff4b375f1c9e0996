// A FileEnv for tests: it forwards to the real files and also keeps what a
// power cut would leave of them (what was synced, under the names whose
// directory was synced), and it can fail, tear or crash the Nth operation.
// Used from one thread at a time (the store's writer, then the test).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/state/file_env.h"
#include "host/state/file_util.h"
#include "host/state/state.h"

namespace host {

class FaultFileEnv : public FileEnvWrapper {
 public:
  enum class Fault {
    kFail,   // the operation fails and does nothing (an Append writes half first)
    kCrash,  // the process "dies": this operation and every later one fail
  };

  FaultFileEnv() : FileEnvWrapper(FileEnv::Default()) {}

  // Injects a fault at the operation numbered n (from 0; reads and sizes are
  // not counted).
  void FaultAt(int n, Fault f) { faults_[n] = f; }
  int Operations() const { return next_; }
  bool Crashed() const { return crashed_; }
  // Every operation, "KIND NAME", NAME the path's last component (see logName), and the
  // test's own notes, in order.
  const std::vector<std::string>& Log() const { return log_; }
  void Note(std::string line) { log_.push_back(std::move(line)); }

  // What a power cut now would leave at path (nullopt: no file).
  std::optional<std::string> Durable(const std::string& path) {
    seed(path);
    if (!named_.count(path)) return std::nullopt;
    return content_[path];
  }
  // The state a power cut now would leave.
  absl::StatusOr<State> DurableState(const std::string& statePath) {
    State st;
    if (auto text = Durable(statePath)) {
      absl::StatusOr<State> parsed = ParseState(*text);
      if (!parsed.ok()) return parsed.status();
      st = *std::move(parsed);
    }
    if (auto journal = Durable(JournalPath(statePath))) {
      if (absl::Status e = ReplayJournal(*journal, "journal", &st); !e.ok()) return e;
    }
    return st;
  }

  absl::StatusOr<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           bool* created) override {
    seed(path);
    if (absl::Status e = step("open", path); !e.ok()) return e;
    auto f = target()->OpenAppend(path, created);
    if (!f.ok()) return f.status();
    return std::unique_ptr<WritableFile>(new File(this, path, *std::move(f)));
  }
  absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) override {
    seed(path);
    if (absl::Status e = step("create", path); !e.ok()) return e;
    auto f = target()->Create(path);
    if (!f.ok()) return f.status();
    return std::unique_ptr<WritableFile>(new File(this, path, *std::move(f)));
  }
  absl::Status Rename(const std::string& from, const std::string& to) override {
    seed(from);
    seed(to);
    if (absl::Status e = step("rename", from); !e.ok()) return e;
    absl::Status e = target()->Rename(from, to);
    if (e.ok()) renames_.push_back({from, to});  // durable at the directory's sync
    return e;
  }
  absl::Status Truncate(const std::string& path) override {
    seed(path);
    if (absl::Status e = step("truncate", path); !e.ok()) return e;
    absl::Status e = target()->Truncate(path);
    if (e.ok() && named_.count(path)) content_[path].clear();
    return e;
  }
  absl::Status Remove(const std::string& path) override {
    if (absl::Status e = step("remove", path); !e.ok()) return e;
    return target()->Remove(path);  // a leftover name is harmless: kept in the model
  }
  absl::Status SyncDir(const std::string& path) override {
    if (absl::Status e = step("syncdir", path); !e.ok()) return e;
    absl::Status e = target()->SyncDir(path);
    if (!e.ok()) return e;
    for (const auto& [from, to] : renames_) {
      content_[to] = content_[from];
      named_.insert(to);
      named_.erase(from);
      created_.erase(from);
    }
    renames_.clear();
    named_.insert(created_.begin(), created_.end());
    created_.clear();
    return e;
  }

 private:
  class File : public WritableFile {
   public:
    File(FaultFileEnv* env, std::string path, std::unique_ptr<WritableFile> f)
        : env_(env), path_(std::move(path)), f_(std::move(f)) {
      if (!env_->named_.count(path_)) env_->created_.insert(path_);
    }
    absl::Status Append(std::string_view data) override {
      absl::Status e = env_->step("append", path_);
      if (!e.ok() && env_->tear_) {
        // Half of it reached the disk, and may be all that survives.
        f_->Append(data.substr(0, data.size() / 2)).IgnoreError();
        env_->syncContent(path_);
        return e;
      }
      return e.ok() ? f_->Append(data) : e;
    }
    absl::Status Sync() override {
      if (absl::Status e = env_->step("sync", path_); !e.ok()) return e;
      absl::Status e = f_->Sync();
      if (e.ok()) env_->syncContent(path_);
      return e;
    }
    absl::Status Truncate() override {
      if (absl::Status e = env_->step("ftruncate", path_); !e.ok()) return e;
      return f_->Truncate();  // durable at the next Sync
    }
    absl::Status Close() override { return f_->Close(); }

   private:
    FaultFileEnv* env_;
    const std::string path_;
    std::unique_ptr<WritableFile> f_;
  };

  // The model starts from the files as they are: written before the test.
  void seed(const std::string& path) {
    if (seen_.count(path)) return;
    seen_.insert(path);
    std::string text;
    bool missing = false;
    if (target()->Read(path, "file", kMaxStateBytes, &text, &missing).ok() && !missing) {
      named_.insert(path);
      content_[path] = text;
    }
  }
  void syncContent(const std::string& path) {
    std::string text;
    bool missing = false;
    target()->Read(path, "file", kMaxStateBytes, &text, &missing).IgnoreError();
    content_[path] = text;
  }
  // The last component, a temporary file's random suffix left out
  // ("veldmark.state.json.tmp.Xy12Ab" is logged as "veldmark.state.json.tmp").
  static std::string logName(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t tmp = name.rfind(".tmp.");
    if (tmp != std::string::npos && name.size() == tmp + 11) name.resize(tmp + 4);
    return name;
  }
  // Counts and logs one operation; an error when a fault is due.
  absl::Status step(const std::string& kind, const std::string& path) {
    const int n = next_++;
    log_.push_back(kind + " " + logName(path));
    tear_ = false;
    if (crashed_) return absl::InternalError("crashed");
    auto it = faults_.find(n);
    if (it == faults_.end()) return absl::OkStatus();
    tear_ = kind == "append";
    if (it->second == Fault::kCrash) crashed_ = true;
    return absl::InternalError("injected fault at " + kind + " " + path);
  }

  std::map<int, Fault> faults_;
  int next_ = 0;
  bool crashed_ = false;
  bool tear_ = false;  // the failing operation is an Append: tear it
  std::vector<std::string> log_;
  std::set<std::string> seen_;
  std::set<std::string> named_;                 // names a power cut keeps
  std::set<std::string> created_;               // created, named once their directory is synced
  std::map<std::string, std::string> content_;  // synced content, by path
  std::vector<std::pair<std::string, std::string>> renames_;
};

}  // namespace host
