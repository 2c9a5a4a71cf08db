#include "app/viewer/support/viewer_clock.h"

#include <ctime>

namespace kovra::viewer {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override
    {
        return std::chrono::system_clock::now();
    }
    double uptime() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
};

} // namespace

const Clock& Clock::system()
{
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(double uptime, std::chrono::system_clock::time_point wall)
    : uptime_(uptime)
    , wall_(wall)
{
}

void ManualClock::advance(double seconds)
{
    uptime_ += seconds;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace kovra::viewer
