#include "validate_command.h"

#include <chrono>
#include <memory>

#include "host/base/color.h"
#include "host/base/printer.h"
#include "host/plan/config.h"
#include "host/plan/plan_file.h"
#include "host/plan/planner.h"
#include "host/plan/validate.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"
#include "session_steps.h"

namespace host {

int RunValidate(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  Printer p(out, err, ColorFor(opt.noColor));
  RunReport report(p, stop);
  const PluginOptions po = PluginOptionsFor(opt);
  // The plugin starts up while the configuration is read.
  std::unique_ptr<Session> session =
      Session::Launch(po, std::chrono::seconds(opt.callTimeoutSeconds), stop);
  absl::StatusOr<Config> cfg = LoadConfigNotPlan(opt.configPath);
  if (!cfg.ok()) {
    report.Error(std::string(cfg.status().message()));
    return 1;  // the plugin ends unused
  }
  if (!Connected(*session, report)) return 1;
  bool ok = SchemaLoaded(*session, report);
  if (ok) {
    Progress progress([](const std::string&) {});
    Planner planner(
        *session, *cfg, report, progress, [](const std::string&) {}, PlannerOptions{});
    // Both, so that one run names every mistake.
    const bool types = planner.CheckSchemas({});
    ok = ValidateConfig(*session, *cfg, report) && types;
  }
  EndSession(*session, report);
  if (!ok || report.Failed()) return 1;
  p.Out("The configuration is valid.");
  return 0;
}

}  // namespace host
