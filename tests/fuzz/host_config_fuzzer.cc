// The development host's configuration parser on arbitrary bytes. A
// configuration that parses is internally consistent: the index points at
// every resource, dependencies name known resources, and resolving its
// values with every reference unknown or known never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/plan/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<host::Config> parsed = host::ParseConfig(text);
  if (!parsed.ok()) return 0;
  const host::Config& config = *parsed;

  FUZZ_CHECK(config.index.size() == config.resources.size());
  for (size_t i = 0; i < config.resources.size(); ++i) {
    const host::ResourceConfig& r = config.resources[i];
    auto at = config.index.find(r.address);
    FUZZ_CHECK(at != config.index.end() && at->second == i);
    for (const auto& dep : r.dependencies) FUZZ_CHECK(config.index.count(dep) == 1);
    for (const auto& [name, value] : r.attributes) {
      (void)name;
      (void)host::Resolve(value, [](const host::Reference&) { return std::nullopt; });
      (void)host::Resolve(value, [](const host::Reference& ref) {
        return std::optional<host::Json>(ref.attr == "id" ? host::Json("id-1") : host::Json(7));
      });
    }
  }
  return 0;
}
