#pragma once
// How many heap arenas glibc's allocator keeps for this process's threads, and the pages the
// kernel backs its memory with.

#include <optional>

namespace kovra::platform {

// The arena count to hold the allocator to: `wanted`, or nothing when the environment names its
// own (a glibc.malloc.arena_max tunable or MALLOC_ARENA_MAX); either text may be null.
std::optional<int> heapArenaLimit(const char* tunables, const char* arenaMax, int wanted);

// Holds the allocator to `wanted` arenas unless the environment names its own count. Call first
// thing in main, before any thread starts; true when the limit was set.
bool limitHeapArenas(int wanted);

// Leaves this process's memory in ordinary pages: libraries that ask for transparent huge pages on
// their large buffers (libx264) then hold only the pages they touch, not 2 MB for each start of
// a buffer. Programs this one starts get huge pages back (ChildProcess). True when taken.
bool declineHugePages();

} // namespace kovra::platform
