#include "engine/publisher/fit_return_run.h"

#include "engine/access/screen_sharing_presence.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/displays/fit_return_watch.h"
#include "engine/displays/fit_state.h"
#include "engine/input/input_clocks.h"
#include "engine/publisher/fit_notes.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/publisher/viewer_tracker.h"

namespace kovra {
namespace {

using Log = std::function<void(const std::string&)>;

FitReturnWatch::Facts gather(Publisher& leg, LegControl& control)
{
    auto& state = FitState::shared();
    FitReturnWatch::Facts f;
    const auto held = state.holder();
    f.fitActive = held && held->kind == FitState::Kind::fit;
    if (!f.fitActive)
        return f;
    const double now = uptimeSeconds();
    f.owner = held->owner;
    f.inTransit = state.transit().has_value();
    {
        std::lock_guard guard(state.policy.fitPolicyLock);
        f.kept = state.policy.returnKept;
    }
    std::vector<std::string> viewers;
    for (const auto& id : control.everyViewerAcrossLegs())
        if (!SessionAdmission::isHostLeg(id))
            viewers.push_back(id);
    // A seat whose person has been away no longer counts as another viewer.
    f.fitViewers = ViewerTracker::fitWatchers(viewers, f.owner, FitAskPolicy::viewingDevice,
        [now](const std::string& device) { return SeatPresence::idle(device, now); });
    f.fitDevices = leg.viewers()->fitDevices(f.owner);
    f.hiddenFor = FitNotes::shared().hiddenFor(f.owner, now);
    f.screenSharingInFront = FitNotes::shared().screenSharingInFront(f.owner);
    f.permanent = state.displays()->permanent();
    f.screenSharingLive = ScreenSharingPresence::shared().sessionLive();
    HardwareInputClock::start();
    if (auto idles = HardwareInputClock::idlesNow()) {
        f.hardwareClock = true;
        f.idles = *idles;
    }
    f.sinceRemoteInput = now - KovraActivityClock::lastInput();
    f.physicallyActiveWithin3 = leg.physicalUserActive(3);
    f.presenceDetail = leg.lastPresenceDetail();
    f.returnedByHandCallback = static_cast<bool>(state.returnCallbacks().onReturnedByHand);
    return f;
}

QCoro::Task<void> run(std::weak_ptr<Publisher> weakLeg, std::weak_ptr<LegControl> weakControl, Log log,
    parlane::CancelToken token)
{
    using Act = FitReturnWatch::Step::Act;
    auto& state = FitState::shared();
    FitReturnWatch watch(uptimeSeconds());
    // One pass a second for as long as the fit screen is up (bounded: a day of passes).
    for (int pass = 0; pass < 86'400 && !token.isCancelled(); ++pass) {
        {
            auto leg = weakLeg.lock();
            auto control = weakControl.lock();
            if (!leg || !control)
                co_return;
            const auto facts = gather(*leg, *control);
            const auto step = watch.pass(facts, uptimeSeconds());
            for (const auto& line : step.lines)
                log(line);
            const auto callbacks = state.returnCallbacks();
            switch (step.act) {
            case Act::watch:
                break;
            case Act::end:
                co_return;
            case Act::releaseOtherViewer:
                state.putScreenBack("another desktop viewer joined", log);
                co_return;
            case Act::releaseHiddenOwner:
                state.displayOp(
                    [weakLeg, weakControl, owner = facts.owner, log]() -> QCoro::Task<void> {
                        auto leg = weakLeg.lock();
                        auto control = weakControl.lock();
                        if (!leg || !control)
                            co_return;
                        auto& fit = FitState::shared();
                        if (FitReturnWatch::hiddenOwnerStillReleases(gather(*leg, *control), owner)) {
                            leg.reset();
                            control.reset();
                            auto releasing
                                = fit.releaseHeld("owner hidden while Screen Sharing is live", log);
                            co_await releasing;
                        } else {
                            log("fitScreen: hidden-owner release skipped: " + owner
                                + " is back or no longer owns the fit");
                        }
                    },
                    "hidden-owner release");
                co_return;
            case Act::putBack: {
                {
                    std::lock_guard guard(state.policy.fitPolicyLock);
                    state.policy.returnHoldSince = uptimeSeconds();
                }
                // The person is told the displays are back only when one went and came back: a
                // fit on this machine's permanent screen leaves it as it is.
                state.putScreenBack(step.reason, log,
                    [owner = facts.owner, how = step.how, told = callbacks.onReturnedByHand, log](
                        const FitState::Released& released) {
                        if (!FitState::displaysCameBack(released)) {
                            log("fitScreen: " + owner + "'s fit screen let go by hand (" + how
                                + "); no display changed, so no displays-are-back notice");
                            return;
                        }
                        if (told)
                            told(owner, how);
                    });
                co_return;
            }
            case Act::offer:
                if (callbacks.onPhysicalReturn)
                    callbacks.onPhysicalReturn(facts.owner);
                break;
            }
        }
        try {
            auto sleeping = parlane::taskSleep(1.0, token);
            co_await sleeping;
        } catch (const parlane::CancellationError&) {
            co_return;
        }
    }
}

} // namespace

void startFitReturnWatch(std::weak_ptr<Publisher> leg, std::weak_ptr<LegControl> control, Log log)
{
    FitState::shared().setReturnWatch(parlane::detachedDiscarding(
        [leg, control, log](parlane::CancelToken token) { return run(leg, control, log, token); }));
}

} // namespace kovra
