#include "app/viewer/support/host_destinations.h"

#include "parlane/core/room.h"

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

} // namespace kovra::viewer
