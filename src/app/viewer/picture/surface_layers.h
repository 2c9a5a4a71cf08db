// Which layers a native session window stacks over its picture, from the session's published
// state: the connecting scrim, the ended and trouble cards, the input-ignored card, the badges,
// the update cards and the prompt pill. Pure; the surface widget shows what it gives.
#pragma once

#include "app/viewer/picture/link_trouble.h"

#include <optional>
#include <string>

namespace kovra::viewer {

/// The viewed computer's update announcement: the version it installs and the relaunch's wall seconds.
struct HostUpdateAnnouncement {
    std::string version;
    double at = 0;
    bool operator==(const HostUpdateAnnouncement&) const = default;
};

struct SurfaceFacts {
    std::string name;
    bool revealed = false; ///< the first picture has been shown
    std::optional<std::string> endedReason;
    std::optional<int> linkTroubleAttempt; ///< present while reconnecting
    int linkTroubleSeconds = 0;
    std::string pressStep; ///< what a Reconnect press waits for now, when one is under way
    std::optional<double> nextTryAt; ///< wall seconds of the session's next try while one waits
    std::optional<HostAwayKind> hostAway;
    std::optional<double> hostAwayAt;
    std::optional<double> hostLeftAt; ///< wall seconds when the host left the room, while it is out
    PictureLossCause pictureLossCause;
    bool inputIgnoredCard = false;
    std::optional<std::string> followParkedFor;
    bool leaseShade = false;
    bool promptHint = false;
    bool navigatorOpen = false; ///< this session is in the navigator's open set
    int connectStage = 1;
    bool hostInRoom = false;
    int waitedSeconds = 0;
    double hostLastSeen = 0; ///< wall seconds, 0 when never seen
    bool hostAbsentLogged = false;
};

/// The connect card's wait: a stage (1 to 4), or the host absent for a while.
struct HostWaitChoice {
    enum class Kind { stage, absent };
    Kind kind = Kind::stage;
    int stage = 1;
    int waitedSeconds = 0;
    std::optional<int> lastSeenAge;
    bool operator==(const HostWaitChoice&) const = default;
};

struct SurfaceLayers {
    enum class Overlay { none, connectingScrim, endedCard, trouble, inputIgnoredCard };
    enum class ScrimCard { ended, trouble, connect };
    Overlay overlay = Overlay::none;
    ScrimCard scrimCard = ScrimCard::connect; ///< when the overlay is the scrim
    LinkTroubleFacts trouble; ///< for the trouble overlay or the scrim's trouble card
    HostWaitChoice wait; ///< for the scrim's connect card
    bool navigator = false;
    bool followBadge = false;
    bool leaseBadge = false;
    bool updateCards = false;
    int updateCardsTop = 18;
    bool promptPill = false;
    std::optional<int> lastSeenAge;
};

namespace SurfaceLayout {
SurfaceLayers decide(const SurfaceFacts& facts, double now);
} // namespace SurfaceLayout

} // namespace kovra::viewer
