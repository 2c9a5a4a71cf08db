#include "engine/access/screen_sharing_presence.h"

#include "platform/process_table.h"

#include <chrono>

namespace kovra {

ScreenSharingPresence& ScreenSharingPresence::shared()
{
    static ScreenSharingPresence* presence
        = new ScreenSharingPresence({ [] { return platform::ProcessTable::names(); },
            [] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            } });
    return *presence;
}

ScreenSharingPresence::ScreenSharingPresence(Sources sources)
    : sources_(std::move(sources))
{
}

bool ScreenSharingPresence::sessionLive(const std::vector<std::string>& processNames)
{
    // The kernel keeps 15 bytes of a name: the 16-character prefix itself can never appear.
    static const std::string prefix = platform::ProcessTable::commName(agentPrefix);
    for (const auto& name : processNames) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

bool ScreenSharingPresence::sessionLive()
{
    std::lock_guard guard(cacheLock_);
    const double now = sources_.uptime();
    if (cached_ && now - cached_->first < 3)
        return cached_->second;
    const bool live = sessionLive(sources_.processNames());
    cached_ = { now, live };
    return live;
}

} // namespace kovra
