// Decoding of every object type from arbitrary answer text. The first byte
// chooses the type and whether the answer is one object or a list; the rest
// is the answer body. A decoded object must encode and decode again to the
// same JSON form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "axclient/objects.h"
#include "fuzz/fuzz_check.h"

namespace {

using axclient::Json;

std::string dumpSafe(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decodes the answer into a fresh T; checks that a decoded object
// survives the round trip through its own JSON form.
template <class T>
void decodeOne(const Json& answer) {
  T obj;
  if (!obj.DecodeJson(answer).ok()) return;
  const Json encoded = obj.ToJson();
  T again;
  FUZZ_CHECK(again.DecodeJson(encoded).ok());
  FUZZ_CHECK(dumpSafe(again.ToJson()) == dumpSafe(encoded));
}

template <class T>
void decodeList(const Json& answer) {
  axclient::ObjectList<T> list;
  if (!list.DecodeJson(answer).ok()) return;
  for (const T& item : list.items) (void)dumpSafe(item.ToJson());
}

template <class T>
void decode(bool asList, const Json& answer) {
  asList ? decodeList<T>(answer) : decodeOne<T>(answer);
}

using Decoder = void (*)(bool, const Json&);

const Decoder kDecoders[] = {
    decode<axclient::NetworkView>,
    decode<axclient::Network>,
    decode<axclient::NetworkContainer>,
    decode<axclient::FixedAddress>,
    decode<axclient::HostRecordIpv4Addr>,
    decode<axclient::HostRecord>,
    decode<axclient::RecordA>,
    decode<axclient::RecordPTR>,
    decode<axclient::RecordCNAME>,
    decode<axclient::EADefinition>,
    decode<axclient::UserProfile>,
    decode<axclient::UpgradeStatus>,
    decode<axclient::Member>,
    decode<axclient::CapacityReport>,
    decode<axclient::Grid>,
    decode<axclient::MultiRequest>,
};
constexpr size_t kTypes = sizeof(kDecoders) / sizeof(kDecoders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  absl::StatusOr<Json> parsed = axclient::ParseJson(text);
  if (!parsed.ok()) return 0;
  const Json& answer = *parsed;
  kDecoders[(selector & 0x7f) % kTypes]((selector & 0x80) != 0, answer);
  return 0;
}
