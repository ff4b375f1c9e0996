/*
 * Turns a command's options into an open StateAccess. OpenState settles the workspace, then the
 * backend settings, and from both fills in the rest; LoadShownState and LockState work on the
 * access it returns. UsePlanWorkspace changes the options instead, so it has an effect only on an
 * OpenState that comes after it. An empty file member marks the PostgreSQL backend throughout.
 */
#include "state_access.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "host/state/file_backend.h"
#include "host/state/file_util.h"
#include "host/state/lock_wait.h"
#include "host/state/pg_backend.h"
#include "host/state/state.h"

namespace host {

namespace {

// The configuration's "backend" block: {"pg": {"conninfo": ..., "schema": ...}}.
absl::StatusOr<std::optional<PgSettings>> blockOf(const std::string& text,
                                                  const std::string& where) {
  if (text.empty()) return std::nullopt;
  // Only that block is kept: the rest of the document is never built.
  auto onlyBackend = [](int depth, Json::parse_event_t event, const Json& parsed) {
    // Returning false for a key drops it with its value. Depth 1 is the top level, so {"a": 1,
    // "backend": {"pg": {}}} parses to the backend entry alone, while the keys inside it pass.
    return depth != 1 || event != Json::parse_event_t::key || parsed == "backend";
  };
  // The final false turns exceptions off: a syntax error gives a discarded value, which the
  // is_object test then catches.
  Json root = Json::parse(text.begin(), text.end(), onlyBackend, false);
  if (!root.is_object()) return std::nullopt;  // the configuration's own checks say why
  auto it = root.find("backend");
  if (it == root.end()) return std::nullopt;
  auto invalid = [&](const std::string& why) {
    return absl::InvalidArgumentError(where + ": backend: " + why +
                                      " (the form is {\"pg\": {\"conninfo\": \"host=... "
                                      "dbname=...\", \"schema\": \"veldmark\"}})");
  };
  // contains has to come before the lookup of "pg", as operator[] on a non-const object inserts a
  // null for a missing key.
  if (!it->is_object() || it->size() != 1 || !it->contains("pg") || !(*it)["pg"].is_object()) {
    return invalid("only \"pg\" is known");
  }
  PgSettings settings;
  for (const auto& [key, v] : (*it)["pg"].items()) {
    if (!v.is_string()) return invalid("\"" + key + "\" must be a text");
    if (key == "conninfo") {
      settings.conninfo = v.get<std::string>();
    } else if (key == "schema") {
      settings.schema = v.get<std::string>();
    } else {
      return invalid("unknown setting \"" + key + "\"");
    }
  }
  // Tests the block's own connection string, before any --backend-config value is laid over it; a
  // password here is refused even if the option would replace the string.
  if (!ConninfoPassword(settings.conninfo).empty()) {
    return absl::InvalidArgumentError(
        where +
        ": backend: the connection string holds a password, which would be shared with the "
        "configuration and saved in plan files: give it in PGPASSWORD, a password file "
        "(~/.pgpass or PGPASSFILE) or a service file (PGSERVICEFILE) instead");
  }
  return settings;
}

// --backend-config KEY=VALUE over the block.
absl::StatusOr<std::optional<PgSettings>> chosenSettings(const RunOptions& opt,
                                                         const std::string& configText) {
  std::string text = configText;
  if (text.empty() && !opt.configPath.empty()) {
    // Unreadable: the run's own read of the configuration says why.
    ReadWholeFile(opt.configPath, "configuration", kMaxConfigBytes, &text).IgnoreError();
  }
  absl::StatusOr<std::optional<PgSettings>> settings =
      blockOf(text, opt.configPath.empty() ? "the configuration" : opt.configPath);
  // Without --backend-config the block's answer stands, nullopt included. With it, a missing block
  // starts from default settings, so the option alone is enough to choose PostgreSQL.
  if (!settings.ok() || opt.backendConfig.empty()) return settings;
  PgSettings out = settings->value_or(PgSettings{});
  for (const std::string& kv : opt.backendConfig) {
    // Split at the first '=', since a connection string holds more of them: conninfo=host=db gives
    // the key conninfo and the value host=db. With no '=', key is the whole argument and the error
    // quotes it.
    const size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    if (eq == std::string::npos || (key != "conninfo" && key != "schema")) {
      return absl::InvalidArgumentError(
          "--backend-config takes conninfo=CONNECTION-STRING or "
          "schema=NAME, not \"" +
          key + "\"");
    }
    (key == "conninfo" ? out.conninfo : out.schema) = kv.substr(eq + 1);
  }
  return out;
}

}  // namespace

absl::StatusOr<State> LoadShownState(const StateAccess& access) {
  if (!access.file.empty() && !StateExists(access.file)) {
    return absl::NotFoundError("no state found: there is no state file " + access.file +
                               " (nor its journal). Run the command in the folder of the "
                               "configuration, or name it with --config FILE or the state with "
                               "--state FILE");
  }
  return access.backend->Load();
}

absl::StatusOr<StateAccess> OpenState(const RunOptions& opt, const std::string& configText,
                                      FileEnv* env, bool mayBeNew) {
  StateAccess a;
  a.selectionDir = DirOf(opt.statePath);
  if (!opt.workspace.empty()) {
    // Checked before the name goes into a state path or to the backend.
    if (absl::Status e = CheckWorkspaceName(opt.workspace); !e.ok()) return e;
    a.workspace = opt.workspace;
  } else {
    absl::StatusOr<std::string> selected = SelectedWorkspace(a.selectionDir);
    if (!selected.ok()) return selected.status();
    a.workspace = *std::move(selected);
  }
  absl::StatusOr<std::optional<PgSettings>> settings = chosenSettings(opt, configText);
  if (!settings.ok()) return settings.status();
  // This tests the optional inside the StatusOr: whether PostgreSQL was chosen, not whether the
  // call succeeded.
  if (*settings) {
    a.recorded = {
        {"pg",
         {{"conninfo", RedactConninfo((*settings)->conninfo)}, {"schema", (*settings)->schema}}}};
    a.workspaces = PgWorkspaces(**settings);
  } else {
    a.workspaces = FileWorkspaces(opt.statePath);
    a.file = WorkspaceStatePath(opt.statePath, a.workspace);
  }
  // The default workspace is accepted without being listed, so a first run can start from nothing.
  if (a.workspace != kDefaultWorkspace && !mayBeNew) {
    absl::StatusOr<std::vector<std::string>> all = a.workspaces->List();
    if (!all.ok()) return all.status();
    if (!std::count(all->begin(), all->end(), a.workspace)) {
      return absl::NotFoundError("the workspace " + a.workspace +
                                 " does not exist: make it with plugin-host workspace new " +
                                 a.workspace +
                                 ", or choose one that plugin-host workspace list "
                                 "shows");
    }
  }
  // env matters to the file backend only; with a null env, or with PostgreSQL, the workspaces
  // object opens the backend.
  if (env && !a.file.empty()) {
    a.backend = std::make_unique<FileBackend>(a.file, env);
  } else {
    absl::StatusOr<std::unique_ptr<StateBackend>> b = a.workspaces->Open(a.workspace);
    if (!b.ok()) return b.status();
    a.backend = *std::move(b);
  }
  return a;
}

// On success the lock lives in access and is held as long as access is. Moving the access
// afterwards is fine, because the backend stays at its heap address. On failure access keeps what
// it had.
absl::Status LockState(StateAccess* access, const RunOptions& opt, const StopRequest* stop,
                       const std::function<void()>& waiting) {
  absl::StatusOr<std::unique_ptr<HeldLock>> lock =
      AcquireWaiting(*access->backend, std::chrono::milliseconds(opt.lockTimeoutMs), stop, waiting);
  if (!lock.ok()) return lock.status();
  access->lock = *std::move(lock);
  return absl::OkStatus();
}

absl::Status UsePlanWorkspace(const std::string& planned, const std::string& planFile,
                              RunOptions* opt) {
  std::string current = opt->workspace;
  if (current.empty()) {
    absl::StatusOr<std::string> selected = SelectedWorkspace(DirOf(opt->statePath));
    if (!selected.ok()) return selected.status();
    current = *std::move(selected);
  }
  if (current != planned) {
    return absl::FailedPreconditionError(
        "the plan " + planFile + " was made in the workspace " + planned + ", not " + current +
        ": a saved plan applies only to its workspace (plugin-host workspace select " + planned +
        ", or plan again in this one)");
  }
  // Set even when the name came from the folder's selection, so that a later OpenState uses this
  // workspace and does not read the selection again.
  opt->workspace = planned;
  return absl::OkStatus();
}

}  // namespace host
