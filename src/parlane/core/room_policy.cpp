#include "parlane/core/room_policy.h"

#include <algorithm>
#include <cmath>

namespace parlane {

double reconnectDelay(int index, int attempts, double baseDelay, double maxDelay, double jitterFraction)
{
    if (index >= attempts - 1)
        return maxDelay;
    const double divisor = attempts >= 3 ? attempts - 1 : 1;
    const double t = index / divisor - 1.0;
    const double delay = (maxDelay - baseDelay) * std::sqrt(std::max(0.0, 1.0 - t * t)) + baseDelay;
    return delay + jitterFraction * delay;
}

} // namespace parlane
