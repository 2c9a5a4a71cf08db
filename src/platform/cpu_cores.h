#pragma once
// The processor cores this process may run on, for sizing worker threads.

namespace kovra::platform {

// Cores in the process's CPU affinity mask (what taskset or a cgroup cpuset allow), at least 1;
// the machine's count only when the mask cannot be read.
int usableCpuCount();

// Moves every thread of this process whose affinity reaches outside the process's own (its main
// thread's) back inside it. Libraries built with libnuma (libx265) pin their pool threads to all
// cores of a NUMA node, which would escape taskset or a cpuset.
void keepThreadsWithinProcessCores();

// Brings every thread of this process that runs at a lower priority (a higher nice value) than
// its main thread back to the main thread's. libx265's pool threads lower themselves to nice 10
// as they start, so on a busy machine every other program's work came before the picture's.
// Returns the number of threads that could not be lifted (raising a priority may need
// CAP_SYS_NICE or an RLIMIT_NICE allowance).
int keepThreadsAtProcessPriority();

} // namespace kovra::platform
