// The plugin's entry point: the framework takes over the process.
#include <malloc.h>
#include <sys/prctl.h>

#include "ambrix/provider.h"
#include "common/lock_order.h"
#include "plugin/plugin.h"

int main(int argc, char** argv) {
  // The process holds the appliance's password and its Basic header: no
  // core dump may keep them, and no process of the same user may attach.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread starts: off, or abort on a lock inversion in the
  // checked builds.
  common::SetLockOrderChecks();
  // Four malloc arenas for all threads: each thread of gRPC's and of the
  // calls would warm one of its own, for more resident memory and no less CPU.
  mallopt(M_ARENA_MAX, 4);
  return plugin::Serve(argc, argv, [] { return ambrix::Provider(); });
}
