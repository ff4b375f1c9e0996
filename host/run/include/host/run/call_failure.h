// How a failed call to the plugin travels from the session to whoever
// reports it: an absl::Status whose code says what happened, with what the
// code alone cannot say (an interrupt, a plugin that ended, the plugin's
// own errors with their hints) as payloads. The caller decides what to
// report; ReportFailure reports one the way a run does.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "host/run/run_report.h"

namespace host {

// One error the plugin answered with, its hint (how to mend the cause) and
// its remote message (the far end's own sentence); either may be empty.
struct PluginError {
  std::string message;
  std::string hint;
  std::string remoteMessage = {};
};

// The plugin answered with errors: the code is `code`, the message the
// first error's, and every error travels with its hint. OK when there are
// none.
absl::Status PluginErrorsStatus(const std::vector<PluginError>& errors, absl::StatusCode code);
// The errors of a PluginErrorsStatus; empty for any other status.
std::vector<PluginError> PluginErrorsOf(const absl::Status& st);

// The call was cancelled because the run was interrupted (kCancelled).
absl::Status InterruptedStatus();
bool IsInterrupted(const absl::Status& st);

// The plugin ended during the call; the message says how (kUnavailable).
absl::Status PluginEndedStatus(const std::string& how);
bool IsPluginEnded(const absl::Status& st);

// Reports a failed call of `where`'s `operation` (may be empty): an
// interrupt counts it as not done, a plugin that ended is reported once
// (then, when `changing`, the change under way is named at the end), the
// plugin's errors each with its details, anything else as an error of
// `where`.
void ReportFailure(RunReport& report, const std::string& where, const absl::Status& st,
                   bool changing = false, const std::string& operation = "");

}  // namespace host
