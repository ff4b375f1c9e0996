// The plugin's entry point: the framework takes over the process.
#include <absl/synchronization/mutex.h>

#include "ambrix/provider.h"
#include "plugin/plugin.h"

int main(int argc, char** argv) {
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph. gRPC takes several locks per call,
  // so that costs more CPU than the call's own work. Process-wide, so set
  // here, before any thread starts, and nowhere else.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  plugin::ServeOptions options;
  // About 30 threads (gRPC's and the calls'). glibc would give them up to 8
  // arenas per core; with 2, the calls' threads queued for the arena locks
  // (an apply of 500: plugin CPU 659 ms against 577 ms with 8 and 569 ms
  // uncapped; peak memory 26.7, 27.1 and 28.3 MB).
  options.mallocArenaMax = 8;
  return plugin::Serve(
      argc, argv, [] { return ambrix::Provider(); }, options);
}
