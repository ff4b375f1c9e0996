// The configuration's syntax alone, as ParseConfig checks it first.
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace host {

// InvalidArgument, worded as ParseConfig words it, when text is empty, not
// JSON, nests too deep, or an object holds a key twice.
absl::Status CheckConfigSyntax(std::string_view text);

}  // namespace host
