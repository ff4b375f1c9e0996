#include "runner.h"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "host/apply/applier.h"
#include "host/apply/approval.h"
#include "host/apply/run_sequence.h"
#include "host/base/color.h"
#include "host/base/printer.h"
#include "host/cli/state_commands.h"
#include "host/plan/config.h"
#include "host/plan/drift.h"
#include "host/plan/graph_dot.h"
#include "host/plan/outputs.h"
#include "host/plan/plan.h"
#include "host/plan/plan_file.h"
#include "host/plan/plan_json.h"
#include "host/plan/plan_print.h"
#include "host/plan/planner.h"
#include "host/plan/validate.h"
#include "host/run/progress.h"
#include "host/run/run_report.h"
#include "host/session/plugin_client.h"
#include "host/session/provider_client.h"
#include "host/session/session.h"
#include "host/state/file_util.h"
#include "host/state/lock_wait.h"
#include "host/state/state.h"
#include "host/state/state_store.h"
#include "open_intents.h"
#include "session_steps.h"
#include "state_access.h"
#include "variable_inputs.h"

namespace host {

namespace pb = veldmark::plugin;

namespace {

// One run of plan, apply or destroy: the steps in order, each handing its
// value to the next (configuration and state -> refreshed state -> plan ->
// approval -> applied changes -> report).
class Run {
 public:
  // saved: apply FILE's plan, whose options opt already holds.
  Run(RunOptions opt, SavedPlan saved, StopRequest& stop, Printer& p)
      : opt_(std::move(opt)), saved_(std::move(saved)), stop_(stop), p_(p), report_(p, stop) {}
  int Execute();

 private:
  bool loadInputs();
  // Prints (and saves) the plan; false when a saved plan cannot be applied
  // or saved.
  bool printPlan(const Plan& plan);
  // changes: whether there is anything to approve.
  bool approved(bool changes);
  // --refresh-only: prints what the refresh found changed outside the host
  // and, for apply, records it once approved.
  bool refreshOnly(Planner& planner, Session& session, Progress& progress,
                   const std::map<std::string, StateResource>& recorded);
  // The approved run's store, made now: nothing is written before.
  StateStore& openStore(const Session& session);
  // --target: the result may be incomplete.
  void warnTargeted(bool applied);
  // A progress line: on standard error under plan --json, whose standard
  // output is the JSON document alone.
  void note(const std::string& line) { machineOut() ? p_.Err(line) : p_.Out(line); }
  // Standard output holds a document for programs (plan --json, graph).
  bool machineOut() const { return opt_.json || opt_.command == Command::Graph; }
  bool changing() const { return opt_.command != Command::Plan && opt_.command != Command::Graph; }
  bool destroying() const { return opt_.command == Command::Destroy || opt_.destroy; }

