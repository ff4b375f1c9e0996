/*
 * Re-serialises a configuration's JSON in one fixed layout, once the syntax check has passed.
 */
#include "host/plan/config_layout.h"

#include <nlohmann/json.hpp>

#include "config_syntax.h"

namespace host {

absl::StatusOr<std::string> LayOutConfig(std::string_view text) {
  // Must come before parsing, which would silently drop one of two equal keys.
  if (absl::Status err = CheckConfigSyntax(text); !err.ok()) return err;
  // Keeps the members in the order they are written.
  const nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("configuration: not valid JSON");
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace host
