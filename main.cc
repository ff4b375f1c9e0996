// The plugin's entry point: the framework takes over the process.
#include <absl/synchronization/mutex.h>

#include "ambrix/provider.h"
#include "plugin/plugin.h"

int main() {
  // Debian's absl is built with its deadlock detection on: every Mutex lock
  // then updates one global lock graph. gRPC takes several locks per call,
  // so that costs more CPU than the call's own work. Process-wide, so set
  // here, before any thread starts, and nowhere else.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return plugin::Serve(ambrix::Provider);
}
