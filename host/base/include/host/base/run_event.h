// One event of a run (an operation started, still under way, complete; an
// error, a warning; the plan; the summary), as apply --json and destroy
// --json print it: one JSON object a line, {"type": TYPE, ...fields}. The
// text form prints `text` instead.
#pragma once

#include <string>

#include "host/base/json.h"

namespace host {

// The kinds of event. "outputs" is kept for the configuration's outputs,
// printed after the summary once a configuration has them.
inline constexpr const char* kEventStart = "start";
inline constexpr const char* kEventProgress = "progress";
inline constexpr const char* kEventComplete = "complete";
inline constexpr const char* kEventError = "error";
inline constexpr const char* kEventWarning = "warning";
inline constexpr const char* kEventPlan = "plan";
inline constexpr const char* kEventSummary = "summary";
inline constexpr const char* kEventOutputs = "outputs";

struct RunEvent {
  std::string type;              // one of the kEvent* words
  Json fields = Json::object();  // the members besides "type"
  std::string text;              // the text form's line(s)

  // {"type": type, ...fields} on one line, "type" first; text that is not
  // UTF-8 is replaced, never thrown on.
  std::string Line() const {
    nlohmann::ordered_json j = {{"type", type}};
    for (const auto& [name, value] : fields.items()) j[name] = value;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

}  // namespace host
