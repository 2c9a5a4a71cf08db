// Whether someone uses this computer through the system's own screen sharing right now (not this
// app): the process the system runs for each live session, looked for in the process table with a
// 3-second cache because callers ask often. macOS names it "ScreensharingAgent"; no Linux desktop
// runs one, so here it answers false unless such a process exists. Names are compared as the
// kernel keeps them: at most 15 bytes, so the agent is seen as "ScreensharingAg".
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

    /// Whether a name begins with the agent's prefix as the kernel cuts it ("ScreensharingAg").
    static bool sessionLive(const std::vector<std::string>& processNames);
    /// The cached answer for now; concurrent callers within one scan share it.
    bool sessionLive();

private:
    Sources sources_;
    std::mutex cacheLock_;
    std::optional<std::pair<double, bool>> cached_;
};

} // namespace kovra
