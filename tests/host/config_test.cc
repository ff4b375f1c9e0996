/*
 * Checks how configuration text becomes sorted resources with dependencies, and how places in that
 * text are found. ParseConfig takes a whole document and yields the resources or an error message,
 * which the tests compare. ParseValue and Resolve split the work on one attribute: references are
 * read first and filled in later through a lookup. LayOutConfig and LocateKey start from the text
 * itself, one to rewrite its blanks and escapes, the other to find a key's line and column.
 */
#include "host/plan/config.h"
#include "host/plan/config_layout.h"
#include "host/plan/config_locate.h"
#include "support/status_macros.h"

#include <gtest/gtest.h>

#include <map>

namespace host {
namespace {

// The argument is pasted in as raw text, not built as a Json value, so repeated keys and broken
// references reach ParseConfig as written. It must be a whole JSON value.
std::string withResources(const std::string& resources) {
  return R"({"provider": {"ambrix": {"server": "s", "port": 443, "sslmode": false}},
             "resource": )" +
         resources + "}";
}

TEST(ConfigTest, ParsesProviderResourcesAndDependencies) {
  // Declared as net, view, rec but expected as net.n1, rec.r, view.v. net.n1 also refers to a view
  // written after it, so declaration order must not matter.
  ASSERT_OK_AND_ASSIGN(auto cfg, ParseConfig(withResources(R"({
      "net": {"n1": {"cidr": "10.0.0.0/24", "view": "${view.v.id}"}},
      "view": {"v": {"name": "default", "count": 3, "on": true}},
      "rec": {"r": {"text": "${net.n1.cidr}-${view.v.name}"}}})")));
  EXPECT_EQ(cfg.providerName, "ambrix");
  EXPECT_EQ(cfg.provider["port"], 443);
  ASSERT_EQ(cfg.resources.size(), 3u);
  EXPECT_EQ(cfg.resources[0].address, "net.n1");  // sorted by address
  EXPECT_EQ(cfg.resources[0].dependencies, std::vector<std::string>{"view.v"});
  EXPECT_EQ(cfg.resources[1].address, "rec.r");
  EXPECT_EQ(cfg.resources[1].dependencies, (std::vector<std::string>{"net.n1", "view.v"}));
  EXPECT_TRUE(cfg.resources[2].dependencies.empty());
  EXPECT_EQ(cfg.index.at("view.v"), 2u);
}

TEST(ConfigTest, ResolvesWholeAndEmbeddedReferences) {
  // The last line echoes the whole reference, so a wrong split into type, name and attribute would
  // show: a.b.id gives a/b/id.
  Lookup lookup = [](const Reference& ref) -> std::optional<Json> {
    if (ref.attr == "port") return Json(8080);
    if (ref.attr == "on") return Json(true);
    if (ref.attr == "unset") return Json();
    // No value means not known yet, unlike the null above, which is a known value. One such
    // reference leaves the whole result unknown, even with text around it.
    if (ref.attr == "later") return std::nullopt;
    return Json(ref.type + "/" + ref.name + "/" + ref.attr);
  };
  struct Case {
    Json in;
    std::optional<Json> want;
  } cases[] = {
      {"plain", Json("plain")},
      {42, Json(42)},
      {false, Json(false)},
      {"${a.b.port}", Json(8080)},  // a whole reference keeps its type
      {"${a.b.on}", Json(true)},
      {"${a.b.unset}", Json()},
      {"p${a.b.port}:${a.b.on}", Json("p8080:true")},
      {"x-${a.b.unset}-y", Json("x--y")},
      {"${a.b.id}.zone", Json("a/b/id.zone")},
      {"${a.b.later}", std::nullopt},
      {"pre ${a.b.later}", std::nullopt},
      {"$${a.b.c} literal", Json("${a.b.c} literal")},
  };
  for (const auto& c : cases) {
    // Parsing needs no lookup. What Resolve returns depends on whether the reference fills the
    // string: port alone stays the number 8080, but between other text it is spliced in, giving
    // p8080:true, and an embedded null adds nothing.
    auto vOr = ParseValue(c.in);
    ASSERT_TRUE(vOr.ok()) << c.in << ": " << vOr.status().message();
    auto& v = *vOr;
    EXPECT_EQ(Resolve(v, lookup), c.want) << c.in;
  }
}

// Messages are matched by a fragment, so the wording around it is free to change. An unfinished
// document is reported just past its end: 22 characters with a brace missing give column 23. The
// integer 9223372036854775808 is 2^63, one more than a signed 64-bit value holds.
TEST(ConfigTest, RejectsBadInput) {
  struct Case {
    std::string text;
    std::string wantInError;
  } cases[] = {
      {"not json", "not valid JSON at line 1, column 2 (near \"o\")"},
      {"", "configuration: the file is empty; the configuration must be JSON"},
      {" \n\t", "the file is empty"},
      {"{\n  \"provider\": {\"a\": {}},\n  \"resource\": {,}}",
       "configuration: not valid JSON at line 3, column 16 (near \",\"); the configuration must "
       "be JSON"},
      {"{\"provider\": {\"a\": {}}", "not valid JSON at line 1, column 23"},
      {"[]", "must be a JSON object"},
      {R"({"resource": {}})", "\"provider\""},
      {R"({"provider": {"a": {}, "b": {}}})", "exactly one provider"},
      {R"({"provider": {"a": {}}, "extra": 1})", "unknown top-level key \"extra\""},
      {R"({"provider": {"a": {"x": "${t.n.a}"}}})", "cannot refer to resources"},
      {withResources(R"({"t": {"n": {"x": 1.5}}})"), "t.n: attribute \"x\": value must be"},
      {withResources(R"({"t": {"n": {"x": null}}})"), "t.n: attribute \"x\""},
      {withResources(R"({"t": {"n": {"x": 9223372036854775808}}})"), "out of the signed"},
      {withResources(R"({"t": {"n": {"x": "${t.m"}}})"), "unterminated reference"},
      {withResources(R"({"t": {"n": {"x": "${t.m}"}}})"), "invalid reference \"${t.m}\""},
      {withResources(R"({"t": {"n": {"x": "${t.m.a.b}"}}})"), "invalid reference"},
      {withResources(R"({"t": {"n": {"x": "${t.missing.id}"}}})"),
       "t.n: refers to unknown resource t.missing"},
      {withResources(R"({"t": {"n": "text"}})"), "t.n: must be an object"},
      {withResources(R"({"t": {"bad name": {}}})"), "bad name"},
      // JSON keeps the last of two equal keys; a configuration refuses them.
      {withResources(R"({"t": {"n": {"x": "1", "y": 2, "x": "3"}}})"),
       "t.n: attribute \"x\" declared twice"},
      {withResources(R"({"t": {"n": {"x": "1"}, "m": {}, "n": {"x": "1"}}})"),
       "t.n: declared twice"},
      {withResources(R"({"t": {"n": {}}, "u": {}, "t": {"m": {}}})"),
       "configuration: resource type \"t\" declared twice"},
      {R"({"provider": {"a": {"x": 1, "x": 2}}})",
       "configuration: provider \"a\" attribute \"x\" declared twice"},
      {R"({"provider": {"a": {}, "a": {}}})", "configuration: provider \"a\" declared twice"},
      {R"({"provider": {"a": {}}, "provider": {"a": {}}})",
       "configuration: key \"provider\" declared twice"},
  };
  for (const auto& c : cases) {
    absl::Status err = ParseConfig(c.text).status();
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_NE(err.message().find(c.wantInError), std::string::npos)
        << c.text << "\n  got: " << err.message();
  }
}

// The root, "resource", the type and the name are four levels; `lists` more
// nest in one attribute, on the file's third line. The provider's string
// holds brackets that open nothing.
std::string nestedConfig(size_t lists) {
  return "{\"provider\": {\"a\": {\"x\": \"[[{\\\"\"}},\n"
         "\"resource\": {\"t\": {\"n\":\n{\"x\": " +
         std::string(lists, '[') + std::string(lists, ']') + "}}}}";
}

TEST(ConfigTest, RefusesNestingPastItsLimitNamingWhere) {
  // Four levels plus 61 lists make 65, one past the limit, and the 61st list opens at column 6 +
  // 61 = 67. Counting the brackets in the provider's string would move this place.
  EXPECT_EQ(ParseConfig(nestedConfig(61)).status().message(),
            "configuration: nested deeper than 64 levels at line 3, column "
            "67");
  // At the limit the value is read, and refused only for what it is.
  absl::Status atLimit = ParseConfig(nestedConfig(60)).status();
  EXPECT_EQ(atLimit.message().find("nested deeper"), std::string::npos) << atLimit;
  // Far past it, the parse stops before the stack or the time could grow.
  EXPECT_EQ(ParseConfig(std::string(1000000, '[')).status().message(),
            "configuration: nested deeper than 64 levels at line 1, column 65");
}

TEST(ConfigTest, ReportsCyclesNamingTheResources) {
  // The report starts and ends with the same resource, so the loop can be followed. The resource
  // free is no part of it and must not be named.
  absl::Status err = ParseConfig(withResources(R"({"t": {
      "a": {"x": "${t.b.x}"}, "b": {"x": "${t.c.id}"}, "c": {"x": "${t.a.x}"},
      "free": {"x": "1"}}})"))
                         .status();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "dependency cycle: t.a -> t.b -> t.c -> t.a");

  // A reference to oneself is a loop of one, so the address is printed twice.
  absl::Status serr = ParseConfig(withResources(R"({"t": {"a": {"x": "${t.a.id}"}}})")).status();
  ASSERT_FALSE(serr.ok());
  EXPECT_EQ(serr.message(), "dependency cycle: t.a -> t.a");
}

// fmt's layout keeps the document as written: only blanks and escapes move.
TEST(ConfigLayoutTest, KeepsMemberOrderAndIndentsByTwo) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {R"({"z": 1, "a": [true, {}, []], "m": {"k": "\u00e9\"x"}})",
       "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    {},\n    []\n  ],\n  \"m\": {\n"
       "    \"k\": \"\xc3\xa9\\\"x\"\n  }\n}\n"},
      {"{}\n", "{}\n"},  // canonical already
      {R"({"a": 1, "a": 2})", nullptr},
      {R"({"a": )", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> laid = LayOutConfig(c.in);
    if (!c.out) {
      EXPECT_TRUE(absl::IsInvalidArgument(laid.status())) << c.in;
      continue;
    }
    ASSERT_TRUE(laid.ok()) << c.in << ": " << laid.status();
    // The escaped e-acute comes out as its two UTF-8 bytes, c3 a9, while the inner quote stays
    // escaped because JSON requires it.
    EXPECT_EQ(*laid, c.out);
    // Laying out finished output must change nothing, or repeated formatting would never settle.
    EXPECT_EQ(*LayOutConfig(*laid), *laid) << "laid out twice";
  }
}

