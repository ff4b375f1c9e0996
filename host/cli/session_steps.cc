/*
 * Wraps the session's calls so that a failure lands in the run's report and the caller sees only
 * whether to go on. A run connects, loads the schema, configures and finally ends the session.
 */
#include "session_steps.h"

#include <optional>
#include <string>

#include "host/base/terminal_text.h"
#include "host/plan/provider_version.h"

#include "host/run/call_failure.h"

namespace host {

bool Connected(Session& session, RunReport& report) {
  absl::Status err = session.Connect();
  if (!err.ok()) report.Error(std::string(err.message()));
  return err.ok();
}

bool SchemaLoaded(Session& session, const Config& cfg, RunReport& report) {
  absl::Status err = session.LoadSchema();
  if (err.ok()) {
    // Shares err with the load, so a version mismatch is reported and returned by the same lines
    // below.
    err = CheckProviderVersion(cfg.providerName, cfg.requiredVersion, session.providerVersion());
  }
  if (!err.ok()) report.Error(std::string(err.message()));
  return err.ok();
}

bool Configured(Session& session, const Config& cfg, RunReport& report, Progress* progress) {
  std::optional<Progress::Op> shown;
  const std::string endpoint = progress ? session.Endpoint(cfg.provider) : "";
  if (!endpoint.empty()) shown.emplace(progress->TrackStep("Connecting to " + ShowText(endpoint)));
  absl::Status err = session.Configure(cfg.provider);
  // Ends the progress step before any failure is reported, so the wait is not still shown as
  // running.
  shown.reset();
  if (err.ok()) return true;
  // Interrupted: the host's notice says so; there is no resource to count.
  if (IsInterrupted(err)) {
    report.MarkFailed();
  } else {
    ReportFailure(report, "provider \"" + cfg.providerName + "\"", err, false, "configure");
  }
  return false;
}

void EndSession(Session& session, RunReport& report) {
  // Returns nothing: a plugin that ends badly does not undo what the run has done.
  if (absl::Status err = session.Shutdown(); !err.ok()) {
    report.Warning(std::string(err.message()));
  }
}

}  // namespace host
