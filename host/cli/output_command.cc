/*
 * Prints the outputs held in the state, or just the one named by opt.outputName. The state is
 * opened and loaded first, and a failure there ends the command before anything is printed to out.
 * Values go to out, errors and the warning to err, so a script can capture out alone.
 */
#include "host/cli/output_command.h"

#include <string>
#include <vector>

#include "command_failure.h"
#include "host/base/suggest.h"
#include "host/base/terminal_text.h"
#include "host/plan/outputs.h"
#include "host/state/state.h"
#include "state_access.h"

namespace host {

namespace {

// Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw on them.
std::string dumped(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

int one(const RunOptions& opt, const Json& outputs, std::ostream& out, std::ostream& err) {
  auto it = outputs.find(opt.outputName);
  if (it == outputs.end()) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : outputs.items()) names.push_back(name);
    return CommandFailed(err, "the state holds no output \"" + opt.outputName + "\"" +
                                  DidYouMean(opt.outputName, names));
  }
  const Json value = it->value("value", Json());
  if (opt.json) {
    out << dumped(value) << "\n";
  } else if (opt.raw) {
    if (value.is_object() || value.is_array())
      return CommandFailed(err, "--raw prints text, numbers and bools; output \"" + opt.outputName +
                                    "\" is none of these: use --json");
    // No newline is added, so the string "a" comes out as one byte; a null value passes the check
    // above and prints as null.
    out << (value.is_string() ? value.get<std::string>() : value.dump());
  } else if (it->value("sensitive", false)) {
    // Reached only without --json and --raw, which print a sensitive value as it is.
    out << "(sensitive)\n";
  } else {
    out << ShowOutputValue(value) << "\n";
  }
  return 0;
}

}  // namespace

int RunOutputCommand(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  absl::StatusOr<StateAccess> access = OpenState(opt, "");
  if (!access.ok()) return CommandFailed(err, access.status());
  absl::StatusOr<State> st = LoadShownState(*access);
  if (!st.ok()) return CommandFailed(err, st.status());
  if (!opt.outputName.empty()) return one(opt, st->outputs, out, err);
  // Tested before the empty case, so --json prints a document even without outputs.
  if (opt.json) {
    out << dumped(ShownOutputs(st->outputs)) << "\n";
    return 0;
  }
  const std::string lines = OutputLines(st->outputs);
  if (lines.empty()) {
    err << "Warning: the state holds no outputs: the configuration declares none, or it was not "
           "applied yet\n";
    return 0;
  }
  out << lines << "\n";
  return 0;
}

}  // namespace host
