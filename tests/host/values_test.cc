#include "host/values.h"

#include <gtest/gtest.h>

namespace host {
namespace {

namespace pb = veldmark::plugin;

SchemaInfo schema() {
  return {{"name", {pb::STRING, false}},
          {"size", {pb::INTEGER, false}},
          {"on", {pb::BOOLEAN, false}},
          {"pw", {pb::STRING, true}}};
}

TEST(ValuesTest, Version4SendsTextsAndReadsThemBackTyped) {
  Json attrs = {{"name", "n"}, {"size", 42}, {"on", true}, {"pw", "x"}, {"gone", nullptr}};
  pb::AttributeValues wire;
  EncodeValues(4, schema(), attrs, {"later"}, &wire);
  EXPECT_TRUE(wire.typed().empty());
  EXPECT_EQ(wire.flat().at("size"), "42");
  EXPECT_EQ(wire.flat().at("on"), "true");
  EXPECT_FALSE(wire.flat().contains("gone"));
  ASSERT_EQ(wire.unknown_size(), 1);
  EXPECT_EQ(wire.unknown(0), "later");

  (*wire.mutable_flat())["size"] = "not-a-number";  // stays text rather than being lost
  Json back = DecodeValues(4, schema(), wire);
  EXPECT_EQ(back["size"], "not-a-number");
  EXPECT_EQ(back["on"], true);
  EXPECT_EQ(back["name"], "n");
}

TEST(ValuesTest, Version5ConvertsToTheSchemaTypeOnlyWhenLossless) {
  struct Case {
    std::string attr;
    Json in;
    Json want;  // the value as it travels, read back
  } cases[] = {
      {"size", "42", 42},   {"size", "-7", -7},   {"size", "4x", "4x"},   {"size", " 4", " 4"},
      {"size", "", ""},     {"size", true, true}, {"on", "true", true},   {"on", "yes", "yes"},
      {"on", false, false}, {"name", 12, "12"},   {"name", true, "true"}, {"name", "t", "t"},
      {"extra", 5, 5},
  };
  for (const auto& c : cases) {
    pb::AttributeValues wire;
    EncodeValues(5, schema(), Json{{c.attr, c.in}}, {}, &wire);
    EXPECT_TRUE(wire.flat().empty());
    EXPECT_EQ(DecodeValues(5, schema(), wire)[c.attr], c.want) << c.attr << " " << c.in;
    EXPECT_EQ(Normalize(schema(), c.attr, c.in), c.want) << c.attr << " " << c.in;
  }
}

TEST(ValuesTest, SensitiveValuesAreNeverShown) {
  EXPECT_EQ(ShowValue("secret", true), "(sensitive)");
  EXPECT_EQ(ShowValue("text", false), "\"text\"");
  EXPECT_EQ(ShowValue(Json(), false), "null");
}

}  // namespace
}  // namespace host
