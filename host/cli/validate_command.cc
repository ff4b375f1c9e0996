#include "validate_command.h"

#include <chrono>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "host/base/color.h"
#include "host/base/printer.h"
#include "host/plan/config.h"
#include "host/plan/config_locate.h"
#include "host/plan/plan_file.h"
#include "host/plan/planner.h"
#include "host/plan/validate.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/session.h"
#include "session_steps.h"
#include "variable_inputs.h"

namespace host {

namespace {

// validate --json's version of its document's form.
constexpr const char* kValidateFormatVersion = "1.0";

// The errors and warnings a validate run reported, as events.
class Diagnostics {
 public:
  void Add(const RunEvent& e) {
    common::MutexLock lock(&mu_);
    events_.push_back(e);
  }
  // {"format_version", "valid", "error_count", "warning_count",
  //  "diagnostics": [{"severity", "message", "file", "line", "column",
  //  "resource", "provider", "attribute"}]}: line and column of the
  // attribute (or of its resource, when the attribute is not written), or
  // of a syntax error; null when there is none.
  Json Document(const std::string& file, std::string_view text, const absl::Status& loaded) {
    common::MutexLock lock(&mu_);
    Json list = Json::array();
    int errors = 0, warnings = 0;
    for (const RunEvent& e : events_) {
      const bool error = e.type == kEventError;
      (error ? errors : warnings) += 1;
      const std::string address = e.fields.value("address", "");
      const std::string provider = e.fields.value("provider", "");
      const std::string attribute = e.fields.value("attribute", "");
      TextPosition at = PositionIn(loaded);
      if (!address.empty() || !provider.empty()) at = LocateKey(text, keyPath(e.fields));
      list.push_back({{"severity", error ? "error" : "warning"},
                      {"message", e.fields.value("message", "")},
                      {"file", file},
                      {"line", at.line ? Json(at.line) : Json()},
                      {"column", at.column ? Json(at.column) : Json()},
                      {"resource", address.empty() ? Json() : Json(address)},
                      {"provider", provider.empty() ? Json() : Json(provider)},
                      {"attribute", attribute.empty() ? Json() : Json(attribute)}});
    }
    return {{"format_version", kValidateFormatVersion},
            {"valid", errors == 0},
            {"error_count", errors},
            {"warning_count", warnings},
            {"diagnostics", std::move(list)}};
  }

 private:
  // The keys that lead to what an event is about.
  static std::vector<std::string> keyPath(const Json& fields) {
    std::vector<std::string> path;
    const std::string address = fields.value("address", "");
    if (!address.empty()) {
      const size_t dot = address.find('.');
      path = {"resource", address.substr(0, dot),
              dot == std::string::npos ? "" : address.substr(dot + 1)};
    } else {
      path = {"provider", fields.value("provider", "")};
    }
    if (fields.contains("attribute")) path.push_back(fields["attribute"].get<std::string>());
    return path;
  }

  common::Mutex mu_;
  std::vector<RunEvent> events_ ABSL_GUARDED_BY(mu_);
};

// The checks; false when the configuration is not valid (or not read).
bool check(const RunOptions& opt, StopRequest& stop, Printer& p, std::string* text,
           absl::Status* loaded) {
  RunReport report(p, stop);
  const PluginOptions po = PluginOptionsFor(opt);
  // The plugin starts up while the configuration is read.
  std::unique_ptr<Session> session =
      Session::Launch(po, std::chrono::seconds(opt.callTimeoutSeconds), stop);
  absl::StatusOr<VariableInputs> inputs = VariableInputsFor(opt, p, &stop);
  absl::StatusOr<Config> cfg =
      inputs.ok() ? LoadConfigNotPlan(opt.configPath, text, *inputs) : inputs.status();
  if (!cfg.ok()) {
    *loaded = cfg.status();
    report.Error(std::string(cfg.status().message()));
    return false;  // the plugin ends unused
  }
  if (!Connected(*session, report)) return false;
  bool ok = SchemaLoaded(*session, *cfg, report);
  if (ok) {
    Progress progress([](const RunEvent&) {});
    Planner planner(
        *session, *cfg, report, progress, [](const std::string&) {}, PlannerOptions{});
    // Both, so that one run names every mistake.
    const bool types = planner.CheckSchemas({});
    ok = ValidateConfig(*session, *cfg, report) && types;
  }
  EndSession(*session, report);
  return ok && !report.Failed();
}

}  // namespace

int RunValidate(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  if (!opt.json) {
    Printer p(out, err, ColorFor(opt.noColor));
    std::string text;
    absl::Status loaded;
    if (!check(opt, stop, p, &text, &loaded)) return 1;
    p.Out("The configuration is valid.");
    return 0;
  }
  Diagnostics found;
  Printer p(out, err, [&found](const RunEvent& e) { found.Add(e); });
  std::string text;
  absl::Status loaded;
  const bool ok = check(opt, stop, p, &text, &loaded);
  Json doc = found.Document(opt.configPath, text, loaded);
  // A failure with no error of its own (the plugin ended, say) still says
  // the configuration was not found valid.
  if (!ok && doc["error_count"] == 0) {
    found.Add(RunEvent{kEventError, {{"message", "the configuration could not be validated"}}, ""});
    doc = found.Document(opt.configPath, text, loaded);
  }
  Printer(out, err).Out(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  return ok ? 0 : 1;
}

}  // namespace host
