// Tests that check what a call gives on its error side and its value side
// together: Split turns a StatusOr into an Outcome for a structured binding
// (`auto [ref, err] = Split(...)`). Where a test only needs the value, use
// ASSERT_OK_AND_ASSIGN (support/status_macros.h) instead.
#pragma once

#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "axclient/connector.h"

namespace testing_support {

// Both sides of a result: the value (default-constructed, or none for a
// request, when there is an error) and the status.
template <class T>
struct Outcome {
  T value;
  absl::Status status;
};

template <class T>
Outcome<T> Split(absl::StatusOr<T> r) {
  if (!r.ok()) return {T{}, r.status()};
  return {*std::move(r), absl::OkStatus()};
}

// A built request stays optional: none when the build failed.
inline Outcome<std::optional<axclient::HttpRequest>> Split(
    absl::StatusOr<axclient::HttpRequest> r) {
  if (!r.ok()) return {std::nullopt, r.status()};
  return {*std::move(r), absl::OkStatus()};
}

}  // namespace testing_support
