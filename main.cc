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
  // About 30 threads (gRPC's and the callbacks') and a heap in use of a few
  // MB: two arenas hold it with less memory left idle and little contention.
  options.mallocArenaMax = 2;
  return plugin::Serve(
      argc, argv, [] { return ambrix::Provider(); }, options);
}
