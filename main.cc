// The plugin's entry point: the framework takes over the process.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/prctl.h>

#include "ambrix/provider.h"
#include "plugin/plugin.h"

int main(int argc, char** argv) {
  // The process holds the appliance's password and its Basic header: no
  // core dump may keep them, and no process of the same user may attach.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph. gRPC takes several locks per call,
  // so that costs more CPU than the call's own work. Process-wide, so set
  // here, before any thread starts, and nowhere else.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Four malloc arenas for all threads: each thread of gRPC's and of the
  // calls would warm one of its own, for more resident memory and no less CPU.
  mallopt(M_ARENA_MAX, 4);
  return plugin::Serve(argc, argv, [] { return ambrix::Provider(); });
}
