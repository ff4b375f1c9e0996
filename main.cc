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
  // glibc's malloc arenas are left uncapped: with two, the calls' threads
  // queued for the arena locks (an apply of 500 took 683 ms of the plugin's
  // CPU against 521 ms uncapped; peak memory 26.9 against 28.4 MB).
  return plugin::Serve(argc, argv, [] { return ambrix::Provider(); });
}
