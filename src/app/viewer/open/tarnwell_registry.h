// The live native viewer sessions by session key (the viewed computer's name as the session shows
// it), held weakly: torn-off windows and the tear-off opener find their session here, the opening
// rules ask whether a device's session is live, and the quit gives back control and leaves every
// room. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlane {
class Room;
}

namespace kovra::viewer {

class NativeSession;

class TarnwellRegistry {
public:
    /// Puts a session under a key (replacing any earlier one), then drops the dead.
    static void registerSession(const std::shared_ptr<NativeSession>& session, const std::string& key);
    /// The live session under a key, or none.
    static std::shared_ptr<NativeSession> session(const std::string& key);
    /// Every live session (the order means nothing).
    static std::vector<std::shared_ptr<NativeSession>> live();

    /// Sends a floor release on topic "control" to each room and leaves it, all at once, on the
    /// main loop; `done` runs once when every room is left or after `timeoutSeconds`, whichever
    /// comes first, and one line tells which. With no room `done` runs at once and nothing is
    /// logged. The caller's wait must keep the main loop turning (the quit's nested loop does).
    static void leaveRooms(std::vector<std::shared_ptr<parlane::Room>> rooms, double timeoutSeconds,
        std::function<void()> done, std::function<void(const std::string&)> log);
    /// leaveRooms over the rooms of every live session.
    static void leaveAllForQuit(double timeoutSeconds, std::function<void()> done);
};

} // namespace kovra::viewer
