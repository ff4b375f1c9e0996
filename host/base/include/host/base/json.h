// The JSON value the whole host holds attributes, settings and documents in.
#pragma once

#include <nlohmann/json.hpp>

namespace host {

using Json = nlohmann::json;

}  // namespace host