  const RunOptions opt_;
  const SavedPlan saved_;  // apply FILE: the plan to apply
  StopRequest& stop_;
  Printer& p_;
  RunReport report_;
  Config cfg_;
  StateAccess state_;                  // the backend, the workspace and the lock
  State loaded_;                       // the state as read
  std::string stateDigest_;            // of the state as loaded; saved plans only
  std::string configText_;             // plan --out only
  StoredState stored_;                 // the state as the store starts from it (apply, destroy)
  std::unique_ptr<StateStore> store_;  // once approved
};

bool Run::loadInputs() {
  auto fail = [&](const auto& message) {
    p_.Err("Error: " + std::string(message));
    return false;
  };
  // The configuration's text is kept for plan --out only; a saved plan's
  // variables are the ones it was made with.
  absl::StatusOr<Config> cfg;
  if (opt_.planFile.empty()) {
    absl::StatusOr<VariableInputs> inputs = VariableInputsFor(opt_, p_, &stop_);
    if (!inputs.ok()) return fail(inputs.status().message());
    cfg =
        LoadConfigNotPlan(opt_.configPath, opt_.planOut.empty() ? nullptr : &configText_, *inputs);
  } else {
    VariableInputs inputs;
    inputs.saved = saved_.variables;
    cfg = ParseConfig(saved_.configText, inputs);
  }
  if (!cfg.ok() && !opt_.planFile.empty()) {
    cfg = absl::InvalidArgumentError("the plan " + opt_.planFile + ": " +
                                     std::string(cfg.status().message()));
  }
  if (!cfg.ok()) return fail(cfg.status().message());
  cfg_ = *std::move(cfg);
  absl::StatusOr<StateAccess> access = OpenState(opt_, saved_.configText);
  if (!access.ok()) return fail(access.status().message());
  state_ = *std::move(access);
  if (absl::Status e = LockState(
          &state_, opt_, &stop_,
          [this] {
            note("Waiting up to " + ShowDuration(std::chrono::milliseconds(opt_.lockTimeoutMs)) +
                 " for the state's lock, which another run holds...");
          });
      !e.ok()) {
    return fail(e.message());
  }
  absl::StatusOr<State> state = state_.backend->Load();
  if (!state.ok()) return fail(state.status().message());
  // A shared database serves the configuration from every checkout: only a
  // file belongs to one.
  if (absl::Status e = state_.file.empty() ? absl::OkStatus()
                                           : CheckStateConfig(*state, state_.file, opt_.configPath,
                                                              opt_.stateNamed);
      !e.ok()) {
    return fail(e.message());
  }
  // The digest serializes the whole state: only a saved plan needs it.
  if (!opt_.planOut.empty() || !opt_.planFile.empty()) stateDigest_ = StateDigest(*state);
  if (!opt_.planFile.empty() && stateDigest_ != saved_.stateDigest) {
    return fail("the state changed since the plan " + opt_.planFile + " was made; plan again");
  }
  WarnOpenIntents(*state, state_.file, p_);
  loaded_ = *std::move(state);
  return true;
}

bool Run::printPlan(const Plan& plan) {
  const ChangeList changes = plan.Shown();
  // The JSON form and the digest each copy every planned value: built only
  // for the options that use them.
  const bool saving = !opt_.planOut.empty();
  std::string digest;
  if (saving || !opt_.planFile.empty()) digest = PlanDigest(changes);
  if (!opt_.planFile.empty() && digest != saved_.planDigest) {
    p_.Err("Error: the objects changed since the plan " + opt_.planFile +
           " was made, so it would not apply as shown; plan again");
    return false;
  }
  Json planJson;
  if (opt_.json || saving) planJson = PlanJson(changes);
  if (opt_.command == Command::Graph) {
    p_.Out(GraphDot(cfg_, &plan));
  } else if (opt_.events()) {
    p_.Event(RunEvent{kEventPlan, {{"plan", planJson}}, ""});
  } else if (opt_.json) {
    p_.Out(planJson.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    p_.Out(FormatPlan(changes));
    if (std::string outputs = FormatOutputChanges(PlannedOutputs(cfg_, plan), loaded_.outputs);
        !outputs.empty())
      p_.Out(outputs);
  }
  if (!saving) return true;
  SavedPlan sp{opt_.configPath,
               std::move(configText_),
               opt_.statePath,
               stateDigest_,
               opt_.refresh,
               opt_.targets,
               opt_.destroy,
               opt_.replace,
               std::move(planJson),
               std::move(digest),
               AbsolutePath(opt_.pluginPath),
               state_.workspace,
               opt_.backendConfig.empty() ? Json() : state_.recorded,
               Json(cfg_.variables)};
  if (absl::Status e = WriteSavedPlan(opt_.planOut, sp); !e.ok()) {
    p_.Err("Error: cannot save the plan: " + std::string(e.message()));
    return false;
  }
  if (!opt_.json)
    p_.Out("\nSaved the plan to " + opt_.planOut + "; apply it with: plugin-host apply " +
           AbsolutePath(opt_.planOut));
  return true;
}

// apply and destroy change nothing until the user typed "yes" on a
// terminal or passed --auto-approve: without a terminal nobody saw the plan.
bool Run::approved(bool changes) {
  // A saved plan was looked at when it was made; no change needs no yes.
  if (!changes || !opt_.planFile.empty() || opt_.autoApprove) return true;
  const char* command = destroying() ? "destroy" : "apply";
  if (!opt_.input || !::isatty(STDIN_FILENO)) {
    p_.Err(
        std::string("Error: ") + command + " needs approval, and " +
        (opt_.input ? "standard input is not a terminal to ask on" : "--input=false asks nothing") +
        "; nothing was changed. Pass --auto-approve to go ahead without a question.");
    return false;
  }
  p_.Ask(destroying()       ? "\nDestroy these resources? Only \"yes\" goes ahead: "
         : opt_.refreshOnly ? "\nRecord these changes in the state? Only \"yes\" goes ahead: "
                            : "\nMake these changes? Only \"yes\" goes ahead: ");
  Answer a = ReadAnswer(STDIN_FILENO, [this] { return stop_.Requested(); });
  if (a == Answer::Yes) return true;
  if (a == Answer::Interrupted) p_.Out("");
  p_.Err(std::string("Error: ") + command + " cancelled; nothing was changed.");
  return false;
}

StateStore& Run::openStore(const Session& session) {
  store_ = std::make_unique<StateStore>(state_.backend.get(), std::move(stored_));
  report_.SetStore(store_.get());
  store_->SetProtocol(session.version());
  store_->SetConfig(RealPath(opt_.configPath));
  return *store_;
}

bool Run::refreshOnly(Planner& planner, Session& session, Progress& progress,
                      const std::map<std::string, StateResource>& recorded) {
  std::optional<RefreshFindings> found = planner.Refresh(recorded);
  if (!found) return false;
  const std::vector<Drift> drift = FindDrift(recorded, *found);
  p_.Out(FormatDrift(drift));
  if (!changing()) return true;
  if (!approved(!drift.empty())) return false;
  Plan plan;
  plan.refresh = *std::move(found);
  if (!Applier(session, cfg_, openStore(session), report_, p_, progress, opt_.parallelism)
           .Apply(plan)) {
    return false;
  }
  if (!drift.empty()) {
    p_.Out("\nRecorded in the state: " + std::to_string(drift.size()) +
           (drift.size() == 1 ? " resource" : " resources") +
           "; nothing was changed on the appliance.");
  }
  return true;
}

void Run::warnTargeted(bool applied) {
  if (opt_.targets.empty()) return;
  report_.Warning(applied ? "--target was in effect, so the changes applied may be incomplete: "
                            "resources outside the targets were left as they are. Plan without "
                            "--target to see what is left to do."
                          : "--target is in effect, so this plan may be incomplete: it leaves "
                            "out every resource that the targets do not depend on. "
                            "Plan without --target to see everything.");
}

int Run::Execute() {
  const PluginOptions po = PluginOptionsFor(opt_);
  // The plugin starts up (20 ms and more) while the configuration and the
  // state are read; an error there ends it unused.
  std::unique_ptr<Session> session =
      Session::Launch(po, std::chrono::seconds(opt_.callTimeoutSeconds), stop_);
  if (!loadInputs()) return 1;
  if (!Connected(*session, report_)) return 1;
  Progress progress([this](const RunEvent& e) { opt_.events() ? p_.Event(e) : note(e.text); });
  // The store's text is made while the parsed state is at hand; the store
  // itself only once the run is approved.
  if (changing()) stored_ = ToStored(loaded_);
  // The planner's.
  std::map<std::string, StateResource> current = std::move(loaded_.resources);
  Planner planner(
      *session, cfg_, report_, progress, [this](const std::string& l) { note(l); },
      PlannerOptions{opt_.parallelism, opt_.refresh, destroying(), opt_.targets,
                     std::set<std::string>(opt_.replace.begin(), opt_.replace.end())});
  // The configuration's own mistakes come before configure, which may
  // need the appliance (destroy plans no configured resource).
  bool ok = SchemaLoaded(*session, cfg_, report_) && planner.CheckSchemas(current) &&
            (destroying() ? opt_.targets.empty() || CheckLiteralReferences(*session, cfg_, report_)
                          : CheckConfigStatically(*session, cfg_, report_)) &&
            Configured(*session, cfg_, report_, &progress);
  // A destroy reads no configured value after these checks.
  if (ok && destroying()) cfg_.DropAttributes();
  bool changes = false;
  Json outputs = Json::object();
  if (ok && opt_.refreshOnly) {
    ok = refreshOnly(planner, *session, progress, current);
  } else if (ok) {
    RunSteps steps;
    steps.show = [this](const Plan& plan) {
      if (!printPlan(plan)) return false;
      warnTargeted(false);
      return true;
    };
    if (changing()) {
      steps.approve = [this](const Plan& plan) { return approved(plan.HasChanges()); };
      steps.openStore = [this, &session]() -> StateStore& { return openStore(*session); };
    }
    RunResult run = PlanAndApply(planner, std::move(current), *session, cfg_, report_, p_, progress,
                                 opt_.parallelism, steps);
    ok = run.ok;
    changes = run.changes;
    outputs = std::move(run.outputs);
  }
  // Nothing calls the plugin from here: it stops while the state's last
  // write is under way (each takes milliseconds).
  std::thread stopping([&session] { session->RequestStop(); });
  // The state's last write comes first, so that no "complete" line follows
  // the count of what was not done.
  if (store_) {
    const absl::Status err = store_->Flush();
    if (absl::Status b = store_->BackupError(); !b.ok())
      p_.Err("Warning: " + std::string(b.message()));
    if (absl::IsUnavailable(err)) {
      p_.Err("Warning: " + std::string(err.message()));  // every change is in the journal
    } else if (!err.ok()) {
      p_.Err("Error: cannot write the state: " + std::string(err.message()));
      for (const auto& addr : store_->Unrecorded()) {
        p_.Err("Error: " + addr + ": the change was made, but the state may not record it");
      }
      ok = false;
    }
  }
  stopping.join();
  const bool failed = !ok || report_.Failed();
  if (failed && report_.Applying() && !opt_.refreshOnly) {
    // A failed run ends with its errors and how far it got, not with the
    // last change that went through.
    report_.PrintFailedEnd(destroying());
  } else {
    report_.PrintNotDone();
  }
  if (!failed && changing() && !opt_.refreshOnly) {
    report_.PrintSummary(destroying());
    if (std::string lines = OutputLines(outputs); !lines.empty() && !destroying()) {
      p_.Event(
          RunEvent{kEventOutputs, {{"outputs", ShownOutputs(outputs)}}, "\nOutputs:\n\n" + lines});
    }
    warnTargeted(true);
  }
  // The run's values go while the plugin ends, which takes milliseconds.
  report_.SetStore(nullptr);
  store_.reset();
  current.clear();
  EndSession(*session, report_);
  if (failed) return 1;
  return opt_.detailedExitcode && changes ? 2 : 0;
}

int printSchema(const RunOptions& opt, Printer& p) {
  const PluginOptions po = PluginOptionsFor(opt);
  absl::StatusOr<std::unique_ptr<PluginClient>> started = PluginClient::Start(po);
  if (!started.ok()) {
    p.Err("Error: " + std::string(started.status().message()));
    return 1;
  }
  std::unique_ptr<PluginClient> plugin = *std::move(started);
  ProviderClient calls(plugin->stub(), std::chrono::seconds(opt.callTimeoutSeconds));
  pb::GetSchemaResponse resp;
  grpc::Status st = calls.GetSchema(&resp);
  int status = 0;
  if (!st.ok()) {
    p.Err("Error: cannot read the plugin's schema: " + calls.Describe(st));
    status = 1;
  } else {
    std::string json;
    google::protobuf::util::JsonPrintOptions jo;
    jo.add_whitespace = true;
    jo.preserve_proto_field_names = true;
    const auto converted = google::protobuf::util::MessageToJsonString(resp, &json, jo);
    if (!converted.ok()) {
      p.Err("Error: cannot print the plugin's schema as JSON: " + converted.message().ToString());
      status = 1;
    } else {
      while (!json.empty() && json.back() == '\n') json.pop_back();
      p.Out(json);
    }
  }
  if (absl::Status e = plugin->Shutdown(); !e.ok()) p.Err("Warning: " + std::string(e.message()));
  return status;
}

}  // namespace

int RunPlanning(const RunOptions& options, StopRequest& stop, std::ostream& out,
                std::ostream& err) {
  Printer p(out, err, ColorFor(options.noColor), options.events());
  RunOptions opt = options;
  SavedPlan saved;
  if (!opt.planFile.empty()) {
    absl::StatusOr<SavedPlan> read = ReadSavedPlan(opt.planFile);
    if (!read.ok()) {
      p.Err("Error: " + std::string(read.status().message()));
      return 1;
    }
    SavedPlan& sp = *read;
    // The plan decides what is applied, and to which state by default.
    if (opt.statePath.empty()) opt.statePath = sp.statePath;
    if (opt.pluginPath.empty()) {
      absl::StatusOr<std::string> plugin = PluginOfPlan(sp.pluginPath, opt.planFile);
      if (!plugin.ok()) {
        p.Err("Error: " + std::string(plugin.status().message()));
        return 1;
      }
      opt.pluginPath = *std::move(plugin);
    }
    opt.configPath = sp.configPath;
    opt.refresh = sp.refresh;
    opt.targets = sp.targets;
    opt.destroy = sp.destroy;
    opt.replace = sp.replace;
    if (opt.backendConfig.empty() && sp.backend.contains("pg")) {
      for (const auto& [key, v] : sp.backend["pg"].items()) {
        if (v.is_string()) opt.backendConfig.push_back(key + "=" + v.get<std::string>());
      }
    }
    if (absl::Status e = CompletePaths(&opt); !e.ok()) {
      p.Err("Error: " + std::string(e.message()));
      return 1;
    }
    if (absl::Status e = UsePlanWorkspace(sp.workspace, opt.planFile, &opt); !e.ok()) {
      p.Err("Error: " + std::string(e.message()));
      return 1;
    }
    saved = std::move(sp);
  }
  Run run(std::move(opt), std::move(saved), stop, p);
  return run.Execute();
}

int RunSchema(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  Printer p(out, err);
  return printSchema(opt, p);
}

}  // namespace host
