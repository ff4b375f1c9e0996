// Where one state lives: the seam under the state store. A backend loads the
// state, locks it against other runs, records changes durably, folds them
// into a whole new state and keeps a backup. The local file (file_backend.h)
// and PostgreSQL (pg_backend.h) implement it; the store, the applier and the
// commands see only this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/state/held_lock.h"
#include "host/state/state.h"

namespace host {

// How much the state and its not yet folded changes hold, in bytes: the
// store folds when the changes outgrow the state.
struct BackendSizes {
  uint64_t state = 0;
  uint64_t changes = 0;
};

class StateBackend {
 public:
  virtual ~StateBackend() = default;

  // The state as messages name it: "the state PATH", "the PostgreSQL state
  // (schema S, workspace W)". Never holds a password.
  virtual std::string Describe() const = 0;

  // The whole state: the last fold with every change recorded after it
  // applied (state.h's rules for numbers). A state never written is empty.
  // Errors name the backend.
  virtual absl::StatusOr<State> Load() = 0;

  // Takes the state's lock without waiting. FailedPrecondition when another
  // run holds it, the message naming the holder ("state is locked by another
  // run (pid N...)"); any other code for a failure to ask.
  virtual absl::StatusOr<std::unique_ptr<HeldLock>> TryLock() = 0;

  // The calls below are made by the store's writer thread, one at a time,
  // while the lock is held.

  // What the state and its changes hold now.
  virtual BackendSizes Sizes() = 0;
  // Whether the recorded changes may end in a torn one (a crash cut a
  // write): then nothing is appended before a fold.
  virtual bool ChangesMayBeTorn() = 0;
  // Records journal lines (each ending in a line end) durably: once it
  // returns OK they survive a crash of the host, the machine or the
  // database. On failure some of them may be recorded.
  virtual absl::Status Append(std::string_view lines) = 0;
  // Replaces the state with `text` (state.h's form) in one step, then
  // drops the changes it holds. `replaced` tells whether the state was
  // replaced: then `text` is durable even when the error that follows says
  // the old changes could not be dropped (they are numbered as older, and
  // loading skips them).
  virtual absl::Status Fold(const std::string& text, bool* replaced) = 0;
  // Keeps the state as it is now (changes included) as its backup, the
  // state before this run. On failure, the older backup is dropped (it
  // would pass for this run's), and the message says what was not kept,
  // ready for a warning.
  virtual absl::Status Backup() = 0;
};

}  // namespace host
