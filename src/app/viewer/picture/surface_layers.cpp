#include "app/viewer/picture/surface_layers.h"

#include <algorithm>
#include <cmath>

namespace kovra::viewer {

SurfaceLayers SurfaceLayout::decide(const SurfaceFacts& f, double now)
{
    SurfaceLayers l;
    if (f.hostLastSeen > 0)
        l.lastSeenAge = int(std::floor(now - f.hostLastSeen));
    const bool ended = f.endedReason.has_value();

    if (!f.revealed) {
        l.overlay = SurfaceLayers::Overlay::connectingScrim;
        if (ended) {
            l.scrimCard = SurfaceLayers::ScrimCard::ended;
        } else if (f.linkTroubleAttempt && f.linkTroubleSeconds >= 15) {
            l.scrimCard = SurfaceLayers::ScrimCard::trouble;
            l.trouble = { f.name, *f.linkTroubleAttempt, f.linkTroubleSeconds,
                { PictureLossCause::Kind::linkLost }, std::nullopt, false, std::nullopt, f.pressStep, std::nullopt };
        } else {
            l.scrimCard = SurfaceLayers::ScrimCard::connect;
        }
    } else if (ended) {
        l.overlay = SurfaceLayers::Overlay::endedCard;
    } else if (f.hostLeftAt && !f.hostAway) {
        // Counted from its leave: the picture froze then, whatever the link does afterwards.
        l.overlay = SurfaceLayers::Overlay::trouble;
        l.trouble
            = { f.name, f.linkTroubleAttempt.value_or(0), int(std::max(0.0, std::floor(now - *f.hostLeftAt))),
                  { PictureLossCause::Kind::hostLeft }, std::nullopt, false, l.lastSeenAge, f.pressStep, std::nullopt };
    } else if (f.linkTroubleAttempt || f.hostAway) {
        l.overlay = SurfaceLayers::Overlay::trouble;
        l.trouble = { f.name, f.linkTroubleAttempt.value_or(0), f.linkTroubleSeconds, f.pictureLossCause,
            f.hostAway ? f.hostAwayAt : std::nullopt, !f.linkTroubleAttempt, l.lastSeenAge, f.pressStep, std::nullopt };
    } else if (f.inputIgnoredCard) {
        l.overlay = SurfaceLayers::Overlay::inputIgnoredCard;
    }

    if (f.nextTryAt)
        l.trouble.nextTryIn = int(std::max(0.0, std::ceil(*f.nextTryAt - now)));

    if (f.connectStage == 2) {
        const bool absent = f.hostAbsentLogged
            || (!f.hostInRoom && (f.waitedSeconds > 19 || (l.lastSeenAge && *l.lastSeenAge > 2100)));
        l.wait = absent ? HostWaitChoice { HostWaitChoice::Kind::absent, 2, f.waitedSeconds, l.lastSeenAge }
                        : HostWaitChoice { HostWaitChoice::Kind::stage, 2, 0, std::nullopt };
    } else {
        l.wait = { HostWaitChoice::Kind::stage, std::clamp(f.connectStage, 1, 4), 0, std::nullopt };
    }

    const bool shown = f.revealed && !ended;
    l.navigator = f.revealed && f.navigatorOpen;
    l.followBadge = shown && f.followParkedFor.has_value();
    l.leaseBadge = shown && f.leaseShade;
    l.updateCards = shown;
    l.updateCardsTop
        = (l.overlay == SurfaceLayers::Overlay::inputIgnoredCard || f.linkTroubleAttempt) ? 96 : 18;
    l.promptPill = f.revealed && f.promptHint;
    return l;
}

} // namespace kovra::viewer
