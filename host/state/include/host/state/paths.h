// Paths as the state's files use them, and the errors that name one. Below
// the file seam (file_env.h) and the file helpers (file_util.h), which both
// use it.
#pragma once

#include <string>

namespace host {

// The directory part of a path: "." for a bare name, "/" for a file in the root.
std::string DirOf(const std::string& path);

// path made absolute against the working directory, with "." and ".."
// taken out lexically (links are not followed).
std::string AbsolutePath(const std::string& path);

// The real path of a file that exists (every link followed, "." and ".."
// taken out); AbsolutePath otherwise.
std::string RealPath(const std::string& path);

// Whether a and b name one file: the same device and inode when both
// exist (links followed); else the same real path of the folder, and the
// same name in it. A path that exists is never the same as one that does
// not.
bool SameFile(const std::string& a, const std::string& b);

// "WHAT PATH: <strerror(errno)>", for the errno of the call that just failed.
std::string SysError(const std::string& what, const std::string& path);

}  // namespace host
