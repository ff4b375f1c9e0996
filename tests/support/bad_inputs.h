// Inputs that no program may take for a file it reads, each made at a path
// of the test's choosing, with the reason the refusal names.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

enum class BadInput { kFolder, kFifo, kDevZero, kHuge, kUnreadable, kDangling };

struct BadInputCase {
  BadInput kind;
  const char* name;
  const char* reason;  // as common/read_file.h states it; kHuge's ends "larger than"
};

inline const std::vector<BadInputCase>& BadInputs() {
  static const std::vector<BadInputCase> cases = {
      {BadInput::kFolder, "a folder", "a directory, not a file"},
      {BadInput::kFifo, "a FIFO", "not a regular file"},
      {BadInput::kDevZero, "a link to /dev/zero", "not a regular file"},
      {BadInput::kHuge, "a 2 GB sparse file", "larger than"},
      {BadInput::kUnreadable, "an unreadable file", "Permission denied"},
      {BadInput::kDangling, "a dangling link", "No such file or directory"},
  };
  return cases;
}

// Makes kind at path (its folder exists). False for kUnreadable when the
// test runs as root, who reads any file: skip the case then.
inline bool MakeBadInput(BadInput kind, const std::string& path) {
  namespace fs = std::filesystem;
  fs::remove_all(path);
  switch (kind) {
    case BadInput::kFolder:
      fs::create_directory(path);
      return true;
    case BadInput::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case BadInput::kDevZero:
      fs::create_symlink("/dev/zero", path);
      return true;
    case BadInput::kHuge:
      std::ofstream(path) << "{}";
      fs::resize_file(path, uint64_t{2} << 30);  // sparse: nothing is written
      return true;
    case BadInput::kUnreadable:
      if (::geteuid() == 0) return false;
      std::ofstream(path) << "{}";
      fs::permissions(path, fs::perms::none);
      return true;
    case BadInput::kDangling:
      fs::create_symlink(path + ".gone", path);
      return true;
  }
  return false;
}

}  // namespace testing_support
