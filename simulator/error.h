// The outcome of a simulator operation that can fail: an empty message means success.
#pragma once

#include <string>
#include <utility>

namespace ulexsim {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // True when this is an error, so call sites read `if (err) return err;`.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace ulexsim
