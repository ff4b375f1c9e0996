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

#include <string>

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

// Payload key of a refused answer whose error document has a `text` member:
// the appliance's own sentence, which a caller may show before the whole
// error text. Set by the connector; the message stays as it is.
inline constexpr char kApplianceTextPayload[] = "axclient/appliance-text";

inline std::string ApplianceTextOf(const absl::Status& s) {
  auto text = s.GetPayload(kApplianceTextPayload);
  return text ? std::string(*text) : std::string();
}

// Why an exchange got no answer, where the cause is one a user can mend.
enum class ExchangeFailure { kNone, kCertificate, kRefused, kUnresolved, kTimedOut };

// Payload key of an ExchangeFailure other than kNone (its number). Set by the
// transport; the code and message stay what the failure was.
inline constexpr char kExchangeFailurePayload[] = "axclient/exchange-failure";

inline absl::Status MarkExchangeFailure(absl::Status s, ExchangeFailure why) {
  if (s.ok() || why == ExchangeFailure::kNone) return s;
  s.SetPayload(kExchangeFailurePayload, absl::Cord(std::to_string(static_cast<int>(why))));
  return s;
}

inline ExchangeFailure ExchangeFailureOf(const absl::Status& s) {
  auto why = s.GetPayload(kExchangeFailurePayload);
  if (!why) return ExchangeFailure::kNone;
  const std::string text(*why);
  for (ExchangeFailure f : {ExchangeFailure::kCertificate, ExchangeFailure::kRefused,
                            ExchangeFailure::kUnresolved, ExchangeFailure::kTimedOut}) {
    if (text == std::to_string(static_cast<int>(f))) return f;
  }
  return ExchangeFailure::kNone;
}

}  // namespace axclient
