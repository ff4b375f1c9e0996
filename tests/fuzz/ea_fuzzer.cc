// Extensible-attribute decoding of arbitrary answer text. Whatever decodes
// must encode again and decode to the same attributes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "axclient/objects.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  axclient::EA fromText;
  absl::Status textErr = axclient::EAFromJsonText(text, fromText);

  absl::StatusOr<axclient::Json> j = axclient::ParseJson(text);
  axclient::EA fromTree;
  absl::Status treeErr = j.ok() ? axclient::EAFromJson(*j, fromTree) : j.status();
  // Both ways in are the same decoder.
  FUZZ_CHECK(textErr.ok() == treeErr.ok());
  if (!textErr.ok()) {
    FUZZ_CHECK(fromText.empty());  // a failed decode leaves the target unchanged
    return 0;
  }
  FUZZ_CHECK(fromText == fromTree);

  axclient::Json encoded = axclient::EAToJson(fromText);
  axclient::EA again;
  FUZZ_CHECK(axclient::EAFromJson(encoded, again).ok());
  FUZZ_CHECK(again == fromText);
  // Invalid UTF-8 in a name or text is carried, not checked; writing it
  // must not crash.
  (void)encoded.dump(-1, ' ', false, axclient::Json::error_handler_t::replace);
  return 0;
}
