// A process's memory by owner, from /proc/PID/smaps: each mapped file by its name, the main heap,
// glibc's thread arenas, thread stacks, MIT-SHM segments and the other anonymous memory.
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
    std::vector<MemoryOwner> owners; // largest resident first
};

/// The owners in an smaps text (pure: the parsing behind processMemory).
ProcessMemory memoryOfSmaps(const std::string& smaps);
/// The owners of `pid`'s memory now; empty once it is gone.
ProcessMemory processMemory(pid_t pid);

} // namespace kovra::glass
