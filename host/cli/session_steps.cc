#include "session_steps.h"

#include <string>

#include "host/run/call_failure.h"

namespace host {

bool Connected(Session& session, RunReport& report) {
  absl::Status err = session.Connect();
  if (!err.ok()) report.Error(std::string(err.message()));
  return err.ok();
}

bool SchemaLoaded(Session& session, RunReport& report) {
  absl::Status err = session.LoadSchema();
  if (!err.ok()) report.Error(std::string(err.message()));
  return err.ok();
}

bool Configured(Session& session, const Config& cfg, RunReport& report) {
  absl::Status err = session.Configure(cfg.provider);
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
  if (absl::Status err = session.Shutdown(); !err.ok()) {
    report.Warning(std::string(err.message()));
  }
}

}  // namespace host
