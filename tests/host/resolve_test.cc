#include "host/plan/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// A chain of diamonds below one sensitive value: each join refers to two
// resources that both refer to the join before. Followed per reference
// without remembering, the walk doubles with every diamond; once per
// resource, it asks the schema about each reference once.
TEST(SensitiveByReference, FollowsADeepDiamondChainOncePerReference) {
  constexpr int kDiamonds = 40;
  Json resources = {{"secret", {{"s", {{"v", "x"}}}}},
                    {"t", {{"j0", {{"v", "${secret.s.v}"}}}, {"plain", {{"v", "y"}}}}}};
  for (int k = 1; k <= kDiamonds; ++k) {
    const std::string prev = "${t.j" + std::to_string(k - 1) + ".v}";
    resources["t"]["l" + std::to_string(k)] = {{"v", prev}};
    resources["t"]["r" + std::to_string(k)] = {{"v", prev}};
    resources["t"]["j" + std::to_string(k)] = {
        {"v", "${t.l" + std::to_string(k) + ".v}-${t.r" + std::to_string(k) + ".v}"}};
  }
  resources["t"]["copy"] = {{"v", "${t.plain.v}"}, {"w", "${t.j40.v}"}};
  absl::StatusOr<Config> cfg =
      ParseConfig(Json{{"provider", {{"p", Json::object()}}}, {"resource", resources}}.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.status();

  int asked = 0;
  const std::vector<std::set<std::string>> hidden =
      SensitiveByReference(*cfg, [&asked](const std::string& type, const std::string&) {
        ++asked;
        return type == "secret";
      });
  EXPECT_EQ(hidden[cfg->index.at("t.j40")], std::set<std::string>{"v"});
  EXPECT_EQ(hidden[cfg->index.at("t.copy")], std::set<std::string>{"w"});
  EXPECT_TRUE(hidden[cfg->index.at("t.plain")].empty());
  EXPECT_TRUE(hidden[cfg->index.at("secret.s")].empty());
  EXPECT_LE(asked, 4 * kDiamonds + 3);  // the references there are
}

}  // namespace
}  // namespace host
