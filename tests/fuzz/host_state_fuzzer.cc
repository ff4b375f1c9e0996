// The development host's state parser on arbitrary bytes. A state that
// parses is written back in a form that parses to the same state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<host::State> parsed = host::ParseState(text);
  if (!parsed.ok()) return 0;
  const host::State& state = *parsed;

  std::string written;
  try {
    written = host::SerializeState(state);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"writing a parsed state threw");
  }
  absl::StatusOr<host::State> reparsed = host::ParseState(written);
  FUZZ_CHECK(reparsed.ok());
  const host::State& again = *reparsed;
  FUZZ_CHECK(again.serial == state.serial && again.protocol == state.protocol);
  FUZZ_CHECK(host::SerializeState(again) == written);
  return 0;
}
