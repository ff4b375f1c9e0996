// Checks on absl::Status and absl::StatusOr results that print the status
// when they fail:
//   ASSERT_OK(expr) / EXPECT_OK(expr)   expr is an ok Status or StatusOr;
//   ASSERT_OK_AND_ASSIGN(lhs, expr)     expr is an ok StatusOr, and its
//                                       value is moved into lhs (a
//                                       declaration such as `auto x`, or a
//                                       variable); else the test ends.
// Each evaluates expr once; a message may be streamed after the first two.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace testing_support {

inline const absl::Status& StatusOf(const absl::Status& s) { return s; }
template <class T>
const absl::Status& StatusOf(const absl::StatusOr<T>& s) {
  return s.status();
}

template <class S>
testing::AssertionResult IsOk(const char* text, const S& result) {
  const absl::Status& status = StatusOf(result);
  if (status.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << text << " failed: " << status;
}

}  // namespace testing_support

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testing_support::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testing_support::IsOk, expr)

#define TESTING_SUPPORT_CONCAT_INNER_(a, b) a##b
#define TESTING_SUPPORT_CONCAT_(a, b) TESTING_SUPPORT_CONCAT_INNER_(a, b)
#define TESTING_SUPPORT_ASSIGN_OR_END_(result, lhs, ...) \
  auto result = (__VA_ARGS__);                           \
  ASSERT_OK(result);                                     \
  lhs = *std::move(result)
#define ASSERT_OK_AND_ASSIGN(lhs, ...) \
  TESTING_SUPPORT_ASSIGN_OR_END_(TESTING_SUPPORT_CONCAT_(statusOr_, __LINE__), lhs, __VA_ARGS__)
