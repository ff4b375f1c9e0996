#include "host/validate.h"

#include "host/planner.h"
#include "host/printer.h"
#include "host/schema_check.h"

namespace host {

bool ValidateConfig(Session& session, const Config& cfg, RunReport& report) {
  bool ok = true;
  const std::string provider = "provider \"" + cfg.providerName + "\"";
  for (const auto& e : CheckConfig(session.ProviderSchema(), cfg.provider, {})) {
    report.Fail(provider, e);
    ok = false;
  }
  // Checks the types and the references' attributes; it reports nothing
  // that needs a state.
  for (const ResourceConfig& rc : cfg.resources) {
    if (!session.Knows(rc.type)) continue;
    // A referenced value exists only once planned: here every reference
    // counts as known after apply.
    std::vector<std::string> unknown;
    const Json values = ResolveConfig(
        rc, [](const Reference&) { return std::optional<Json>(); }, &unknown);
    // The host's own check first; the plugin's, which knows more (value
    // formats, say), for what passes it and is known without applying.
    const std::vector<std::string> errors = CheckConfig(session.SchemaOf(rc.type), values, unknown);
    for (const auto& e : errors) report.Fail(rc.address, e);
    if (!errors.empty()) {
      ok = false;
    } else if (unknown.empty() && !session.Validate(rc.address, rc.type, values)) {
      ok = false;
    }
  }
  return ok;
}

int RunValidate(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  Printer p(out, err, ColorFor(opt));
  RunReport report(p, stop);
  const PluginOptions po = PluginOptionsFor(opt);
  // The plugin starts up while the configuration is read.
  std::unique_ptr<Session> session =
      Session::Launch(po, std::chrono::seconds(opt.callTimeoutSeconds), stop, report);
  absl::StatusOr<Config> cfg = LoadConfig(opt.configPath);
  if (!cfg.ok()) {
    report.Error(std::string(cfg.status().message()));
    return 1;  // the plugin ends unused
  }
  if (!session->Connect()) return 1;
  bool ok = session->LoadSchema();
  if (ok) {
    Progress progress([](const std::string&) {});
    Planner planner(
        *session, *cfg, report, progress, [](const std::string&) {}, PlannerOptions{});
    // Both, so that one run names every mistake.
    const bool types = planner.CheckSchemas({});
    ok = ValidateConfig(*session, *cfg, report) && types;
  }
  session->Shutdown();
  if (!ok || report.Failed()) return 1;
  p.Out("The configuration is valid.");
  return 0;
}

}  // namespace host
