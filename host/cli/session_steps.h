// The session's steps as the command line reports them: each returns
// whether the run may go on, having reported why not.
#pragma once

#include "host/plan/config.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"

namespace host {

// The handshake; its error is the run's.
bool Connected(Session& session, RunReport& report);
// The schemas; "cannot read the plugin's schema: ..." is the run's error.
// Then the plugin's version against the one cfg requires: a mismatch,
// naming both, is the run's error.
bool SchemaLoaded(Session& session, const Config& cfg, RunReport& report);
// Configures the provider with cfg's settings; the plugin's errors are the
// provider's ("provider \"NAME\""), an interrupt only fails the run. With
// a progress, a configure that takes long is shown as "Connecting to
// ENDPOINT... [10s elapsed]" when the schema tells the endpoint.
bool Configured(Session& session, const Config& cfg, RunReport& report,
                Progress* progress = nullptr);
// Ends the plugin; a trouble doing so is a warning.
void EndSession(Session& session, RunReport& report);

}  // namespace host
