// The framework's attribute value conversion for both protocol versions.
// The input is a serialized AttributeValues message; when it does not parse,
// the bytes describe one instead. Each message is decoded against a fixed
// schema for version 4 and version 5. Values that decode must have their
// attribute's type and survive the trip out and back in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "plugin/values.h"

namespace {

namespace pb = veldmark::plugin;
using plugin::Attribute;

const plugin::Schema& fuzzSchema() {
  static const plugin::Schema schema = {
      Attribute::String("name").Required(),
      Attribute::Int("count").Optional(),
      Attribute::Bool("enabled").Optional().Default(true),
      Attribute::String("password").Optional().Sensitive(),
      Attribute::String("ref").Computed(),
  };
  return schema;
}

std::string pickName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"name", "count", "enabled", "password", "ref", "other"};
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(16);
  return kNames[in.ConsumeIntegralInRange<size_t>(0, 5)];
}

pb::AttributeValues fromBytes(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  pb::AttributeValues msg;
  while (in.remaining_bytes() > 0) {
    const std::string name = pickName(in);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        (*msg.mutable_flat())[name] = in.ConsumeRandomLengthString(32);
        break;
      case 1:
        (*msg.mutable_typed())[name].set_string_value(in.ConsumeRandomLengthString(32));
        break;
      case 2:
        (*msg.mutable_typed())[name].set_int_value(in.ConsumeIntegral<int64_t>());
        break;
      case 3:
        (*msg.mutable_typed())[name].set_bool_value(in.ConsumeBool());
        break;
      case 4:
        if (in.ConsumeBool()) {
          (*msg.mutable_typed())[name];  // a value with no kind set
        } else {
          msg.add_unknown(name);
        }
        break;
    }
  }
  return msg;
}

void convert(int version, const pb::AttributeValues& msg, plugin::Unknown unknown) {
  const auto& schema = fuzzSchema();
  auto [values, errors] = plugin::DecodeValues(version, msg, schema, unknown);
  for (const auto& [name, value] : values) {
    const Attribute* attr = plugin::FindAttribute(schema, name);
    FUZZ_CHECK(attr != nullptr);
    FUZZ_CHECK(plugin::TypeOf(value) == attr->type);
  }
  if (!errors.empty()) return;

  pb::AttributeValues out;
  plugin::EncodeValues(version, values, &out);
  auto [again, againErrors] = plugin::DecodeValues(version, out, schema, plugin::Unknown::Reject);
  FUZZ_CHECK(againErrors.empty());
  FUZZ_CHECK(again == values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb::AttributeValues msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) msg = fromBytes(data, size);
  for (int version : {plugin::kProtocolV4, plugin::kProtocolV5}) {
    convert(version, msg, plugin::Unknown::Reject);
    convert(version, msg, plugin::Unknown::Drop);
  }
  return 0;
}
