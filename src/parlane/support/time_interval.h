// The client's standard waiting times (seconds) and the reconnect back-off curve.
#pragma once

#include <cstdint>
#include <random>

namespace parlane {

struct TimeInterval {
    static constexpr double defaultReconnectDelay = 0.3;
    static constexpr double defaultReconnectMaxDelay = 7.0;
    static constexpr double defaultReconnectDelayJitter = 1.0;
    static constexpr double defaultSocketConnect = 10.0;
    static constexpr double defaultHTTPConnect = 5.0;
    static constexpr double defaultJoinResponse = 7.0;
    static constexpr double defaultTransportState = 10.0;
    static constexpr double defaultPublisherDataChannelOpen = 15.0;
    static constexpr double resolveSid = 12.0;
    static constexpr double defaultPublish = 10.0;
    static constexpr double defaultCaptureStart = 10.0;
    static constexpr double defaultParticipantActiveTimeout = 10.0;

    // Pause before attempt `attempt` (0 = first) of `totalAttempts`: the base at first, rising along a
    // quarter circle to the maximum, which the last attempt (and any beyond) gets exactly. With jitter,
    // up to 10 % is added at random (never to the last attempt's pause).
    static double computeReconnectDelay(int attempt, double baseDelay = defaultReconnectDelay,
        double maxDelay = defaultReconnectMaxDelay, int totalAttempts = 10, bool addJitter = true);

    // The same with the jitter drawn from `generator` (one seeded by its caller repeats its pauses).
    static double computeReconnectDelay(
        int attempt, double baseDelay, double maxDelay, int totalAttempts, std::mt19937_64& generator);

    // Seeds the generator the first overload draws from on the calling thread (a test's seed).
    static void seedJitter(std::uint64_t seed);

    // The same curve with the jitter fraction given (drawn from [0, 0.1) by computeReconnectDelay).
    static double reconnectDelay(
        int attempt, double baseDelay, double maxDelay, int totalAttempts, double jitterFraction);

private:
    static std::mt19937_64& threadGenerator();
};

} // namespace parlane
