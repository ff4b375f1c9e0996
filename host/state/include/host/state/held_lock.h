// A held lock on one state, whatever keeps it.
#pragma once

namespace host {

// Released when destroyed, and by its keeper's own means when the process
// dies, however it dies (the kernel drops a flock, the database a session's
// advisory lock).
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

}  // namespace host
