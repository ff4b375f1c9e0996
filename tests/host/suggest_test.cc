/*
 * Checks that a mistyped name leads to the closest known one, while a name that is already known
 * or resembles none yields an empty string and no hint.
 */
#include "host/base/suggest.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Nearest, FindsSlipsAndNothingFarOff) {
  const std::vector<std::string> known = {"reserve_ip", "network_view_name", "cidr", "comment"};
  struct Case {
    std::string given, want;
  } cases[] = {
      {"reserv_ip", "reserve_ip"},   // a letter left out
      {"reserve_pi", "reserve_ip"},  // neighbours swapped
      {"network_veiw_name", "network_view_name"},
      {"cdir", "cidr"},
      {"comments", "comment"},
      {"cidr", ""},     // itself: nothing to suggest
      {"gateway", ""},  // nothing near
      {"xy", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Nearest(c.given, known), c.want) << c.given;
  // The hint carries its own leading "; " so that it can follow an error text directly.
  EXPECT_EQ(DidYouMean("reserv_ip", known), "; did you mean reserve_ip?");
  EXPECT_EQ(DidYouMean("gateway", known), "");
}

}  // namespace
}  // namespace host
