#include "app/viewer/session/surface_state.h"

#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/viewer_clock.h"

#include <chrono>

namespace kovra::viewer {

SurfaceState surfaceStateOf(TarnwellController& c, const control::ControlChannel::State& channel,
    const SurfaceExtras& extras, const Clock& clock)
{
    const double wallNow = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    const double uptimeNow = clock.uptime();
    SurfaceState out;
    SurfaceFacts& f = out.facts;
    f.name = c.deviceName;
    f.revealed = *c.revealed;
    f.endedReason = *c.endedReason;
    f.linkTroubleAttempt = *c.linkTroubleAttempt;
    f.linkTroubleSeconds = *c.linkTroubleSeconds;
    f.pressStep = *c.pressStep;
    if (const auto& away = *c.hostAway)
        if (const auto kind = HostAwayWording::kindNamed(away->kind)) {
            f.hostAway = kind;
            // The controller stamps the announcement on uptime; the cards count on the wall clock.
            f.hostAwayAt = wallNow - (uptimeNow - away->at);
        }
    if (const auto& next = *c.nextTryAt)
        f.nextTryAt = wallNow + (*next - uptimeNow);
    if (const auto& left = *c.hostLeftAt)
        f.hostLeftAt = wallNow - (uptimeNow - *left);
    f.pictureLossCause = LinkTrouble::causeOf({ f.hostAway, f.hostLeftAt.has_value(), *c.ownLinkDown,
        *c.hostBack, *c.reopened, *c.hostAnswersAgain, *c.ownLinkBack, c.hostSilentSince->has_value() });
    f.followParkedFor = extras.followParkedFor;
    f.navigatorOpen = extras.navigatorOpen;
    f.connectStage = *c.connectStage;
    f.hostInRoom = *c.hostInRoom;
    f.waitedSeconds = *c.waitedSeconds;
    f.hostLastSeen = c.hostLastSeen;
    f.hostAbsentLogged = c.watches().hostAbsentLogged;

    if (channel.hostUpdate)
        out.hostUpdate = HostUpdateAnnouncement { channel.hostUpdate->version, channel.hostUpdate->at };
    out.ignoredCard = extras.ignoredCard;
    out.leaseShade = channel.leaseShade;
    if (channel.promptHint && !channel.promptHint->empty())
        out.promptHint = PromptHint { std::to_string(channel.promptHintId), *channel.promptHint };
    return out;
}

} // namespace kovra::viewer
