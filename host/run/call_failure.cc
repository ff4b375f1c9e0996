/*
 * Packs the kinds of failed plugin call into absl::Status values and unpacks them again. Each kind
 * is marked by its own payload, which the matching test or reader looks for, and ReportFailure
 * uses these to choose how the report records the failure.
 */
#include "host/run/call_failure.h"

#include <optional>

#include "absl/strings/cord.h"
#include "host/base/json.h"

namespace host {

namespace {

constexpr char kErrorsPayload[] = "ambrix.host/plugin-errors";
constexpr char kInterruptedPayload[] = "ambrix.host/interrupted";
constexpr char kPluginEndedPayload[] = "ambrix.host/plugin-ended";

}  // namespace

absl::Status PluginErrorsStatus(const std::vector<PluginError>& errors, absl::StatusCode code) {
  if (errors.empty()) return absl::OkStatus();
  Json list = Json::array();
  for (const PluginError& e : errors) list.push_back({e.message, e.hint, e.remoteMessage});
  absl::Status st(code, errors.front().message);
  // The replace handler puts a substitute character for invalid UTF-8 in a plugin's message, where
  // dump would otherwise throw.
  st.SetPayload(kErrorsPayload,
                absl::Cord(list.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return st;
}

std::vector<PluginError> PluginErrorsOf(const absl::Status& st) {
  std::vector<PluginError> out;
  auto payload = st.GetPayload(kErrorsPayload);
  if (!payload) return out;
  // Written by PluginErrorsStatus above: an array of [message, hint, remote].
  const Json list = Json::parse(std::string(*payload), nullptr, false);
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    // An element of another shape is passed over, so the indexing below stays in range.
    if (e.is_array() && e.size() == 3 && e[0].is_string() && e[1].is_string() && e[2].is_string()) {
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
    }
  }
  return out;
}

absl::Status InterruptedStatus() {
  absl::Status st = absl::CancelledError("the run was interrupted");
  // An empty payload is enough, since only its presence is tested. The code alone would not do: a
  // kCancelled status from elsewhere does not count as an interrupt.
  st.SetPayload(kInterruptedPayload, absl::Cord());
  return st;
}

bool IsInterrupted(const absl::Status& st) {
  return st.GetPayload(kInterruptedPayload).has_value();
}

absl::Status PluginEndedStatus(const std::string& how) {
  absl::Status st = absl::UnavailableError(how);
  st.SetPayload(kPluginEndedPayload, absl::Cord());
  return st;
}

bool IsPluginEnded(const absl::Status& st) {
  return st.GetPayload(kPluginEndedPayload).has_value();
}

void ReportFailure(RunReport& report, const std::string& where, const absl::Status& st,
                   bool changing, const std::string& operation) {
  if (IsInterrupted(st)) {
    report.NotDone(where, kInterrupted, true);
    return;
  }
  if (IsPluginEnded(st)) {
    report.PluginEnded(std::string(st.message()));
    report.NotDone(where, kPluginEnded, false);  // named at the end when it was a change
    if (changing) report.Unrecorded(where);
    return;
  }
  const std::vector<PluginError> errors = PluginErrorsOf(st);
  // Without plugin errors in the payload, the status's own message becomes the single error, with
  // no hint or remote message.
  if (errors.empty()) {
    report.Fail(RunError{where, operation, std::string(st.message()), "", ""});
    return;
  }
  for (const PluginError& e : errors) {
    report.Fail(RunError{where, operation, e.message, e.hint, e.remoteMessage});
  }
}

}  // namespace host
