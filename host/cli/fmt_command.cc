/*
 * Lays a configuration out through LayOutConfig, in place or as a filter. RunFmt picks the route:
 * a named file goes to fmtFile, an empty path to fmtStream. Both hold the whole input in memory
 * and compare it with the laid out text, so nothing is written until the layout has succeeded.
 */
#include "fmt_command.h"

#include <sys/stat.h>

#include <string>

#include "host/base/printer.h"
#include "host/plan/config_layout.h"
#include "host/state/file_util.h"
#include "host/state/paths.h"

namespace host {

namespace {

// FILE laid out anew, when it is not so already.
int fmtFile(const RunOptions& opt, Printer& p) {
  // A link's target is rewritten, so the link stays one.
  const std::string path = RealPath(opt.configPath);
  std::string text;
  if (absl::Status e = ReadWholeFile(path, "configuration", kMaxConfigBytes, &text); !e.ok()) {
    p.Err("Error: " + std::string(e.message()));
    return 1;
  }
  absl::StatusOr<std::string> laid = LayOutConfig(text);
  if (!laid.ok()) {
    p.Err("Error: " + opt.configPath + ": " + std::string(laid.status().message()));
    return 1;
  }
  // Compared before --check is looked at: an unchanged file gives status 0 in both modes, is not
  // written and prints nothing.
  if (*laid == text) return 0;
  if (opt.fmtCheck) {
    p.Out(opt.configPath + " is not in the canonical layout; plugin-host fmt " + opt.configPath +
          " lays it out");
    return 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    p.Err("Error: " + SysError("cannot read the mode of", path));
    return 1;
  }
  // The mask keeps the permission, setuid, setgid and sticky bits of st_mode and drops the file
  // type.
  if (absl::Status e = WriteFileAtomic(path, *laid, nullptr, st.st_mode & 07777); !e.ok()) {
    p.Err("Error: cannot rewrite " + opt.configPath + ": " + std::string(e.message()));
    return 1;
  }
  p.Out(opt.configPath);
  return 0;
}

int fmtStream(const RunOptions& opt, std::istream& in, Printer& p) {
  std::string text;
  char buf[65536];
  // The last, short read fails but still leaves bytes in buf: 70000 bytes arrive as 65536, then
  // 4464, which the gcount test saves.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
      p.Err("Error: standard input: larger than the 256 MiB a configuration may be");
      return 1;
    }
  }
  absl::StatusOr<std::string> laid = LayOutConfig(text);
  if (!laid.ok()) {
    p.Err("Error: standard input: " + std::string(laid.status().message()));
    return 1;
  }
  // Here --check answers by the exit status alone, without a message.
  if (opt.fmtCheck) return *laid == text ? 0 : 1;
  laid->pop_back();  // Printer ends the line
  p.Out(*laid);
  return 0;
}

}  // namespace

int RunFmt(const RunOptions& opt, std::istream& in, std::ostream& out, std::ostream& err) {
  Printer p(out, err);
  return opt.configPath.empty() ? fmtStream(opt, in, p) : fmtFile(opt, p);
}

}  // namespace host
