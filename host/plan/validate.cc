#include "host/plan/validate.h"

#include "host/base/suggest.h"
#include "host/plan/resolve.h"
#include "host/plan/schema_check.h"
#include "host/run/call_failure.h"
#include "literal_refs.h"

namespace host {

namespace {

// The checks of both; withPlugin: also the plugin's validation of what
// passes the host's and is known without applying.
bool check(Session* withPlugin, const Session& session, const Config& cfg, RunReport& report) {
  bool ok = true;
  // Its settings would be checked against, and sent to, a provider the
  // block does not name.
  if (const std::string& name = session.ProviderName(); !name.empty() && cfg.providerName != name) {
    const std::string near = DidYouMean(cfg.providerName, {name});
    report.Fail(ConfigSpot{"", cfg.providerName, ""},
                "this plugin's provider is \"" + name + "\", so its block is named so" +
                    (near.empty() ? ": \"provider\": {\"" + name + "\": {...}}" : near));
    ok = false;
  }
  for (const auto& e : CheckConfig(session.ProviderSchema(), cfg.provider, {})) {
    report.Fail(ConfigSpot{"", cfg.providerName, e.attribute}, e.message);
    ok = false;
  }
  for (const ResourceConfig& rc : cfg.resources) {
    if (!session.Knows(rc.type)) continue;  // CheckSchemas reports it
    // A referenced value exists only once planned: here every reference
    // counts as known after apply.
    std::vector<std::string> unknown;
    const Json values = ResolveConfig(
        rc, [](const Reference&) { return std::optional<Json>(); }, &unknown);
    // The host's own check first; the plugin's, which knows more (value
    // formats, say), for what passes it.
    const std::vector<ConfigError> errors = CheckConfig(session.SchemaOf(rc.type), values, unknown);
    for (const auto& e : errors) report.Fail(ConfigSpot{rc.address, "", e.attribute}, e.message);
    if (!errors.empty()) {
      ok = false;
    } else if (withPlugin && unknown.empty()) {
      if (absl::Status err = withPlugin->Validate(rc.type, values); !err.ok()) {
        ReportFailure(report, rc.address, err);
        ok = false;
      }
    }
  }
  return CheckLiteralReferences(session, cfg, report) && ok;
}

}  // namespace

bool CheckLiteralReferences(const Session& session, const Config& cfg, RunReport& report) {
  const SchemaLookup schemaOf = [&session](const std::string& type) -> const SchemaInfo* {
    return session.Knows(type) ? &session.SchemaOf(type) : nullptr;
  };
  bool ok = true;
  const IdentityLookup identityOf = [&session](const std::string& type) -> const auto& {
    return session.IdentityOf(type);
  };
  for (const std::vector<LiteralFinding>& found :
       {FindLiteralReferences(cfg, schemaOf), FindSameObjects(cfg, schemaOf, identityOf)}) {
    for (const LiteralFinding& f : found) {
      report.Fail(ConfigSpot{f.address, "", f.attribute}, f.message);
      ok = false;
    }
  }
  return ok;
}

bool ValidateConfig(Session& session, const Config& cfg, RunReport& report) {
  return check(&session, session, cfg, report);
}

bool CheckConfigStatically(const Session& session, const Config& cfg, RunReport& report) {
  return check(nullptr, session, cfg, report);
}

}  // namespace host
