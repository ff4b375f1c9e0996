// Tests check a result's value and its error side by side: Split turns a
// StatusOr into a (value, status) pair for a structured binding, the value
// default-constructed when there is none.
#pragma once

#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "axclient/connector.h"

namespace testing_support {

template <class T>
std::pair<T, absl::Status> Split(absl::StatusOr<T> r) {
  if (!r.ok()) return {T{}, r.status()};
  return {*std::move(r), absl::OkStatus()};
}

// A built request stays optional: none when the build failed.
inline std::pair<std::optional<axclient::HttpRequest>, absl::Status> Split(
    absl::StatusOr<axclient::HttpRequest> r) {
  if (!r.ok()) return {std::nullopt, r.status()};
  return {*std::move(r), absl::OkStatus()};
}

}  // namespace testing_support
