#include "platform/heap_arenas.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/prctl.h>

namespace kovra::platform {

std::optional<int> heapArenaLimit(const char* tunables, const char* arenaMax, int wanted)
{
    if (wanted < 1)
        return std::nullopt;
    if (arenaMax && *arenaMax)
        return std::nullopt;
    if (tunables && std::strstr(tunables, "glibc.malloc.arena_max="))
        return std::nullopt;
    return wanted;
}

bool limitHeapArenas(int wanted)
{
    const auto limit = heapArenaLimit(std::getenv("GLIBC_TUNABLES"), std::getenv("MALLOC_ARENA_MAX"), wanted);
    return limit && mallopt(M_ARENA_MAX, *limit) == 1;
}

bool declineHugePages()
{
    return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
}

} // namespace kovra::platform
