#include "host/base/natural_order.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(NaturalOrderTest, NumbersCompareByValueAndTiesStayDistinct) {
  EXPECT_EQ(
      NaturalSorted({"b.x10y10", "a.vm10", "a.vm2", "a.vm1x", "a.vm02", "a.vm", "a.vm10b", "b.x9y9",
                     "a.vm1", "a.vm-", "a.vm01x", "a.vm2", "b.x10y1"}),
      (std::vector<std::string>{"a.vm", "a.vm-", "a.vm1", "a.vm01x", "a.vm1x", "a.vm02", "a.vm2",
                                "a.vm2", "a.vm10", "a.vm10b", "b.x9y9", "b.x10y1", "b.x10y10"}));
  // Equal numbers written differently are ordered, never equivalent.
  EXPECT_TRUE(NaturalLess("vm02", "vm2"));
  EXPECT_FALSE(NaturalLess("vm2", "vm02"));
  EXPECT_FALSE(NaturalLess("vm2", "vm2"));
  // Texts that part inside a number compare the whole number.
  EXPECT_TRUE(NaturalLess("vm19", "vm109"));
  EXPECT_FALSE(NaturalLess("vm109", "vm19"));
  EXPECT_TRUE(NaturalLess("vm19x", "vm109"));
  EXPECT_TRUE(NaturalLess("vm10", "vm10a"));
  EXPECT_TRUE(NaturalLess("vm007", "vm08"));
  // Numbers longer than any integer type still compare.
  EXPECT_TRUE(NaturalLess("n99999999999999999999", "n100000000000000000000"));
}

}  // namespace
}  // namespace host
