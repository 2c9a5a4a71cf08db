#include "engine/streamer/blocking_call.h"

#include <cstdio>

namespace kovra {

std::string decimalSeconds(double seconds)
{
    char buffer[64];
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%g", seconds);
    }
    return buffer;
}

TimeLimitExceeded::TimeLimitExceeded(std::string what, double seconds)
    : std::runtime_error(what + " did not return within " + decimalSeconds(seconds) + "s")
    , what_(std::move(what))
    , seconds_(seconds)
{
}

} // namespace kovra
