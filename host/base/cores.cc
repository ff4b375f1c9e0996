/*
 * Counts the CPUs in the affinity mask, else the hardware's, which may be reported as 0.
 */
#include "host/base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace host {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores);
}

}  // namespace host
