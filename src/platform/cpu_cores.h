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

} // namespace kovra::platform
