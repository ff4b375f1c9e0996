// Text conversion and the two wire forms of attribute values.
#include "plugin/values.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {
namespace pb = veldmark::plugin;

TEST(ParseText, BooleansAcceptTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // With the third argument false, an error may quote the text; HiddenTextIsNeverQuoted covers
    // the other setting.
    auto v = ParseText(Type::Bool, t, false);
    ASSERT_TRUE(v.ok()) << t;
    EXPECT_EQ(*v, Value(true)) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto v = ParseText(Type::Bool, t, false);
    ASSERT_TRUE(v.ok()) << t;
    EXPECT_EQ(*v, Value(false)) << t;
  }
  // Matching is against whole spellings: the mixed case "tRUE", the leading blank in " true" and
  // the number 2 all fail, and empty text is an error rather than false.
  for (const char* t : {"yes", "", "tRUE", " true", "2"}) {
    auto v = ParseText(Type::Bool, t, false);
    // An OK status has an empty message, so a text that was wrongly accepted fails this comparison
    // too.
    EXPECT_EQ(v.status().message(), "\"" + std::string(t) + "\" is not a boolean") << t;
  }
}

// The rows sit on both sides of each limit: -9223372036854775808 converts and -9223372036854775809
// does not. A number that is too large gets the "out of the 64-bit integer range" text, while
// anything malformed, including empty text, gets "is not an integer".
TEST(ParseText, IntegersAreSigned64BitDecimal) {
  struct Case {
    const char* text;
    int64_t want;
    const char* error;  // nullptr: converts
  } cases[] = {
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "\"9223372036854775808\" is out of the 64-bit integer range"},
      {"-9223372036854775809", 0, "\"-9223372036854775809\" is out of the 64-bit integer range"},
      {"1.5", 0, "\"1.5\" is not an integer"},
      {"", 0, "\"\" is not an integer"},
      {" 1", 0, "\" 1\" is not an integer"},
      {"+-1", 0, "\"+-1\" is not an integer"},
      {"0x10", 0, "\"0x10\" is not an integer"},
  };
  for (const auto& c : cases) {
    auto v = ParseText(Type::Int, c.text, false);
    if (c.error) {
      EXPECT_EQ(v.status().message(), c.error) << c.text;
      EXPECT_TRUE(absl::IsInvalidArgument(v.status())) << c.text;
    } else {
      // The assertion has to stop the test here, because the next line dereferences the result and
      // a failed StatusOr holds no value.
      ASSERT_TRUE(v.ok()) << c.text;
      EXPECT_EQ(*v, Value(c.want)) << c.text;
    }
  }
}

TEST(ParseText, HiddenTextIsNeverQuoted) {
  auto v = ParseText(Type::Int, "s3cr3t", true);
  EXPECT_EQ(v.status().message(), "the value is not an integer");
}

// The name "pin" is the one sensitive attribute; the version 4 test uses it to check that its text
// stays out of the errors.
const Schema kSchema = {
    Attribute::String("s").Optional(),
    Attribute::Int("i").Optional(),
    Attribute::Bool("b").Optional(),
    Attribute::Int("pin").Optional().Sensitive(),
};

// A message in the wrong form gives a single error about the whole message, not one for each
// attribute.
TEST(DecodeValues, EachVersionRejectsTheOtherForm) {
  pb::AttributeValues flat;
  (*flat.mutable_flat())["s"] = "x";
  auto [v5, errs5] = DecodeValues(kProtocolV5, flat, kSchema);
  ASSERT_EQ(errs5.size(), 1u);
  EXPECT_EQ(errs5[0], "protocol version 5 carries typed values, but the message holds flat texts");

  pb::AttributeValues typed;
  (*typed.mutable_typed())["s"].set_string_value("x");
  auto [v4, errs4] = DecodeValues(kProtocolV4, typed, kSchema);
  ASSERT_EQ(errs4.size(), 1u);
  EXPECT_EQ(errs4[0], "protocol version 4 carries flat texts, but the message holds typed values");
}

TEST(DecodeValues, Version4ConvertsTextsAndHidesSensitiveOnes) {
  pb::AttributeValues in;
  (*in.mutable_flat())["s"] = "007";
  (*in.mutable_flat())["i"] = "-3";
  (*in.mutable_flat())["b"] = "T";
  auto [values, errors] = DecodeValues(kProtocolV4, in, kSchema);
  EXPECT_TRUE(errors.empty());
  // The schema decides the type, not the look of the text: "007" keeps its zeros because "s" is a
  // string, while "-3" becomes an integer.
  EXPECT_EQ(values, (Values{{"s", std::string("007")}, {"i", int64_t{-3}}, {"b", true}}));

  (*in.mutable_flat())["i"] = "three";
  (*in.mutable_flat())["pin"] = "12ab";
  (*in.mutable_flat())["nope"] = "1";
  // The errors are expected by attribute name, "i", "nope", "pin", although "pin" was added before
  // "nope". A protobuf map promises no iteration order, so decoding has to supply this one.
  EXPECT_EQ(DecodeValues(kProtocolV4, in, kSchema).errors,
            (std::vector<std::string>{"attribute \"i\": \"three\" is not an integer",
                                      "unknown attribute \"nope\"",
                                      "attribute \"pin\": the value is not an integer"}));
  // Dropping unknown attributes removes only the "nope" error; the bad texts of "i" and "pin" are
  // still reported.
  EXPECT_EQ(DecodeValues(kProtocolV4, in, kSchema, Unknown::Drop).errors.size(), 2u);
}

TEST(DecodeValues, Version5ChecksTypesAndTreatsAnEmptyValueAsNull) {
  pb::AttributeValues in;
  (*in.mutable_typed())["i"].set_int_value(5);
  (*in.mutable_typed())["b"];  // no kind: null
  auto [values, errors] = DecodeValues(kProtocolV5, in, kSchema);
  EXPECT_TRUE(errors.empty());
  // The entry "b" is in the message but has no kind set, so it is left out of the result instead
  // of becoming false.
  EXPECT_EQ(values, (Values{{"i", int64_t{5}}}));

  (*in.mutable_typed())["s"].set_bool_value(true);
  EXPECT_EQ(DecodeValues(kProtocolV5, in, kSchema).errors,
            (std::vector<std::string>{"attribute \"s\": expected string, got boolean"}));
}

TEST(EncodeValues, RoundTripsInBothVersions) {
  Values values{{"s", std::string("x")}, {"i", int64_t{-9}}, {"b", false}};
  for (int version : {kProtocolV4, kProtocolV5}) {
    pb::AttributeValues wire;
    EncodeValues(version, values, &wire);
    // All three entries must be on the wire, so a false boolean is sent and not skipped as a
    // default.
    EXPECT_EQ(version == kProtocolV4 ? wire.flat_size() : wire.typed_size(), 3);
    auto [back, errors] = DecodeValues(version, wire, kSchema);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(back, values);
  }
  pb::AttributeValues wire;
  EncodeValues(kProtocolV4, values, &wire);
  // The flat form writes spellings that ParseText reads back, such as "false" and "-9".
  EXPECT_EQ(wire.flat().at("b"), "false");
  EXPECT_EQ(wire.flat().at("i"), "-9");
}

}  // namespace
}  // namespace plugin
