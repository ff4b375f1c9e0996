// The one canonical layout of a configuration file (plugin-host fmt):
// members in the order they are written, two-space indentation, one member
// or element a line, a newline at the end. The content is the document's
// own: only blanks, line breaks and escapes change.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace host {

// text in the canonical layout. InvalidArgument, naming line and column,
// when text is not JSON; also when an object holds a key twice (laid out,
// one of the two would be lost) or nests deeper than a configuration may.
absl::StatusOr<std::string> LayOutConfig(std::string_view text);

}  // namespace host
