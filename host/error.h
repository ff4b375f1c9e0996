// The outcome of a host operation: an empty message means success.
#pragma once

#include <string>
#include <utility>

namespace host {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // True when this is an error.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace host
