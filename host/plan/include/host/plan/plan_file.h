// plan --out FILE and apply FILE: a saved plan, applied exactly as it was
// shown. The file keeps the configuration's text (so later edits of the
// configuration do not change what is applied), the options that shaped the
// plan, a digest of the state it was made from, and the plan itself (in
// plan --json's form, with a digest). apply FILE refuses the plan when the state's digest
// differs, and when planning again from the saved configuration gives a
// different plan (the objects changed since). The configuration may hold
// secrets, so the file is created readable by its owner only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/plan/config.h"
#include "host/plan/plan_print.h"
#include "host/state/state.h"

namespace host {

// The plan keeps the paths it was made with, absolute (WriteSavedPlan makes
// them so), so that it applies from any folder to the state it was planned
// against. The plugin it names is run only when it is this host's own
// (PluginOfPlan in host/cli/options.h), as the file is no more trusted
// than the code it names.
struct SavedPlan {
  std::string configPath;  // for messages and the state's configuration
  std::string configText;
  std::string statePath;  // resolved
  std::string stateDigest;
  bool refresh = true;
  std::vector<std::string> targets;
  bool destroy = false;              // plan --destroy
  std::vector<std::string> replace;  // --replace
  Json plan;                         // PlanJson of the plan shown
  std::string planDigest;            // PlanDigest of it
  std::string pluginPath;            // empty in plans saved before it was kept
  // The workspace it was planned in: it applies to that one only ("default"
  // in plans saved before workspaces).
  std::string workspace = "default";
  // The backend when it was chosen on the command line: {"pg": {"conninfo"
  // without its password, "schema"}}; null otherwise (the file, or the
  // configuration's block, which the saved text holds).
  Json backend;
  // The variables' values the plan was made with, by name (empty in plans
  // saved before they were kept); apply PLANFILE uses exactly these.
  Json variables = Json::object();
};

// plan --out PATH: refused when PATH is one of the files the run keeps
// (STATE, its journal, lock or backup, the log, the configuration), which
// the plan would overwrite. Files are compared by identity (SameFile), so
// no spelling of a path and no link, in the folders or at the end, gets
// past it.
absl::Status CheckPlanOut(const std::string& planOut, const std::string& statePath,
                          const std::string& configPath, const std::string& logPath);

// A digest of the state's content (serial, protocol and every resource).
std::string StateDigest(const State& state);
// A digest of the plan, sensitive values included: a changed secret is a
// changed plan too, though plan --json does not show it.
std::string PlanDigest(const ChangeList& changes);

// The file's text for plan, paths made absolute.
std::string SerializeSavedPlan(const SavedPlan& plan);
absl::Status WriteSavedPlan(const std::string& path, const SavedPlan& plan);
// A saved plan from the file's text; path only names it in the error.
absl::StatusOr<SavedPlan> ParseSavedPlan(std::string_view text, const std::string& path);
// Reads (at most kMaxPlanBytes, host/state/file_util.h) and parses the file.
absl::StatusOr<SavedPlan> ReadSavedPlan(const std::string& path);

// LoadConfig, except that a saved plan given as the configuration is named
// as such, with the command that applies it, in place of the
// configuration's errors.
absl::StatusOr<Config> LoadConfigNotPlan(const std::string& path, std::string* text = nullptr,
                                         const VariableInputs& inputs = {});

}  // namespace host