TEST(ConfigLocateTest, FindsTheKeyNotTheSameTextElsewhere) {
  // "size" appears first as a value, then in another resource, then as the key.
  const std::string text =
      "{\"resource\": {\"t\": {\n"
      "  \"b\": {\"name\": \"size\", \"size\": 1},\n"
      "  \"a\": {\"we\\\"ird\": [{\"size\": 0}],\n"
      "         \"size\": 2}}}}";
  const struct {
    // Keys from the root down, unescaped, so they must be compared with the decoded form of the
    // text's keys.
    std::vector<std::string> path;
    size_t line, column;
  } cases[] = {
      {{"resource", "t", "a", "size"}, 4, 10},
      {{"resource", "t", "b", "size"}, 2, 25},
      {{"resource", "t", "a", "we\"ird"}, 3, 9},
      {{"resource", "t", "a", "missing"}, 3, 3},  // at its resource
      {{"provider", "p"}, 0, 0},
  };
  for (const auto& c : cases) {
    const TextPosition p = LocateKey(text, c.path);
    EXPECT_EQ(p.line, c.line) << c.path.back();
    EXPECT_EQ(p.column, c.column) << c.path.back();
  }
  // A syntax error carries its place.
  const TextPosition at = PositionIn(ParseConfig("{\n  \"provider\": ]").status());
  EXPECT_EQ(at.line, 2u);
  EXPECT_EQ(at.column, 15u);
}

}  // namespace
}  // namespace host
