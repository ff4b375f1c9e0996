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
  // About 30 threads of gRPC's, and one more per call in flight. With 2
  // arenas the calls' threads queued for the arena locks (an apply of 500:
  // plugin CPU 610 ms against 537 ms with 4 and 498 ms with 8); with 8 the
  // resident memory kept growing as the arenas warmed up (+9 to +13% over
  // a load run of 10,000 against +0.2 to +6.5% with 4).
  options.mallocArenaMax = 4;
  return plugin::Serve(
      argc, argv, [] { return ambrix::Provider(); }, options);
}
