/*
 * Checks how attribute values travel to a plugin and back, and how they are printed. Protocol 4
 * fills the flat map with texts and protocol 5 the typed one; in both, the schema decides which
 * type a text turns into. The display tests cover single values, plain text and multi-line
 * messages.
 */
#include "host/session/values.h"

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
  // The null attribute is left off the wire, while "later" travels only as a name in the unknown
  // list.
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

// "42" becomes the number 42 for an integer, but "4x", " 4" and "" stay texts because they are not
// exactly a number. An attribute outside the schema, such as extra, passes unchanged.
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
    // Normalize has to agree with the round trip, or a value would differ from itself after
    // travelling.
    EXPECT_EQ(Normalize(schema(), c.attr, c.in), c.want) << c.attr << " " << c.in;
  }
}

TEST(ValuesTest, SensitiveValuesAreNeverShown) {
  EXPECT_EQ(ShowValue("secret", true), "(sensitive)");
  EXPECT_EQ(ShowValue("text", false), "\"text\"");
  EXPECT_EQ(ShowValue(Json(), false), "null");
}

// Appliance text must not drive the terminal: no control character leaves
// raw, and nothing else changes.
TEST(ValuesTest, ControlCharactersShowEscaped) {
  // The explicit length 9 keeps the text after the NUL. The csi literal is split because "\x9b2"
  // would read the 2 as another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"record:a/ZG5z:web.test/default", "record:a/ZG5z:web.test/default"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"ok\rforged", "ok\\rforged"},
      {"line1\nline2\tx", "line1\\nline2\\tx"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},                                              // C1 as UTF-8
      {"caf\xc3\xa9 \xc2\xa0 \\x1b", "caf\xc3\xa9 \xc2\xa0 \\x1b"},  // not controls
  };
  for (const auto& c : cases) EXPECT_EQ(ShowText(c.in), c.want) << c.want;
  // Values: JSON escapes C0 already; DEL and C1 must not slip through.
  EXPECT_EQ(ShowValue("a\x1b\x7f\xc2\x85", false), "\"a\\u001b\\x7f\\u0085\"");
}

// A multi-line error text keeps its lines, indented after the first.
TEST(ValuesTest, MessagesKeepTheirLinesIndented) {
  // Line feeds survive, but the carriage return is escaped, so "Error: forged" cannot pose as a
  // line of its own. A final line feed gets no indent after it, unlike an empty line in the
  // middle.
  EXPECT_EQ(ShowMessage("ULEX request error: 500('x')\nContents:\n\x1b[2J\rError: forged\n"),
            "ULEX request error: 500('x')\n    Contents:\n    \\x1b[2J\\rError: forged\n");
  EXPECT_EQ(ShowMessage("one line"), "one line");
  EXPECT_EQ(ShowMessage("a\n\nb"), "a\n    \n    b");
}

}  // namespace
}  // namespace host
