// Errors of the client library: absl::Status and absl::StatusOr<T>, with the
// codes below. Callers branch on the code; the message is for people and is
// passed on unchanged. Debian's absl has its own string_view: take
// std::string(status.message()) where a std::string is wanted.
//
//   NotFound          the appliance answered 404 with its error document for a
//                     missing reference (the object is gone); a 404 with any
//                     other body is FailedPrecondition
//   Unauthenticated   the appliance answered 401 (never repeated: lockouts)
//   InvalidArgument   bad input or configuration (URL, port, missing parts)
//   Unavailable       the exchange failed: connection, TLS, redirects, cancel
//   DeadlineExceeded  the exchange ran out of time
//   Unknown           a create got no answer: it may have taken effect
//   Internal          an answer or value that does not decode
//   FailedPrecondition any other refused answer (a status the appliance gave)
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace axclient {

// Payload key of an exchange that failed after the request was written,
// without a status that refuses it (time-out, connection lost, empty or
// cut-off answer): the appliance may have carried the request out. Set by
// the transport; the code stays what the failure was.
inline constexpr char kOutcomeUnknownPayload[] = "axclient/outcome-unknown";

inline absl::Status MarkOutcomeUnknown(absl::Status s) {
  s.SetPayload(kOutcomeUnknownPayload, absl::Cord("1"));
  return s;
}

inline bool IsOutcomeUnknown(const absl::Status& s) {
  return s.GetPayload(kOutcomeUnknownPayload).has_value();
}

}  // namespace axclient
