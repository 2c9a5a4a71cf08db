// Whether someone uses this computer through the system's own screen sharing right now (not this
// app): the process the system runs for each live session, looked for in the process table with a
// 3-second cache because callers ask often. macOS names it "ScreensharingAgent"; no Linux desktop
// runs one, so here it answers false unless such a process exists.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class ScreenSharingPresence {
public:
    static constexpr const char* agentPrefix = "ScreensharingAge";
    struct Sources {
        std::function<std::vector<std::string>()> processNames;
        std::function<double()> uptime; ///< seconds, steady
    };
    static ScreenSharingPresence& shared();
    explicit ScreenSharingPresence(Sources sources);

    static bool sessionLive(const std::vector<std::string>& processNames);
    /// The cached answer for now; concurrent callers within one scan share it.
    bool sessionLive();

private:
    Sources sources_;
    std::mutex cacheLock_;
    std::optional<std::pair<double, bool>> cached_;
};

} // namespace kovra
