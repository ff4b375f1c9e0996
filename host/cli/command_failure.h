// How a command ends when it fails: its error, in the programs' common form,
// on the error stream, and the error exit status.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "cmdline/conventions.h"

namespace host {

inline int CommandFailed(std::ostream& err, std::string_view message) {
  err << cmdline::ErrorLine(message) << "\n";
  return cmdline::kErrorStatus;
}

inline int CommandFailed(std::ostream& err, const absl::Status& e) {
  return CommandFailed(err, std::string(e.message()));
}

}  // namespace host
