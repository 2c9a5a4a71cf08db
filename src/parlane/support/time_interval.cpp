#include "parlane/support/time_interval.h"

#include <cmath>
#include <random>

namespace parlane {

double TimeInterval::reconnectDelay(
    int attempt, double baseDelay, double maxDelay, int totalAttempts, double jitterFraction)
{
    if (attempt >= totalAttempts - 1) {
        return maxDelay;
    }
    const double divisor = totalAttempts >= 3 ? static_cast<double>(totalAttempts - 1) : 1.0;
    const double t = static_cast<double>(attempt) / divisor - 1.0;
    const double delay = (maxDelay - baseDelay) * std::sqrt(std::max(0.0, 1.0 - t * t)) + baseDelay;
    return delay + delay * jitterFraction;
}

double TimeInterval::computeReconnectDelay(
    int attempt, double baseDelay, double maxDelay, int totalAttempts, bool addJitter)
{
    if (!addJitter) {
        return reconnectDelay(attempt, baseDelay, maxDelay, totalAttempts, 0.0);
    }
    return computeReconnectDelay(attempt, baseDelay, maxDelay, totalAttempts, threadGenerator());
}

std::mt19937_64& TimeInterval::threadGenerator()
{
    thread_local std::mt19937_64 generator { std::random_device {}() };
    return generator;
}

void TimeInterval::seedJitter(std::uint64_t seed)
{
    threadGenerator().seed(seed);
}

double TimeInterval::computeReconnectDelay(
    int attempt, double baseDelay, double maxDelay, int totalAttempts, std::mt19937_64& generator)
{
    double jitter = 0.0;
    if (attempt < totalAttempts - 1) {
        jitter = std::uniform_real_distribution<double>(0.0, 0.1)(generator);
    }
    return reconnectDelay(attempt, baseDelay, maxDelay, totalAttempts, jitter);
}

} // namespace parlane
