#include "app/viewer/support/host_destinations.h"

#include "parlane/core/room.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace kovra::viewer {

bool isHostIdentity(std::string_view identity)
{
    return identity.starts_with("mac-host");
}

std::vector<parlane::ParticipantIdentity> hostDestinations(const parlane::Room& room)
{
    std::vector<parlane::ParticipantIdentity> hosts;
    for (const auto& [identity, participant] : room.remoteParticipants())
        if (isHostIdentity(identity.stringValue()))
            hosts.push_back(identity);
    std::sort(hosts.begin(), hosts.end(),
        [](const auto& a, const auto& b) { return a.stringValue() < b.stringValue(); });
    return hosts;
}

QCoro::Task<std::vector<parlane::ParticipantIdentity>> hostDestinationsSoon(
    std::shared_ptr<parlane::Room> room, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto hosts = hostDestinations(*room);
        const auto state = room->connectionState();
        const bool live
            = state == parlane::ConnectionState::connected || state == parlane::ConnectionState::reconnecting;
        if (!hosts.empty() || !live || std::chrono::steady_clock::now() >= until)
            co_return hosts;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
}

} // namespace kovra::viewer
