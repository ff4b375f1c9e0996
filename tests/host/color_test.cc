/*
 * Checks the two halves of coloured output: which marks Colorize wraps in ANSI escapes, and
 * whether ColorFor turns colour on for each of the two streams. Expected strings are compared byte
 * for byte, so a new colour code has to be changed here too.
 */
#include "host/base/color.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Color, MarksSymbolsErrorsAndWarningsAtTheStartOfALineOnly) {
  // The quoted "- x" stays plain because its dash is not at the start of a line. "-/+" gets red
  // for the minus and green for the plus, with the slash between them bare.
  EXPECT_EQ(Colorize("+ t.a\n    name: \"- x\"\n~ t.b\n- t.c\n-/+ t.d (tainted)\nPlan: 1 to add"),
            "\x1b[32m+\x1b[0m t.a\n    name: \"- x\"\n\x1b[33m~\x1b[0m t.b\n\x1b[31m-\x1b[0m t.c\n"
            "\x1b[31m-\x1b[0m/\x1b[32m+\x1b[0m t.d (tainted)\nPlan: 1 to add");
  EXPECT_EQ(Colorize("Error: t.a: failed"), "\x1b[1;31mError:\x1b[0m t.a: failed");
  EXPECT_EQ(Colorize("Warning: --target"), "\x1b[1;33mWarning:\x1b[0m --target");
  EXPECT_EQ(Colorize("t.a: Creating..."), "t.a: Creating...");
  EXPECT_EQ(Colorize("-- not a symbol"), "-- not a symbol");
}

TEST(Color, OnlyOnATerminalAndNeverWhenAskedOrWithNoColorSet) {
  struct Case {
    bool noColorAsked;
    Colors terminals;
    const char* noColorEnv;
    Colors want;
  } cases[] = {
      {false, {true, true}, nullptr, {true, true}},
      {false, {true, false}, nullptr, {true, false}},
      {false, {false, true}, nullptr, {false, true}},
      {false, {false, false}, nullptr, {false, false}},
      {false, {true, true}, "", {true, true}},  // set but empty: as if not set
      {false, {true, true}, "1", {false, false}},
      {true, {true, true}, nullptr, {false, false}},
  };
  // Both fields are compared, so {true, false} shows one stream losing colour without the other.
  for (const Case& c : cases) {
    const Colors got = ColorFor(c.noColorAsked, c.terminals, c.noColorEnv);
    EXPECT_EQ(got.out, c.want.out) << c.noColorAsked << c.terminals.out << c.terminals.err
                                   << (c.noColorEnv ? c.noColorEnv : "(unset)");
    EXPECT_EQ(got.err, c.want.err) << c.noColorAsked << c.terminals.out << c.terminals.err
                                   << (c.noColorEnv ? c.noColorEnv : "(unset)");
  }
  EXPECT_FALSE(ColorFor(true).out || ColorFor(true).err);
}

}  // namespace
}  // namespace host
