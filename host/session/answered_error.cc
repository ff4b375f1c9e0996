/*
 * Turns an error the plugin answered with into a run's error, and quotes words so that the import
 * command in its hint survives a shell.
 */
#include "host/session/answered_error.h"

namespace host {

std::string ShellWord(const std::string& word) {
  const std::string plain = "-_./:=@%+,";
  bool quote = word.empty();
  for (char c : word) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && plain.find(c) == std::string::npos) quote = true;
  }
  if (!quote) return word;
  std::string out = "'";
  // No escape works inside single quotes, so a quote closes them, adds an escaped one and reopens
  // them.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunError AnsweredError(const std::string& where, const std::string& operation,
                       const std::string& message, const veldmark::plugin::ErrorDetail& detail) {
  RunError e{where, operation, message, detail.hint(), detail.remote_message()};
  if (!detail.import_id().empty()) {
    // Overwrites the plugin's own hint.
    e.hint =
        "It exists on the appliance already; to manage that one with this configuration, "
        "adopt it into the state: plugin-host import " +
        where + " " + ShellWord(detail.import_id());
  }
  return e;
}

}  // namespace host
