/*
 * Prints a warning for each open intent in the state, with the commands that find its object and
 * adopt it; the state is only read, and one without intents prints nothing.
 */
#include "open_intents.h"

namespace host {

void WarnOpenIntents(const State& st, const std::string& statePath, Printer& p) {
  // ulex-query reads a file: a database's state is pulled into one first.
  const std::string query = statePath.empty() ? "`plugin-host state pull > STATE.json`, then "
                                                "`ulex-query orphans --state STATE.json`,"
                                              : "`ulex-query orphans --state " + statePath + "`";
  // query is the same for each intent, so it is built once above; only the address changes.
  for (const auto& [addr, intent] : st.intents) {
    p.Err("Warning: " + addr +
          ": its create was sent, but its outcome was never recorded (the run ended or the "
          "answer was lost), so its object may exist on the appliance while no state holds it. " +
          query + " lists such objects and prints `plugin-host import " + addr +
          " ID` for the one that matches: import it first, or an apply creates a second one.");
  }
}

}  // namespace host
