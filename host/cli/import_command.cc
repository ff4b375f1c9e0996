/*
 * Adopts an existing object into the state. RunImport launches the plugin, loads the
 * configuration, takes the state's lock and only then connects and configures the session.
 * configuredEntry builds the entry to start from, importRead wraps the provider's read as a
 * callback, and ImportResource joins the two over a StateStore. reportImport turns the results of
 * the import and of the write into the exit status.
 */
#include "import_command.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/address_hint.h"
#include "host/base/printer.h"
#include "host/base/terminal_text.h"
#include "host/cli/state_commands.h"
#include "host/plan/config.h"
#include "host/plan/plan_file.h"
#include "host/plan/resolve.h"
#include "host/run/run_report.h"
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

// The entry as a create would have recorded it: what the read returns
// replaces it, so a read that reports only some attributes leaves the
// others as configured.
StateResource configuredEntry(const ResourceConfig& rc, const RunOptions& opt,
                              const std::map<std::string, StateResource>& state,
                              const Session& session) {
  StateResource entry;
  entry.type = rc.type;
  entry.name = rc.name;
  entry.id = opt.importId;
  entry.dependencies = rc.dependencies;
  entry.sensitive = session.SensitiveOf(rc.type);
  // Three outcomes: a resource the state lacks gives nullopt, a known resource without that
  // attribute gives a null Json, and otherwise the recorded value is returned. "id" is answered
  // first because it is kept outside the attributes.
  Lookup lookup = [&](const Reference& ref) -> std::optional<Json> {
    auto it = state.find(ref.address());
    if (it == state.end()) return std::nullopt;
    if (ref.attr == "id") return Json(it->second.id);
    auto a = it->second.attributes.find(ref.attr);
    return a == it->second.attributes.end() ? Json() : *a;
  };
  std::vector<std::string> unknown;
  entry.attributes = ResolveConfig(rc, lookup, &unknown);
  return entry;
}

// The state, read under its lock, that the import may add to.
struct LockedState {
  // The lock was taken through this object, so it is handed on together with the state read under
  // it.
  StateAccess access;
  State state;
};

// The lock comes before Load: a state read earlier could be changed by another run before this one
// writes it back.
absl::StatusOr<LockedState> lockedState(const RunOptions& opt, StopRequest& stop) {
  absl::StatusOr<StateAccess> access = OpenState(opt, "");
  if (!access.ok()) return access.status();
  if (absl::Status e = LockState(&*access, opt, &stop, nullptr); !e.ok()) return e;
  absl::StatusOr<State> state = access->backend->Load();
  if (!state.ok()) return state.status();
  // An empty file means the state is not kept in a file, so there is no path to check against the
  // configuration.
  if (absl::Status e = access->file.empty()
                           ? absl::OkStatus()
                           : CheckStateConfig(*state, access->file, opt.configPath, opt.stateNamed);
      !e.ok()) {
    return e;
  }
  return LockedState{*std::move(access), *std::move(state)};
}

// The import's read: the configured entry with the given id, marked as an
// import so that the provider can refuse an id that cannot name the object
// the configuration describes.
ReadObject importRead(Session& session, const StateResource& entry) {
  // Both captures are references, so session and entry must outlive the returned function;
  // RunImport holds them until ImportResource has returned.
  return [&session, &entry](const std::string& type,
                            const std::string& id) -> absl::StatusOr<StateResource> {
    pb::ReadResourceRequest req;
    pb::ReadResourceResponse resp;
    req.set_type_name(type);
    req.set_importing(true);
    // entry is shared and const, so the id asked for goes into a copy.
    StateResource prior = entry;
    prior.id = id;
    session.EncodeState(prior, req.mutable_current());
    grpc::Status st = session.calls().Read(req, &resp);
    // A failed call and a refusal by the provider arrive separately: the first in the gRPC status,
    // the second in the response's error text.
    if (!st.ok()) return absl::UnavailableError(session.calls().Describe(st));
    if (!resp.error().empty()) {
      const int code = resp.error_detail().code();
      // Code 0 would make an OK status and lose the message, so an error without a code becomes
      // kUnknown.
      return absl::Status(code ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown,
                          resp.error());
    }
    return session.DecodeState(type, entry.name, entry.dependencies, resp.new_state().id(),
                               resp.new_state().attributes());
  };
}

