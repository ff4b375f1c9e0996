// The development host's saved-plan parser on arbitrary bytes. A plan that
// parses is written back in a form that parses to the same plan and is
// written the same way again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/plan/plan_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<host::SavedPlan> parsed = host::ParseSavedPlan(text, "fuzz.plan");
  if (!parsed.ok()) {
    FUZZ_CHECK(absl::IsInvalidArgument(parsed.status()));
    return 0;
  }
  const std::string written = host::SerializeSavedPlan(*parsed);
  absl::StatusOr<host::SavedPlan> reparsed = host::ParseSavedPlan(written, "fuzz.plan");
  FUZZ_CHECK(reparsed.ok());
  FUZZ_CHECK(reparsed->targets == parsed->targets && reparsed->refresh == parsed->refresh &&
             reparsed->destroy == parsed->destroy && reparsed->replace == parsed->replace);
  FUZZ_CHECK(host::SerializeSavedPlan(*reparsed) == written);
  return 0;
}
