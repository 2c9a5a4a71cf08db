// What the native picture shows while its link is in trouble: nothing, a small pill over the top of
// the picture, or a full card (lost or about to be lost), and the card for a session that ended.
// The decision and the words are pure; the widget paints them.
#pragma once

#include <optional>
#include <string>

namespace kovra::viewer {

enum class HostAwayKind { restart, shutdown, logout, sleep, power };

/// Why the picture is lost: the host announced it goes away, the link dropped, it went silent, it
/// left the room while this seat's link stayed up (Kovra quit or stopped sharing on it), this
/// computer's own link is down, the host that left is back and its picture is on its way, the
/// person asked again after the session ended, the host that stopped answering answers again and
/// its picture is on its way, or this computer's own link is back and the host, asked at once, has
/// yet to have its chance to answer.
struct PictureLossCause {
    enum class Kind {
        away,
        linkLost,
        hostSilent,
        hostLeft,
        ownLinkDown,
        hostBack,
        reopened,
        hostAnswersAgain,
        ownLinkBack
    };
    Kind kind = Kind::linkLost;
    HostAwayKind away = HostAwayKind::restart; ///< for `away`
    bool operator==(const PictureLossCause&) const = default;
};

/// The host-away and link-wait wording owned by the session bar and the dashboard.
class TroubleWording {
public:
    virtual ~TroubleWording() = default;
    virtual std::string pill(const std::string& name, const PictureLossCause& cause, int seconds) const = 0;
    virtual std::string title(const std::string& name, const PictureLossCause& cause, int seconds) const = 0;
    virtual std::string body(const std::string& name, const PictureLossCause& cause, int seconds,
        std::optional<int> lastSeenAge) const = 0;
    virtual std::string elapsed(const PictureLossCause& cause, int seconds) const = 0;
    virtual std::string troubleBody(
        const std::string& name, int seconds, std::optional<int> lastSeenAge) const = 0;
};

struct LinkTroubleFacts {
    std::string name;
    int attempt = 0; ///< reconnect attempt; 0 when only a host-away notice is known
    int seconds = 0; ///< seconds of link trouble so far
    PictureLossCause cause;
    std::optional<double> awayAt; ///< wall seconds when the host announced it goes away
    bool pictureLive = false;
    std::optional<int> lastSeenAge;
    std::string pressStep; ///< what a Reconnect press waits for now: the card's foot says it
    /// Whole seconds (rounded up) to the seat's next try while one waits; the card's foot says it.
    std::optional<int> nextTryIn;
};

/// Which colour a pill or card status takes.
enum class TroubleTint { scheme, warn, ink3 };

struct TroublePill {
    std::string text;
    bool planned = false;
    TroubleTint tint = TroubleTint::warn;
    bool dimmed = false;
};

struct TroubleCard {
    TroubleTint statusTint = TroubleTint::warn;
    std::string status;
    std::string title;
    std::string explanation;
    std::string footLeft;
    std::string footRight;
    std::string button;
};

struct TroubleShown {
    std::optional<TroublePill> pill;
    std::optional<TroubleCard> card;
};

/// What the seat knows of a lost picture, for naming its cause.
struct LossFacts {
    std::optional<HostAwayKind> away;
    bool hostLeft = false;
    bool ownLinkDown = false;
    bool hostBack = false;
    bool reopened = false;
    bool hostAnswersAgain = false;
    bool ownLinkBack = false;
    bool hostSilent = false;
};

namespace LinkTrouble {
/// The truest cause of what is known: an announcement first, then this computer's own link (nothing
/// of the host can be known without it), then what the host did, then this computer's link back (a
/// host not asked since is no silent host), then silence; else a lost link.
PictureLossCause causeOf(const LossFacts& facts);
/// The overlay's choice at wall time `now` (seconds since 1970): a pill from 5 s, a card from 15 s,
/// except that this computer's link back stays a pill.
TroubleShown overlay(const LinkTroubleFacts& facts, double now, const TroubleWording& words);
TroubleCard troubleCard(const LinkTroubleFacts& facts, bool everHadPicture, const TroubleWording& words);
TroubleCard endedCard(const std::string& reason);
/// "42s", "1m 15s".
std::string human(int seconds);
/// A silence's whole seconds as the pill and the log both say them: the nearest (5.6 s are 6).
int wholeSeconds(double seconds);
} // namespace LinkTrouble

} // namespace kovra::viewer
