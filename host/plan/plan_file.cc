/*
 * Saves a plan as versioned JSON, reads it back, and computes the digests that tell one state or
 * plan from another. WriteSavedPlan goes through SerializeSavedPlan, and ReadSavedPlan through
 * ParseSavedPlan, so the two JSON functions must agree on keys and defaults. CheckPlanOut belongs
 * before a write, as WriteSavedPlan itself does not look at what it replaces. LoadConfigNotPlan
 * tries the plan reader on a file that failed as a configuration, to give a more useful error.
 */
#include "host/plan/plan_file.h"

#include "host/plan/plan_json.h"

#include <cstdint>
#include <cstdio>

namespace host {

namespace {

constexpr int kPlanFileVersion = 1;

// FNV-1a, 64 bits: it tells a changed state from the one planned against,
// which is all the plan needs; no one is assumed to forge a state.
std::string fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // Unsigned, because a negative char would be sign-extended and flip the high bits of h as well.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing zero; the padding in the format keeps digests of small
  // numbers at full length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string StateDigest(const State& state) { return fnv1a(SerializeState(state)); }

std::string PlanDigest(const ChangeList& changes) {
  // Sensitive values are included, so a change in one of them alters the digest. By default dump
  // throws on invalid UTF-8; the replace handler substitutes such bytes instead.
  return fnv1a(PlanJson(changes, true).dump(-1, ' ', false, Json::error_handler_t::replace));
}

absl::Status CheckPlanOut(const std::string& planOut, const std::string& statePath,
                          const std::string& configPath, const std::string& logPath) {
  const std::pair<std::string, std::string> kept[] = {
      {statePath, "the state"},
      {JournalPath(statePath), "the state's journal"},
      {statePath + ".lock", "the state's lock"},
      {BackupPath(statePath), "the state's backup"},
      {logPath, "the log"},
  };
  for (const auto& [path, what] : kept) {
    // An empty path stands for no file and is passed over.
    if (!path.empty() && SameFile(planOut, path)) {
      return absl::InvalidArgumentError("--out " + planOut + " is " + what +
                                        ", which the plan would overwrite; save it elsewhere");
    }
  }
  if (!configPath.empty() && SameFile(planOut, configPath)) {
    return absl::InvalidArgumentError("--out " + planOut +
                                      " is the configuration, which the plan would overwrite; "
                                      "save it elsewhere");
  }
  return absl::OkStatus();
}

std::string SerializeSavedPlan(const SavedPlan& p) {
  // Absolute paths still name the same files when the plan is read from another working directory.
  Json j = {{"plan_file_version", kPlanFileVersion},
            {"config_path", AbsolutePath(p.configPath)},
            {"config", p.configText},
            {"state_path", AbsolutePath(p.statePath)},
            {"plugin_path", AbsolutePath(p.pluginPath)},
            {"state_digest", p.stateDigest},
            {"refresh", p.refresh},
            {"targets", p.targets},
            {"destroy", p.destroy},
            {"replace", p.replace},
            {"plan", p.plan},
            {"plan_digest", p.planDigest},
            {"workspace", p.workspace},
            {"variables", p.variables}};
  // Left out when null; ParseSavedPlan turns the absent key back into null.
  if (!p.backend.is_null()) j["backend"] = p.backend;
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

absl::Status WriteSavedPlan(const std::string& path, const SavedPlan& p) {
  return WriteFileAtomic(path, SerializeSavedPlan(p));
}

absl::StatusOr<SavedPlan> ReadSavedPlan(const std::string& path) {
  std::string text;
  if (absl::Status err = ReadWholeFile(path, "the plan", kMaxPlanBytes, &text); !err.ok()) {
    return err;
  }
  return ParseSavedPlan(text, path);
}

absl::StatusOr<SavedPlan> ParseSavedPlan(std::string_view text, const std::string& path) {
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  const absl::Status invalid =
      absl::InvalidArgumentError("the plan " + path + " is not a plan file of this host");
  // Comparing as JSON needs no conversion that could throw: a missing version is null and a quoted
  // "1" is a string, and neither equals the number 1.
  if (!j.is_object() || j.value("plan_file_version", Json()) != Json(kPlanFileVersion)) {
    return invalid;
  }
  SavedPlan p;
  try {
    // at() throws for a missing key and get() for a wrong type; the catch below turns both into
    // the same error.
    p.configPath = j.at("config_path").get<std::string>();
    p.configText = j.at("config").get<std::string>();
    p.statePath = j.at("state_path").get<std::string>();
    p.stateDigest = j.at("state_digest").get<std::string>();
    p.refresh = j.at("refresh").get<bool>();
    p.targets = j.at("targets").get<std::vector<std::string>>();
    // Absent from plans saved before they existed.
    p.destroy = j.value("destroy", false);
    p.replace = j.value("replace", std::vector<std::string>());
    // Kept as it stands; ChangesFromPlanJson is what checks its form.
    p.plan = j.at("plan");
    p.planDigest = j.at("plan_digest").get<std::string>();
    p.pluginPath = j.value("plugin_path", "");
    p.workspace = j.value("workspace", "default");
    p.backend = j.value("backend", Json());
    p.variables = j.value("variables", Json::object());
    // Read as plain JSON, a value of another type raises no exception, so it is tested here.
    if (!p.variables.is_object()) return invalid;
  } catch (const std::exception&) {
    return invalid;
  }
  return p;
}

absl::StatusOr<Config> LoadConfigNotPlan(const std::string& path, std::string* text,
                                         const VariableInputs& inputs) {
  absl::StatusOr<Config> cfg = LoadConfig(path, text, inputs);
  // If the file is no saved plan either, the configuration's own error is the one returned.
  if (cfg.ok() || !ReadSavedPlan(path).ok()) return cfg;
  return absl::InvalidArgumentError(path +
                                    " is a saved plan, not a configuration: apply it with "
                                    "plugin-host apply " +
                                    path +
                                    " (a plan names its own "
                                    "configuration, so no --config)");
}

}  // namespace host