// The exit status once the import and the state's write have ended.
int reportImport(const std::string& addr, const absl::Status& imported, const absl::Status& written,
                 Printer& p, RunReport& report) {
  // A failed import decides the status alone; the result of the write is then not reported.
  if (!imported.ok()) {
    report.Fail(addr, std::string(imported.message()));
    return 1;
  }
  // An Unavailable write is only a warning and still exits 0; another write error, such as
  // Internal, exits 1.
  if (!written.ok() && !absl::IsUnavailable(written)) {
    p.Err("Error: cannot write the state: " + std::string(written.message()));
    return 1;
  }
  if (!written.ok()) p.Err("Warning: " + std::string(written.message()));
  return 0;
}

}  // namespace

int RunImport(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  Printer p(out, err);
  RunReport report(p, stop);
  auto fail = [&](const absl::Status& status) {
    p.Err("Error: " + std::string(status.message()));
    return 1;
  };
  // The plugin starts up while the configuration and the state are read.
  std::unique_ptr<Session> session =
      Session::Launch(PluginOptionsFor(opt), std::chrono::seconds(opt.callTimeoutSeconds), stop);
  absl::StatusOr<VariableInputs> inputs = VariableInputsFor(opt, p, &stop);
  if (!inputs.ok()) return fail(inputs.status());
  absl::StatusOr<Config> cfg = LoadConfigNotPlan(opt.configPath, nullptr, *inputs);
  if (!cfg.ok()) return fail(cfg.status());
  // Read without a check: the caller must have put an address into opt.addresses.
  const std::string& addr = opt.addresses[0];
  // The index maps an address to its position in cfg->resources. It is searched before the lock is
  // taken, so a mistyped address fails without waiting for another run.
  auto at = cfg->index.find(addr);
  if (at == cfg->index.end()) {
    std::vector<std::string> configured;
    for (const ResourceConfig& r : cfg->resources) configured.push_back(r.address);
    return fail(absl::NotFoundError(addr + " is not in the configuration: add it there, then " +
                                    "import it" + AddressHint(addr, configured)));
  }
  absl::StatusOr<LockedState> locked = lockedState(opt, stop);
  if (!locked.ok()) return fail(locked.status());
  WarnOpenIntents(locked->state, locked->access.file, p);
  // The order matters and || stops at the first step that fails; the session is then ended before
  // returning, with the state not yet touched.
  if (!Connected(*session, report) || !SchemaLoaded(*session, *cfg, report) ||
      !Configured(*session, *cfg, report)) {
    EndSession(*session, report);
    return 1;
  }
  // Built only now because the sensitive attributes come from the schema loaded above.
  const StateResource entry =
      configuredEntry(cfg->resources[at->second], opt, locked->state.resources, *session);
  // The store uses the backend that locked owns. It is declared after locked and so destroyed
  // before it.
  StateStore store(locked->access.backend.get(), ToStored(locked->state));
  store.SetProtocol(session->version());
  store.SetConfig(RealPath(opt.configPath));
  p.Out(addr + ": Importing... [id=" + ShowText(entry.id) + "]");
  // The callback copies addr but refers to p, which outlives the store.
  absl::Status imported = ImportResource(&store, entry, importRead(*session, entry),
                                         [&p, addr] { p.Out(addr + ": Import complete"); });
  // Needed after a failed import too, since ImportResource records the entry first and removes it
  // again when the read fails.
  absl::Status written = store.Flush();
  if (absl::Status b = store.BackupError(); !b.ok()) p.Err("Warning: " + std::string(b.message()));
  EndSession(*session, report);
  return reportImport(addr, imported, written, p, report);
}

}  // namespace host
