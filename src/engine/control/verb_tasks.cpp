#include "engine/control/verb_tasks.h"

#include "engine/streamer/bandwidth_floor.h"

#include <algorithm>

namespace kovra {

std::vector<std::string> VerbTasks::iconNames(
    const std::optional<std::vector<std::string>>& names, const std::optional<std::string>& app)
{
    if (names)
        return *names;
    if (app)
        return { *app };
    return {};
}

VerbTasks::CaptureAppArgs VerbTasks::captureAppArgs(const std::optional<std::string>& bundle,
    std::optional<int64_t> takeover, const std::optional<std::string>& shape, std::optional<double> aspect)
{
    return { bundle, takeover == 1, shape == std::optional<std::string>("phone") ? aspect : std::nullopt };
}

bool VerbTasks::wantsCaretRefresh(const QByteArray& packet)
{
    return packet.size() <= 255 && packet.contains("\"click\"");
}

VerbTasks::BandwidthSeed VerbTasks::budgetSeed(
    int64_t openingBps, std::optional<int64_t> hardMinBps, int64_t ceilingBps)
{
    BwePolicy policy;
    policy.hardMinBps = hardMinBps;
    policy.ceilingBps = ceilingBps;
    const auto r = BandwidthFloor::request(policy, openingBps);
    return { r.minBps, r.currentBps, r.maxBps };
}

} // namespace kovra
