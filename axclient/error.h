// The outcome of a client-library operation: an empty message means success.
#pragma once

#include <string>
#include <utility>

namespace axclient {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // True when this is an error, so call sites read `if (err) return err;`.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

  // An exchange that failed after the request was written, without a status
  // that refuses it (time-out, connection lost, empty or cut-off answer): the
  // appliance may have carried the request out. Set by the transport.
  Error OutcomeUnknown() && {
    outcomeUnknown_ = true;
    return std::move(*this);
  }
  bool outcomeUnknown() const { return outcomeUnknown_; }

 private:
  std::string message_;
  bool outcomeUnknown_ = false;
};

}  // namespace axclient
