#include "app/viewer/picture/link_trouble.h"

#include <algorithm>
#include <cmath>

namespace kovra::viewer {

namespace {
using Kind = PictureLossCause::Kind;
constexpr int kHostLeftSettle = 2;

const char* awayStatus(HostAwayKind kind)
{
    switch (kind) {
    case HostAwayKind::restart:
        return "RESTARTING";
    case HostAwayKind::shutdown:
        return "SHUTTING DOWN";
    case HostAwayKind::logout:
        return "LOGGING OUT";
    case HostAwayKind::sleep:
        return "ASLEEP";
    case HostAwayKind::power:
        return "GOING OFFLINE";
    }
    return "RESTARTING";
}
} // namespace

std::string LinkTrouble::human(int seconds)
{
    if (seconds < 60)
        return std::to_string(seconds) + "s";
    return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

int LinkTrouble::wholeSeconds(double seconds)
{
    return int(std::lround(std::max(seconds, 0.0)));
}

PictureLossCause LinkTrouble::causeOf(const LossFacts& f)
{
    if (f.away)
        return { Kind::away, *f.away };
    if (f.ownLinkDown)
        return { Kind::ownLinkDown };
    if (f.hostLeft)
        return { Kind::hostLeft };
    if (f.hostBack)
        return { Kind::hostBack };
    if (f.reopened)
        return { Kind::reopened };
    if (f.hostAnswersAgain)
        return { Kind::hostAnswersAgain };
    if (f.ownLinkBack)
        return { Kind::ownLinkBack };
    if (f.hostSilent)
        return { Kind::hostSilent };
    return { Kind::linkLost };
}

TroubleShown LinkTrouble::overlay(const LinkTroubleFacts& f, double now, const TroubleWording& words)
{
    if (f.cause.kind == Kind::away && f.awayAt) {
        const int elapsed = int(std::max(0.0, std::floor(now - *f.awayAt)));
        if (f.pictureLive)
            return { TroublePill { words.pill(f.name, f.cause, elapsed), true, TroubleTint::scheme, false },
                {} };
        auto counted = f;
        counted.seconds = elapsed;
        return { {}, troubleCard(counted, true, words) };
    }
    // A host that left the room said goodbye: no reason to wait for a pill first, once a short
    // settle has passed (a host rebuilding its own leg leaves and comes back within it).
    // A host back after it left keeps its card until the picture is, so the card does not fall to
    // a lost link's words in between.
    if (f.cause.kind == Kind::hostBack)
        return { {}, troubleCard(f, true, words) };
    if (f.cause.kind == Kind::hostLeft)
        return f.seconds < kHostLeftSettle ? TroubleShown {}
                                           : TroubleShown { {}, troubleCard(f, true, words) };
    // A press shows what it waits for at once.
    if (!f.pressStep.empty())
        return { {}, troubleCard(f, true, words) };
    if (f.seconds < 5)
        return {};
    // This computer's link is back and the host is being asked: a pill over the last picture
    // until it answers, however long the outage was, not a card that hides what is still true.
    if (f.seconds < 15 || f.cause.kind == Kind::ownLinkBack)
        return { TroublePill { words.pill(f.name, f.cause, f.seconds), false, TroubleTint::warn,
                     f.cause.kind != Kind::linkLost },
            {} };
    return { {}, troubleCard(f, true, words) };
}

TroubleCard LinkTrouble::troubleCard(
    const LinkTroubleFacts& f, bool everHadPicture, const TroubleWording& words)
{
    TroubleCard card;
    const bool lost = f.cause.kind == Kind::linkLost;
    card.statusTint = f.cause.kind == Kind::away ? TroubleTint::scheme : TroubleTint::warn;
    const bool rejoining = f.cause.kind == Kind::hostBack || f.cause.kind == Kind::hostAnswersAgain
        || f.cause.kind == Kind::ownLinkBack;
    card.status = f.cause.kind == Kind::away     ? awayStatus(f.cause.away)
        : lost || f.cause.kind == Kind::reopened ? "RECONNECTING"
        : f.cause.kind == Kind::hostLeft         ? "NOT SHARING"
        : f.cause.kind == Kind::ownLinkDown      ? "OFFLINE"
        : rejoining                              ? "REJOINING"
                                                 : "NOT ANSWERING";
    if (lost)
        card.title = everHadPicture
            ? (f.seconds > 119 ? "Waiting for " + f.name : "Rebuilding the connection")
            : "Still reaching " + f.name;
    else
        card.title = words.title(f.name, f.cause, f.seconds);
    if (!lost)
        card.explanation = words.body(f.name, f.cause, f.seconds, f.lastSeenAge);
    else if (everHadPicture)
        card.explanation = words.troubleBody(f.name, f.seconds, f.lastSeenAge);
    else
        card.explanation = "Kovra has not been able to reach " + f.name
            + " yet and is still trying. That computer may be waking up or restarting. Nothing needs to be done "
              "to it "
              "first.";
    if (lost)
        card.footLeft = (everHadPicture ? "no picture for " : "trying for ") + human(f.seconds);
    else
        card.footLeft = words.elapsed(f.cause, f.seconds);
    if (f.cause.kind == Kind::away || f.cause.kind == Kind::hostLeft)
        card.footRight = "reconnects automatically";
    else if (f.cause.kind == Kind::ownLinkDown)
        card.footRight = "waiting for the link";
    else if (f.cause.kind == Kind::hostBack || f.cause.kind == Kind::hostAnswersAgain)
        card.footRight = "getting its picture";
    else if (f.cause.kind == Kind::ownLinkBack)
        card.footRight = "reaching " + f.name;
    else
        card.footRight = f.attempt < 2 ? "retrying automatically" : "attempt " + std::to_string(f.attempt);
    // A try that waits out its back-off says when it comes, so "reconnects" never stands for a wait.
    if (f.nextTryIn)
        card.footRight = "trying again in " + human(std::max(1, *f.nextTryIn));
    if (!f.pressStep.empty())
        card.footRight = f.pressStep;
    card.button = "Reconnect now";
    return card;
}

TroubleCard LinkTrouble::endedCard(const std::string& reason)
{
    return { TroubleTint::ink3, "DISCONNECTED", "This session ended", reason,
        "Kovra is not retrying on its own.", "", "Reconnect" };
}

} // namespace kovra::viewer
