// What happens to the screen shaped for a viewer when that viewer leaves: a Mac viewer's fit
// screen waits a short grace for the same Mac to come back under a new seat (on this leg or
// another) and take it over without a rebuild; any other screen of a device that is gone is put
// back. The screens and their holds live in FitState; operations run on its one chain.
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/session_admission.h"
#include "engine/control/app_windows.h"
#include "engine/control/capture_target.h"
#include "engine/control/display_mode_verb.h"
#include "engine/displays/curtain.h"
#include "engine/displays/fit_state.h"
#include "engine/displays/road_displays.h"
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/input/space_switch.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/publisher/publisher_fit.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kovra {
namespace {

std::string wholeSeconds(std::chrono::milliseconds span)
{
    return std::to_string((span.count() + 500) / 1000);
}

} // namespace

void Publisher::makeFit()
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    PublisherFit::Hooks h;
    h.legName = legName_;
    h.log = [weak](const std::string& line) {
        if (auto leg = weak.lock())
            leg->plog(line);
    };
    h.streamer = streamer_;
    h.sendDisplays = [weak](std::string reason) -> QCoro::Task<void> {
        if (auto leg = weak.lock()) {
            auto sending = leg->sendDisplays(std::move(reason));
            co_await sending;
        }
    };
    h.clearFocusOverride = [weak] {
        auto leg = weak.lock();
        if (auto injector = leg ? leg->injector() : nullptr)
            injector->clearFocusOverride();
    };
    h.curtainName = [weak](const std::string& identity) {
        auto leg = weak.lock();
        return leg ? leg->curtainName(identity) : Curtain::humanize(identity);
    };
    h.physicalUserActive = [weak](double seconds) {
        auto leg = weak.lock();
        return leg && leg->physicalUserActive(seconds);
    };
    h.presenceDetail = [weak] {
        auto leg = weak.lock();
        return leg ? leg->lastPresenceDetail() : std::string();
    };
    fit_ = PublisherFit::create(std::move(h));
}

void Publisher::dropCurtain(const std::string& reason)
{
    Curtain::shared().drop(reason);
}

std::string Publisher::curtainName(const std::string& identity)
{
    if (auto room = this->room()) {
        for (const auto& [id, participant] : room->remoteParticipants()) {
            if (id.stringValue() != identity)
                continue;
            if (const auto name = participant->name(); name && !name->empty())
                return *name;
        }
    }
    return Curtain::humanize(identity);
}

bool Publisher::deviceStillHere(const std::string& identity, const std::optional<std::string>& excluding)
{
    auto& seats = MacSeatRegistry::shared();
    const std::string key = SessionAdmission::viewingDeviceKey(identity, seats);
    std::vector<std::string> present = control_ ? control_->everyViewerAcrossLegs() : viewerIDs();
    return std::any_of(present.begin(), present.end(), [&](const std::string& id) {
        return id != excluding && SessionAdmission::viewingDeviceKey(id, seats) == key;
    });
}

void Publisher::releaseDepartedDeviceScreen(const std::string& leaver)
{
    auto& screens = FitState::shared();
    {
        // An early ask of a viewer that left takes nothing over.
        std::lock_guard guard(screens.policy.fitPolicyLock);
        screens.policy.earlyAsk.forget(leaver);
    }
    const auto held = screens.holderForDeviceOf(leaver, MacSeatRegistry::shared());
    if (!held)
        return;
    const bool fit = held->kind == FitState::Kind::fit;
    if (fit && held->owner == leaver && FitAskPolicy::isMacViewer(leaver) && !screens.transit()) {
        holdFitForSeatMove(leaver, "the device that turned More Space on left");
        return;
    }
    releaseScreenHeldFor(leaver,
        fit ? "the device that turned More Space on left" : "the device using it as an extra screen left");
}

bool Publisher::releaseScreenHeldFor(const std::string& leaver, const std::string& reason)
{
    auto& screens = FitState::shared();
    const auto held = screens.holderForDeviceOf(leaver, MacSeatRegistry::shared());
    if (!held)
        return false;
    const std::weak_ptr<Publisher> weak = weak_from_this();
    screens.displayOp([weak, leg = held->leg, reason]() -> QCoro::Task<void> {
        if (auto self = weak.lock()) {
            auto releasing = FitState::shared().releaseScreen(
                leg, reason, [self](const std::string& line) { self->plog(line); });
            co_await releasing;
        }
    });
    return true;
}

