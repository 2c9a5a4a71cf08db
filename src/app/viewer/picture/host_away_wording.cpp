#include "app/viewer/picture/host_away_wording.h"

#include "app/viewer/control/control_rules.h"
#include "app/viewer/dashboard/connect_words.h"

namespace kovra::viewer {

namespace {
using Kind = PictureLossCause::Kind;

const char* awayRaw(HostAwayKind kind)
{
    switch (kind) {
    case HostAwayKind::restart:
        return "restart";
    case HostAwayKind::shutdown:
        return "shutdown";
    case HostAwayKind::logout:
        return "logout";
    case HostAwayKind::sleep:
        return "sleep";
    case HostAwayKind::power:
        return "power";
    }
    return "power";
}

std::string awayVerb(HostAwayKind kind)
{
    return control::HostAwayKinds::verb(awayRaw(kind));
}

// The body's past form and its closing sentence.
const char* awayPast(HostAwayKind kind)
{
    switch (kind) {
    case HostAwayKind::restart:
        return "was restarting";
    case HostAwayKind::shutdown:
        return "was shutting down";
    case HostAwayKind::logout:
        return "was logging out";
    case HostAwayKind::sleep:
        return "was going to sleep";
    case HostAwayKind::power:
        return "was going offline for a restart, shutdown or log out";
    }
    return "was going offline";
}

const char* awayClosing(HostAwayKind kind)
{
    switch (kind) {
    case HostAwayKind::shutdown:
        return "Kovra reconnects on its own when it is turned on again.";
    case HostAwayKind::logout:
        return "Kovra reconnects on its own when someone logs back in.";
    case HostAwayKind::sleep:
        return "Kovra reconnects on its own when it wakes.";
    case HostAwayKind::restart:
    case HostAwayKind::power:
        return "Kovra reconnects on its own when it is back.";
    }
    return "Kovra reconnects on its own when it is back.";
}

// How long an announced departure may take before the body says it is unusually long.
std::optional<int> longerThanUsualAfter(HostAwayKind kind)
{
    switch (kind) {
    case HostAwayKind::restart:
    case HostAwayKind::power:
        return 300;
    case HostAwayKind::logout:
        return 600;
    case HostAwayKind::shutdown:
    case HostAwayKind::sleep:
        return std::nullopt;
    }
    return std::nullopt;
}
} // namespace

const HostAwayWording& HostAwayWording::shared()
{
    static const HostAwayWording wording;
    return wording;
}

std::optional<HostAwayKind> HostAwayWording::kindNamed(const std::string& raw)
{
    for (const HostAwayKind kind : { HostAwayKind::restart, HostAwayKind::shutdown, HostAwayKind::logout,
             HostAwayKind::sleep, HostAwayKind::power })
        if (raw == awayRaw(kind))
            return kind;
    return std::nullopt;
}

std::string HostAwayWording::pill(const std::string& name, const PictureLossCause& cause, int seconds) const
{
    const std::string duration = LinkTrouble::human(seconds);
    switch (cause.kind) {
    case Kind::away:
        return name + " " + awayVerb(cause.away) + " · " + duration;
    case Kind::linkLost:
        return "Picture paused · " + duration;
    case Kind::hostSilent:
        return name + " is not answering · " + duration;
    case Kind::hostLeft:
        return name + " stopped sharing · " + duration;
    case Kind::ownLinkDown:
        return "This computer is offline · " + duration;
    case Kind::hostBack:
        return name + " is back · getting its picture";
    case Kind::reopened:
        return "Reconnecting to " + name + " · " + duration;
    case Kind::hostAnswersAgain:
        return name + " is answering again · getting its picture";
    case Kind::ownLinkBack:
        return "This computer's link is back · reaching " + name;
    }
    return duration;
}

std::string HostAwayWording::title(const std::string& name, const PictureLossCause& cause, int seconds) const
{
    if (cause.kind == Kind::away)
        return name + " " + awayVerb(cause.away);
    if (cause.kind == Kind::hostLeft)
        return name + " stopped sharing";
    if (cause.kind == Kind::ownLinkDown)
        return "This computer is offline";
    if (cause.kind == Kind::hostBack)
        return name + " is back";
    if (cause.kind == Kind::reopened)
        return "Reconnecting to " + name;
    if (cause.kind == Kind::hostAnswersAgain)
        return name + " is answering again";
    if (cause.kind == Kind::ownLinkBack)
        return "This computer's link is back";
    if (seconds >= 120)
        return "Waiting for " + name;
    return cause.kind == Kind::linkLost ? std::string("Rebuilding the connection")
                                        : name + " stopped answering";
}

std::string HostAwayWording::body(
    const std::string& name, const PictureLossCause& cause, int seconds, std::optional<int> lastSeenAge) const
{
    if (cause.kind == Kind::away) {
        std::string text
            = name + " said it " + awayPast(cause.away) + ", so this was planned. " + awayClosing(cause.away);
        if (const auto after = longerThanUsualAfter(cause.away); after && seconds >= *after)
            text += " It has taken " + LinkTrouble::human(seconds)
                + ", longer than usual. If it does not come back, check that computer.";
        return text;
    }
    if (cause.kind == Kind::hostLeft)
        return name + " left this session: Kovra on it quit or stopped sharing its screen. Open Kovra on "
            + name + " to share it again; this window reconnects on its own when it is back.";
    if (cause.kind == Kind::ownLinkDown)
        return "This computer's own network link is down, so " + name
            + " cannot be reached. Check this computer's network connection; Kovra picks the picture up "
              "again on its own when the link is back.";
    if (cause.kind == Kind::hostBack)
        return "Kovra on " + name + " is running again after it quit or stopped sharing. Its picture is on "
            + "its way.";
    if (cause.kind == Kind::reopened)
        return "The session with " + name + " ended, and Kovra is opening it again as you asked.";
    if (cause.kind == Kind::hostAnswersAgain)
        return name + " stopped answering and is back: Kovra has reached it again, and its picture is on its "
            + "way.";
    if (cause.kind == Kind::ownLinkBack)
        return "Kovra is reaching " + name + " again and has asked it for a sign of life. Its picture "
            + "follows as soon as it answers.";
    if (cause.kind == Kind::hostSilent && seconds < 120)
        return name + " stopped answering. It may be restarting, asleep or off its network. "
            + "Kovra keeps trying and reconnects on its own when it is back.";
    return troubleBody(name, seconds, lastSeenAge);
}

std::string HostAwayWording::elapsed(const PictureLossCause& cause, int seconds) const
{
    if (cause.kind == Kind::away)
        return "announced " + LinkTrouble::human(seconds) + " ago";
    if (cause.kind == Kind::hostLeft)
        return "left " + LinkTrouble::human(seconds) + " ago";
    return "no picture for " + LinkTrouble::human(seconds);
}

std::string HostAwayWording::troubleBody(
    const std::string& name, int seconds, std::optional<int> lastSeenAge) const
{
    return HostWait::troubleBody(name, seconds, lastSeenAge);
}

} // namespace kovra::viewer
