// The checked number parser on the texts that break unchecked ones: the
// range's ends and one past them, blanks, signs, empty text and units.
#include "common/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {
namespace {

constexpr int64_t kMax = INT64_MAX;

TEST(Number, Int64TakesTheWholeRangeAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // one past the top
      {"-9223372036854775809", std::nullopt},  // one past the bottom
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"\t1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << '"' << c.text << '"';
}

TEST(Number, CountStaysWithinItsBounds) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"1024", 1024},
      {"0", std::nullopt},
      {"1025", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseCount(c.text, 1, 1024), c.want) << '"' << c.text << '"';
}

TEST(Number, DurationIsRefusedBeforeItsMultiplicationCouldOverflow) {
  constexpr int64_t kDay = 24LL * 3600 * 1000;
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"0s", 0},
      {"500ms", 500},
      {"30s", 30000},
      {"2m", 120000},
      {"24h", kDay},
      {"1440m", kDay},
      {"86400s", kDay},
      {"86400000ms", kDay},
      {"25h", std::nullopt},
      {"86401s", std::nullopt},
      {"86400001ms", std::nullopt},
      {"9999999999999999999s", std::nullopt},  // past int64 before the unit
      {"9999999999999999h", std::nullopt},     // in int64, wraps when scaled
      {" 30s", std::nullopt},
      {"30s ", std::nullopt},
      {"30 s", std::nullopt},
      {"+30s", std::nullopt},
      {"-30s", std::nullopt},
      {"30", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"1d", std::nullopt},
      {"1.5s", std::nullopt},
      {"30S", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDurationMs(c.text, kDay), c.want) << '"' << c.text << '"';
  }
  // With no limit short of the type's, the ms of the largest count still fit.
  EXPECT_EQ(ParseDurationMs("2562047788015h", kMax), int64_t{2562047788015} * 3600 * 1000);
  EXPECT_EQ(ParseDurationMs("2562047788016h", kMax), std::nullopt);
}

}  // namespace
}  // namespace common
