#include "parlane/track/track_bit_rates.h"

#include "parlane/support/client_utilities.h"

#include <cmath>

namespace parlane {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

std::uint64_t rate(std::uint64_t bytes, std::uint64_t previousBytes, double seconds)
{
    if (bytes < previousBytes)
        return 0;
    const double bits = static_cast<double>(bytes - previousBytes) * 8.0;
    const double value = bits / seconds;
    if (!std::isfinite(value) || value >= kTwoTo64)
        return 0;
    return static_cast<std::uint64_t>(value);
}

} // namespace

std::uint64_t bps(const OutboundRtpStreamStatistics& statistics)
{
    const auto previous = statistics.previous();
    if (!previous || !statistics.bytesSent || !previous->bytesSent)
        return 0;
    const double seconds = (statistics.timestamp() - previous->timestamp()) / 1'000'000.0;
    if (seconds == 0)
        return 0;
    return rate(*statistics.bytesSent, *previous->bytesSent, std::fabs(seconds));
}

std::uint64_t bps(const InboundRtpStreamStatistics& statistics)
{
    const auto previous = statistics.previous();
    if (!previous || !statistics.bytesReceived || !previous->bytesReceived)
        return 0;
    const double seconds = (statistics.timestamp() - previous->timestamp()) / 1'000'000.0;
    if (!(seconds > 0))
        return 0;
    return rate(*statistics.bytesReceived, *previous->bytesReceived, seconds);
}

std::string formattedBps(const OutboundRtpStreamStatistics& statistics)
{
    return format(bps(statistics));
}

std::string formattedBps(const InboundRtpStreamStatistics& statistics)
{
    return format(bps(statistics));
}

} // namespace parlane
