// A process's memory by owner, from /proc/PID/smaps: each mapped file by its name, the main heap,
// glibc's thread arenas, thread stacks, MIT-SHM segments and the other anonymous memory; beside
// them its peak resident over its life (VmHWM, /proc/PID/status). The one reader of a process's
// memory figures for the demos and the benchmarks.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kovra::glass {

struct MemoryOwner {
    std::string name; // the file's name, or "[heap]", "[arenas]", "[stacks]", "[shm]", "[anon]" …
    double rssKb = 0;
    double pssKb = 0;
    double hugeKb = 0; // of rssKb, in transparent huge pages
    int mappings = 0;
};

struct ProcessMemory {
    double rssKb = 0;
    double pssKb = 0;
    double ussKb = 0; // private to the process (Private_Clean and Private_Dirty): what its end frees
    double peakKb = 0; // the highest resident over the process's life so far (VmHWM)
    std::vector<MemoryOwner> owners; // largest resident first
};

/// The owners in an smaps text (pure: the parsing behind processMemory).
ProcessMemory memoryOfSmaps(const std::string& smaps);
/// The owners of `pid`'s memory now, with its peak; empty once it is gone.
ProcessMemory processMemory(pid_t pid);
/// The figures as the demos and the benchmarks print them under "peak / PSS / USS":
/// "215.3 / 180.1 / 170.2 MB".
std::string peakPssUssText(const ProcessMemory& memory);

} // namespace kovra::glass
