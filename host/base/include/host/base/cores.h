// How many cores this process may run on.
#pragma once

namespace host {

// The CPUs in the process's affinity mask (what `taskset`, a container's
// cpuset or a scheduler gives it), which may be fewer than the machine has;
// the machine's count when the mask cannot be read. At least 1.
int UsableCores();

}  // namespace host
