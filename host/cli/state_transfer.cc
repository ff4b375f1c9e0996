// state pull and state push: a whole state out of and into a backend.
#include <algorithm>

#include "command_failure.h"
#include "host/cli/state_commands.h"
#include "host/state/file_util.h"
#include "state_access.h"

namespace host {

namespace {

// The serial counts as content: a state at serial 3 with no resources has a history that a push
// would replace. At serial 0 with no resources and no intents, a state of any lineage may be
// pushed over it.
bool holdsAnything(const State& st) {
  return st.serial > 0 || !st.resources.empty() || !st.intents.empty();
}

// Why `pushed` may not replace `current` without --force; OK when it may.
absl::Status pushRefusal(const State& pushed, const State& current, const std::string& file,
                         const std::string& target) {
  // Lineage is compared first, since serials can be ordered only within one lineage.
  if (holdsAnything(current) && pushed.lineage != current.lineage) {
    return absl::FailedPreconditionError(
        "the state in " + file + " is of another lineage (" +
        (pushed.lineage.empty() ? "none" : pushed.lineage) + ") than " + target + " (" +
        (current.lineage.empty() ? "none" : current.lineage) +
        "): it is not a copy of this state, and pushing it would lose this one's objects. Pass "
        "--force to replace it anyway");
  }
  // An equal serial passes: 5 may replace 5, while 4 may not.
  if (pushed.serial < current.serial) {
    return absl::FailedPreconditionError(
        "the state in " + file + " has serial " + std::to_string(pushed.serial) + ", older than " +
        target + "'s " + std::to_string(current.serial) +
        ": runs since wrote to it that the file does not hold. Pass --force to replace it anyway");
  }
  return absl::OkStatus();
}

}  // namespace

// Prints the loaded state serialized anew, without taking the lock.
int RunStatePull(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  absl::StatusOr<StateAccess> a = OpenState(opt, "");
  if (!a.ok()) return CommandFailed(err, a.status());
  absl::StatusOr<State> st = a->backend->Load();
  if (!st.ok()) return CommandFailed(err, st.status());
  out << SerializeState(*st) << std::flush;
  return 0;
}

// The file is read and parsed before the backend is opened, so a bad file fails without locking
// anything.
int RunStatePush(const RunOptions& opt, std::ostream& out, std::ostream& err) {
  if (opt.addresses.size() != 1) {
    return CommandFailed(err, absl::InvalidArgumentError("state push needs the file to push"));
  }
  const std::string& file = opt.addresses[0];
  std::string text;
  if (absl::Status e = ReadWholeFile(file, "state", kMaxStateBytes, &text); !e.ok()) {
    return CommandFailed(err, e);
  }
  absl::StatusOr<State> pushed = ParseState(text);
  if (!pushed.ok()) {
    return CommandFailed(err, absl::DataLossError("state " + file + " is not valid: " +
                                                  std::string(pushed.status().message())));
  }
  absl::StatusOr<StateAccess> a = OpenState(opt, "");
  if (!a.ok()) return CommandFailed(err, a.status());
  // Locked before the current state is loaded, so the serial and lineage compared are still those
  // being replaced when the new state is written.
  if (absl::Status e = LockState(&*a, opt, nullptr, nullptr); !e.ok()) return CommandFailed(err, e);
  absl::StatusOr<State> current = a->backend->Load();
  if (!current.ok()) return CommandFailed(err, current.status());
  const std::string target = a->backend->Describe();
  // --force overrides this refusal only; a failed read, parse, lock or load still ends the
  // command.
  if (absl::Status e = pushRefusal(*pushed, *current, file, target); !e.ok() && !opt.force) {
    return CommandFailed(err, e);
  }
  // Numbered past both, so that no change the target recorded is replayed
  // over it, and a later plan sees it as changed.
  pushed->serial = std::max(pushed->serial, current->serial) + 1;
  // The serial goes one past the higher of the two, so 4 pushed over 7 becomes 8; seq takes the
  // higher value as it is.
  pushed->seq = std::max(pushed->seq, current->seq);
  // A lineage in the file is kept, even when forced over another; only a file without one takes
  // the target's, or a new one.
  if (pushed->lineage.empty()) {
    pushed->lineage = current->lineage.empty() ? NewLineage() : current->lineage;
  }
  if (absl::Status b = a->backend->Backup(); !b.ok()) err << "Warning: " << b.message() << "\n";
  bool replaced = false;
  // Success is judged by replaced, not by the status: Fold can put the new state in place and
  // still return an error, which is then only a warning.
  absl::Status e = a->backend->Fold(SerializeState(*pushed), &replaced);
  if (!replaced)
    return CommandFailed(
        err, absl::Status(e.code(), "cannot write the state: " + std::string(e.message())));
  if (!e.ok()) err << "Warning: " << e.message() << "\n";  // older changes stay, numbered as older
  out << "Pushed " << file << " to " << target << " (workspace " << a->workspace << "): serial "
      << pushed->serial << ", " << pushed->resources.size()
      << (pushed->resources.size() == 1 ? " resource" : " resources") << ".\n";
  return 0;
}

}  // namespace host
