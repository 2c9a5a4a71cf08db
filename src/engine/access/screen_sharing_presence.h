// Whether someone uses this computer through a screen-sharing server other than this app right
// now: one of this desktop's own servers (GNOME's remote desktop, krfb, vino, x11vnc, wayvnc)
// with a client connected to the port it listens on, read from the kernel's TCP tables, or the
// process the other system runs for each live session of its own screen sharing. Answers are
// cached for 3 seconds because callers ask often. Names are compared as the kernel keeps them:
// at most 15 bytes ("gnome-remote-desktop-daemon" is seen as "gnome-remote-de").
#pragma once

#include "platform/process_table.h"

#include <cstdint>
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
        /// The TCP sockets with their processes; none: the servers are not looked for.
        std::function<std::optional<std::vector<platform::TcpSocketRow>>()> tcpSockets;
        /// The short command name of a process; none when it is gone.
        std::function<std::optional<std::string>(std::int32_t pid)> processName;
    };
    static ScreenSharingPresence& shared();
    explicit ScreenSharingPresence(Sources sources);

    /// This desktop's screen-sharing servers, by the names the kernel keeps for them.
    static const std::vector<std::string>& serverNames();
    /// Whether a name begins with the agent's prefix as the kernel cuts it ("ScreensharingAg").
    static bool sessionLive(const std::vector<std::string>& processNames);
    /// Whether one of the servers has a client: an established connection to a port that a
    /// process of that name listens on (a listener whose process is unreadable does not count).
    static bool serverConnected(const std::vector<platform::TcpSocketRow>& sockets,
        const std::function<std::optional<std::string>(std::int32_t pid)>& processName);
    /// The cached answer for now; concurrent callers within one scan share it.
    bool sessionLive();

private:
    Sources sources_;
    std::mutex cacheLock_;
    std::optional<std::pair<double, bool>> cached_;
};

} // namespace kovra
