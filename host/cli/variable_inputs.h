// Where the command line's variables come from: --var-file, the
// environment, --var, and a question on the terminal for what none sets.
#pragma once

#include "absl/status/statusor.h"
#include "host/base/printer.h"
#include "host/base/stop_request.h"
#include "host/cli/options.h"
#include "host/plan/variables.h"

namespace host {

// The --var-file texts are read here (a missing or unreadable file is an
// error naming it). On a terminal (standard input), a variable nothing
// sets is asked for on it, a sensitive one without echo (the question on
// standard error under --json, standard output otherwise); `stop` ends
// the question.
absl::StatusOr<VariableInputs> VariableInputsFor(const RunOptions& opt, Printer& p,
                                                 StopRequest* stop);

}  // namespace host