void Publisher::holdFitForSeatMove(const std::string& leaver, const std::string& reason)
{
    auto& screens = FitState::shared();
    const auto generation = screens.holdForSeatMove(leaver);
    if (!generation)
        return;
    const auto grace = screens.seatMoveGrace();
    plog("fitScreen: " + leaver + " left; keeping the display up to " + wholeSeconds(grace)
        + "s for the same computer to claim on its next seat");
    const std::weak_ptr<Publisher> weak = weak_from_this();
    // A seat of the same Mac that asked for this very shape just before the owner left takes the
    // screen over at once.
    screens.displayOp([weak, leaver, reason, generation = *generation]() -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto& state = FitState::shared();
        std::optional<EarlyAskMemory::Taken> early;
        {
            std::lock_guard guard(state.policy.fitPolicyLock);
            early = state.policy.earlyAsk.take(uptimeSeconds());
        }
        const auto held = state.holder();
        if (!early || !held || !(held->plan == early->plan))
            co_return;
        const auto viewers = [&self] {
            std::vector<std::string> out;
            for (const auto& id :
                self->control_ ? self->control_->everyViewerAcrossLegs() : self->viewerIDs())
                if (!SessionAdmission::isHostLeg(id))
                    out.push_back(id);
            return out;
        };
        if (!FitAskPolicy::earlyAskTakesOver(
                leaver, early->asker, early->secondsAgo, viewers(), FitAskPolicy::viewingDevice))
            co_return;
        const auto previous = state.claimTransit(early->asker, generation);
        if (!previous)
            co_return;
        char ago[32];
        std::snprintf(ago, sizeof ago, "%.1f", early->secondsAgo);
        self->plog("fitScreen: " + early->asker + " takes over the display " + *previous
            + " left — it asked for this size " + ago + "s before " + *previous + " left, while " + *previous
            + " still held it; nothing is rebuilt");
        const auto now = viewers();
        if (std::find(now.begin(), now.end(), early->asker) == now.end())
            self->holdFitForSeatMove(early->asker, reason);
    });
    parlane::detachedDiscarding(
        [weak, leaver, reason, generation = *generation, grace](parlane::CancelToken) -> QCoro::Task<void> {
            const double seconds = std::chrono::duration<double>(grace).count();
            auto sleeping = parlane::taskSleep(seconds);
            co_await sleeping;
            if (weak.expired())
                co_return;
            FitState::shared().displayOp([weak, leaver, reason, generation, grace]() -> QCoro::Task<void> {
                auto self = weak.lock();
                auto& screens = FitState::shared();
                if (!self || !screens.expireTransit(generation))
                    co_return;
                self->plog("fitScreen: no computer claimed the display " + leaver + " left within "
                    + wholeSeconds(grace) + "s");
                auto releasing
                    = screens.releaseHeld(reason, [self](const std::string& line) { self->plog(line); });
                co_await releasing;
                if (self->viewerIDs().empty())
                    self->lastViewerLeftThisLeg(std::nullopt);
            });
        });
}

void Publisher::displayModeAfterDeparture(const std::string& leaver, bool macEmpty)
{
    auto verb = control_ ? control_->displayMode() : nullptr;
    if (!verb)
        return;
    parlane::detachedDiscarding(
        [verb, leaver, macEmpty](parlane::CancelToken) { return verb->afterDeparture(leaver, macEmpty); });
}

void Publisher::lastViewerLeftThisLeg(const std::optional<std::string>& leaver)
{
    auto& screens = FitState::shared();
    const auto held = screens.holder();
    // Another leg or seat still uses the shaped screen, or a seat move is pending: all stays.
    const bool keep = held && (screens.transit() || deviceStillHere(held->owner, leaver));
    if (keep)
        return;
    Curtain::shared().drop("the session ended");
    const std::weak_ptr<Publisher> weak = weak_from_this();
    if (held) {
        screens.displayOp([weak, leg = held->leg, owner = held->owner, leaver]() -> QCoro::Task<void> {
            auto self = weak.lock();
            if (!self || self->deviceStillHere(owner, leaver))
                co_return;
            auto releasing = FitState::shared().releaseScreen(
                leg, "the last viewer left", [self](const std::string& line) { self->plog(line); });
            co_await releasing;
        });
    }
    // What was changed for the viewers goes back: folded screens, the app kept alone and its
    // phone shape, and the capture's full size with the default crop bound.
    parlane::detachedDiscarding([](parlane::CancelToken) { return RoadDisplays::restoreOffMain(); });
    SpaceSwitch::closeAll();
    MacTakeover::shared().restore();
    PhoneShape::shared().restore();
    streamer_->setQuality(0, 1920);
    // A capture narrowed to one application goes back to the whole display, so the next viewer
    // starts from the desktop rather than the last one's choice.
    if (auto target = control_ ? control_->captureApp() : nullptr; target && target->focusedBundle())
        target->request({});
}

std::optional<LegPublisher::FitTransit> Publisher::fitInTransit()
{
    const auto transit = FitState::shared().transit();
    if (!transit)
        return std::nullopt;
    return FitTransit { transit->owner, transit->generation };
}

QCoro::Task<std::optional<std::string>> Publisher::claimFitTransit(std::string joiner, uint64_t generation)
{
    co_return FitState::shared().claimTransit(joiner, generation);
}

} // namespace kovra
