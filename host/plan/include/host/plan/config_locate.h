// Where things are in a configuration's text, for diagnostics that name a
// line and a column (validate --json).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace host {

// A place in a text, counting from 1 (the column in bytes); 0 and 0 when
// there is none.
struct TextPosition {
  size_t line = 0;
  size_t column = 0;
};

// The position of the byte at `at`.
TextPosition PositionOf(std::string_view text, size_t at);

// The position of the key at `path` (object keys from the root, such as
// {"resource", TYPE, NAME, ATTR}) in the JSON text, or of the deepest key
// of it there is: a missing attribute is placed at its resource. {0, 0}
// when not even the first key is found.
TextPosition LocateKey(std::string_view text, const std::vector<std::string>& path);

// The payload a configuration's syntax error carries: its position as
// "LINE:COLUMN".
inline constexpr const char* kConfigPositionPayload = "host.config.position";

// The position a status carries (kConfigPositionPayload); {0, 0} when none.
TextPosition PositionIn(const absl::Status& status);

}  // namespace host
