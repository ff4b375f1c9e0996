#include "host/base/color.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Color, MarksSymbolsErrorsAndWarningsAtTheStartOfALineOnly) {
  EXPECT_EQ(Colorize("+ t.a\n    name: \"- x\"\n~ t.b\n- t.c\n-/+ t.d (tainted)\nPlan: 1 to add"),
            "\x1b[32m+\x1b[0m t.a\n    name: \"- x\"\n\x1b[33m~\x1b[0m t.b\n\x1b[31m-\x1b[0m t.c\n"
            "\x1b[31m-\x1b[0m/\x1b[32m+\x1b[0m t.d (tainted)\nPlan: 1 to add");
  EXPECT_EQ(Colorize("Error: t.a: failed"), "\x1b[1;31mError:\x1b[0m t.a: failed");
  EXPECT_EQ(Colorize("Warning: --target"), "\x1b[1;33mWarning:\x1b[0m --target");
  EXPECT_EQ(Colorize("t.a: Creating..."), "t.a: Creating...");
  EXPECT_EQ(Colorize("-- not a symbol"), "-- not a symbol");
}

TEST(Color, NoneWhenAskedOrWithoutATerminal) {
  // The test's streams are no terminal (ctest captures them).
  if (!isatty(1) && !isatty(2)) {
    EXPECT_FALSE(ColorFor(false).out);
    EXPECT_FALSE(ColorFor(false).err);
  }
  EXPECT_FALSE(ColorFor(true).out || ColorFor(true).err);
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColorFor(false).out || ColorFor(false).err);
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace host
