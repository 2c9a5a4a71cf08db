// The monotonic clock in nanoseconds: the time base of captured frames, samples and their waits.
#pragma once

#include <cstdint>
#include <ctime>

namespace kovra::platform {

inline int64_t monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace kovra::platform
