#include "platform/cpu_cores.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace kovra::platform {

int usableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void keepThreadsWithinProcessCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(getpid(), sizeof(allowed), &allowed) != 0)
        return;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const pid_t id = pid_t(std::atoi(entry->d_name));
        cpu_set_t now;
        CPU_ZERO(&now);
        if (sched_getaffinity(id, sizeof(now), &now) != 0)
            continue;
        cpu_set_t inside;
        CPU_AND(&inside, &now, &allowed);
        if (!CPU_EQUAL(&inside, &now))
            sched_setaffinity(id, sizeof(allowed), &allowed);
    }
    closedir(dir);
}

int keepThreadsAtProcessPriority()
{
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, id_t(getpid())); // the main thread's nice value
    if (own == -1 && errno != 0)
        return 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    int refused = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const id_t id = id_t(std::atoi(entry->d_name));
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, id);
        if ((nice == -1 && errno != 0) || nice <= own)
            continue;
        if (setpriority(PRIO_PROCESS, id, own) != 0)
            ++refused;
    }
    closedir(dir);
    return refused;
}

} // namespace kovra::platform
