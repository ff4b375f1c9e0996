// The development host's state journal replay on arbitrary bytes, on top of
// a small state. A replay either fails with an error or leaves a state that
// is written and read back unchanged; it never crashes or throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/state/state.h"

namespace {

const char kBase[] =
    R"({"version":1,"serial":3,"protocol":5,"resources":[)"
    R"({"type":"ambrix_network","name":"net","id":"network/ZG5z:10.0.0.0/24/default",)"
    R"("attributes":{"cidr":"10.0.0.0/24"},"dependencies":[],"sensitive":[]}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::StatusOr<host::State> base = host::ParseState(kBase);
  FUZZ_CHECK(base.ok());
  host::State& state = *base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (absl::Status err = host::ReplayJournal(text, "STATE.journal", &state); !err.ok()) {
    FUZZ_CHECK(err.message().rfind("state journal STATE.journal line ", 0) == 0);
    return 0;
  }

  std::string written;
  try {
    written = host::SerializeState(state);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"writing a replayed state threw");
  }
  absl::StatusOr<host::State> reparsed = host::ParseState(written);
  FUZZ_CHECK(reparsed.ok());
  const host::State& again = *reparsed;
  FUZZ_CHECK(again.protocol == state.protocol && again.resources.size() == state.resources.size());
  FUZZ_CHECK(host::SerializeState(again) == written);
  return 0;
}
