/*
 * Judges a 404 body by running it through ParseJson and testing its "Error" text; a body past the
 * parser's depth or member limits also counts as no match.
 */
#include "missing_reference.h"

#include <string_view>

#include "axclient/json.h"

namespace axclient {

bool isMissingReferenceAnswer(const std::string& body) {
  absl::StatusOr<Json> doc = ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return false;
  auto error = doc->find("Error");
  if (error == doc->end() || !error->is_string()) return false;
  const std::string_view text = error->get_ref<const std::string&>();
  return text.starts_with("UlexDataError:") &&
         text.find("(UlexDataNotFoundError:") != std::string_view::npos;
}

}  // namespace axclient
