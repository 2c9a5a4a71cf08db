// The leg's responders on their real parts. Sound: the shared capture's audio sink (or the leg's
// own capture's callback), the client's capture post-processing and the room's microphone track.
// Single-application capture: the workspace's applications and windows, the installed catalogue
// and the shared capture's content filter.
#include "engine/access/screen_sharing_presence.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/control/app_catalog.h"
#include "engine/control/capture_target.h"
#include "engine/control/display_mode_verb.h"
#include "engine/control/screen_shape_verbs.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/curtain.h"
#include "engine/displays/fit_state.h"
#include "engine/displays/viewer_display.h"
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/fit_notes.h"
#include "engine/publisher/fit_return_run.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/publisher/publisher_fit.h"
#include "engine/publisher/viewer_tracker.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/participant/local_participant.h"
#include "platform/defaults.h"
#include "platform/window_system.h"
#include "platform/workspace.h"

#include <algorithm>
#include <chrono>

namespace kovra {

namespace {

QCoro::Task<void> restartOnCapturedDisplay(std::weak_ptr<Publisher> weak)
{
    auto leg = weak.lock();
    if (!leg)
        throw std::runtime_error("the leg is gone");
    auto streamer = leg->captureStreamer();
    leg.reset();
    co_await streamer->switchDisplay(streamer->capturedDisplayID());
}

QCoro::Task<std::optional<std::string>> setLegMicrophone(std::weak_ptr<Publisher> weak, bool enabled)
{
    auto leg = weak.lock();
    auto room = leg ? leg->room() : nullptr;
    leg.reset();
    if (!room)
        co_return std::string("the leg has no room");
    try {
        co_await room->localParticipant()->setMicrophone(enabled);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

QCoro::Task<void> pointCaptureAt(std::weak_ptr<Publisher> weak, std::optional<std::string> captureName)
{
    auto leg = weak.lock();
    if (!leg)
        co_return;
    auto streamer = leg->captureStreamer();
    leg.reset();
    co_await streamer->setCaptureApp(std::move(captureName));
}

QCoro::Task<void> moveCaptureTo(std::weak_ptr<Publisher> weak, uint32_t display)
{
    auto leg = weak.lock();
    if (!leg)
        co_return;
    auto streamer = leg->captureStreamer();
    leg.reset();
    co_await streamer->switchDisplay(display);
}

QCoro::Task<void> announceDisplays(std::weak_ptr<Publisher> weak, std::string reason)
{
    if (auto leg = weak.lock())
        co_await leg->sendDisplays(std::move(reason));
}

// A Mac viewer's plan at this host's own desktop size (the live main display while it is a real
// one, else the size remembered while it was).
ViewerDisplay::Plan hostSizedPlan(const ViewerDisplay::Plan& plan)
{
    const auto own = ViewerDisplay::hostOwnPoints(platform::Defaults::standard());
    return ViewerDisplay::hostSized(plan, own, ViewerDisplay::hostIsLaptop());
}

double fitUptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double fitWallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

std::shared_ptr<FitScreenVerb> LegControl::makeFit()
{
    auto leg = publisher_.lock();
    if (!leg)
        return nullptr;
    const std::weak_ptr<Publisher> weak = publisher_;
    const std::weak_ptr<LegControl> self = weak_from_this();
    const std::weak_ptr<PublisherFit> legFit = leg->fit();
    const void* key = leg->fit().get();
    auto& screens = FitState::shared();
    FitScreenVerb::Hooks h;
    h.link = responderLink();
    const auto log = h.link.log;
    const std::string legName = legName_;
    h.uptime = fitUptime;
    h.wallClock = fitWallClock;
    h.profilesFile = FitProfiles::defaultFile();
    // A Mac viewer's plan keeps this host's own desktop size.
    h.fitPlan = [weak](int w, int px, std::optional<double> scale, std::optional<int> hz,
                    const std::string& asker) {
        return FitNotes::fitPlan(
            w, px, scale, hz, asker, [weak](const ViewerDisplay::Plan& plan) { return hostSizedPlan(plan); });
    };
    h.forgetEarlyAsk = [](const std::string& asker) {
        auto& policy = FitState::shared().policy;
        std::lock_guard guard(policy.fitPolicyLock);
        policy.earlyAsk.forget(asker);
    };
    // A new seat of the Mac whose fit screen is kept for its seat move takes it over when the kept
    // display already has the asked shape.
    h.claimKeptScreen
        = [self, &screens, plan = h.fitPlan](const std::string& asker, int w, int px,
              std::optional<double> scale, std::optional<int> hz) -> std::optional<std::string> {
        const auto transit = screens.transit();
        const auto held = screens.holder();
        auto control = self.lock();
        if (!transit || !held || !control)
            return std::nullopt;
        const auto asked = plan(w, px, scale, hz, asker);
        if (!asked || !(*asked == held->plan))
            return std::nullopt;
        std::vector<std::string> present;
        for (const auto& id : control->everyViewerAcrossLegs())
            if (!SessionAdmission::isHostLeg(id))
                present.push_back(id);
        auto& seats = MacSeatRegistry::shared();
        if (!FitAskPolicy::mayClaimHeldFit(transit->owner, asker, present,
                [&seats](const std::string& id) { return SessionAdmission::viewingDeviceKey(id, seats); }))
            return std::nullopt;
        return screens.claimTransit(asker, transit->generation);
    };
    h.gatherFacts = [weak, self, key, &screens](FitAskFacts& f) {
        auto leg = weak.lock();
        auto control = self.lock();
        if (!leg || !control)
            return;
        f.askerHidden = control->isHidden(f.asker);
        f.screenSharingInFront = FitNotes::shared().screenSharingInFront(f.asker);
        f.screenSharingLive = ScreenSharingPresence::shared().sessionLive();
        f.providerPermanent = screens.displays()->permanent();
        f.extendActive = screens.holds(key, FitState::Kind::extra);
        f.hardwareIdles = HardwareInputClock::idlesNow();
        double idle = 1e9;
        for (double seconds : f.hardwareIdles.value_or(std::vector<double> {}))
            idle = std::min(idle, seconds);
        f.physicallyActiveWithin300 = idle < 300;
        // Someone at this machine only notes who, in the leg's own words for the person's input.
        f.physicallyActiveWithin120 = leg->physicalUserActive(120);
        f.presenceDetail = leg->lastPresenceDetail();
        f.devices = leg->viewers()->fitDevices(f.asker);
        const double now = fitUptime();
        const auto watching = ViewerTracker::fitWatchers(control->everyViewerAcrossLegs(), f.asker,
            FitAskPolicy::viewingDevice,
            [now](const std::string& device) { return SeatPresence::idle(device, now); });
        f.otherMacViewerHere = FitAskPolicy::otherMacViewerStaying(
            watching, f.asker, leg->viewers()->departingSnapshot(), fitUptime(), FitAskPolicy::viewingDevice);
        const auto held = screens.holder();
        // The held plan alone is not enough: the live display must still be the adopted one.
        f.alreadyShowing = held && f.plan && (held->leg == key || held->owner == f.asker)
            && ViewerDisplay::alreadySatisfies(*f.plan);
        // Another viewer owns a screen of this very shape: remembered, so that this asker takes it
        // over should the owner leave within moments.
        if (held && f.plan && !f.alreadyShowing && held->owner != f.asker && held->plan == *f.plan) {
            std::lock_guard guard(screens.policy.fitPolicyLock);
            screens.policy.earlyAsk.note(f.asker, *f.plan, fitUptime());
        }
    };
    h.displayOp = [&screens](std::function<QCoro::Task<void>()> body) { screens.displayOp(std::move(body)); };
    h.buildOp = [weak, self, log, &screens](std::function<QCoro::Task<void>()> body) {
        // A viewer this host is removing is not counted by the build: it waits for it to go.
        auto pending = [weak, self] {
            auto leg = weak.lock();
            auto control = self.lock();
            return leg && control
                && FitAskPolicy::departuresPending(
                    control->everyViewerAcrossLegs(), leg->viewers()->departingSnapshot(), fitUptime());
        };
        screens.displayOpAfterDepartures(pending, std::move(body), log);
    };
    h.skipReason = [weak](int64_t askSeq, const std::string& asker) -> std::optional<std::string> {
        auto leg = weak.lock();
        if (!leg)
            return std::string("the leg has closed");
        int64_t latest = 0;
        {
            auto& fit = FitState::shared().policy;
            std::lock_guard guard(fit.fitPolicyLock);
            latest = fit.askSeq;
        }
        return leg->viewers()->queuedFitSkip(askSeq, latest, asker);
    };
    // Only a fit screen answers to this verb: an extra or own screen up for the leg stays.
    h.hasHolder = [key, &screens](const std::string& asker) {
        const auto held = screens.holder();
        return held && held->kind == FitState::Kind::fit && (held->leg == key || held->owner == asker);
    };
    h.holderSatisfies = [&screens](const ViewerDisplay::Plan& plan) {
        return screens.holder() && ViewerDisplay::alreadySatisfies(plan);
    };
    h.releaseHolder = [&screens, log](std::string, std::string reason) -> QCoro::Task<void> {
        auto releasing = screens.releaseHeld(std::move(reason), log);
        co_await releasing;
    };
    h.adopt = [weak, self, legFit, log](ViewerDisplay::Plan plan, std::string asker, double askedAt,
                  std::optional<FitDisplayAsk> ask) -> QCoro::Task<void> {
        auto fit = legFit.lock();
        if (!fit)
            co_return;
        auto building = fit->adoptClientScreen(plan, asker, FitState::Kind::fit);
        if (!co_await building)
            co_return;
        const auto ms = static_cast<int64_t>((fitUptime() - askedAt) * 1000);
        const std::string built = askedAt > 0
            ? "built in " + std::to_string(std::max<int64_t>(ms, 0)) + " ms from the ask"
            : "build time NOT MEASURED (no ask time)";
        const std::string noted = ask
            ? FitProfiles::note(ask->device, ask->pxW, ask->pxH, ask->scale, fitWallClock(),
                FitProfiles::defaultFile(), ask->display, ask->name, ask->hz)
            : FitProfiles::note(SessionAdmission::deviceKey(asker), plan.pixelW, plan.pixelH,
                plan.hiDPI ? 2.0 : 1.0, fitWallClock(), FitProfiles::defaultFile(), std::nullopt,
                std::nullopt, std::nullopt);
        log("fitScreen: " + built + "; " + noted);
        // The person at this machine gets their own screen back when they return.
        startFitReturnWatch(weak, self, log);
        // Every viewer of the leg hears of the new screen (refusals are the verb's own).
        co_await announceDisplays(weak, "update");
    };
    return FitScreenVerb::create(std::move(h));
}

std::shared_ptr<ScreenShapeVerb> LegControl::makeScreenShape()
{
    auto leg = publisher_.lock();
    if (!leg)
        return nullptr;
    const std::weak_ptr<LegControl> self = weak_from_this();
    const std::weak_ptr<PublisherFit> legFit = leg->fit();
    const void* key = leg->fit().get();
    auto& screens = FitState::shared();
    ScreenShapeVerb::Hooks h;
    h.link = responderLink();
    h.legKey = key;
    const auto log = h.link.log;
    const std::string legName = legName_;
    h.viewersAcrossLegs = [self] {
        auto control = self.lock();
        if (!control)
            return 0;
        return static_cast<int>(
            std::max(control->everyViewerAcrossLegs().size(), control->viewerIdentities().size()));
    };
    h.physicalUserActive = [](double seconds) {
        const auto idles = HardwareInputClock::idlesNow();
        return idles
            && std::any_of(idles->begin(), idles->end(), [seconds](double idle) { return idle < seconds; });
    };
    h.provider = [&screens]() -> std::optional<ScreenShapeVerb::ProviderFacts> {
        auto displays = screens.displays();
        return ScreenShapeVerb::ProviderFacts { displays->permanent(), displays->hasRealScreen(),
            displays->hasHardwareMirror() };
    };
    h.held = [&screens](const void* leg) -> std::optional<ScreenShapeVerb::Held> {
        const auto held = screens.holder();
        if (!held || held->leg != leg)
            return std::nullopt;
        return ScreenShapeVerb::Held { held->kind, held->plan };
    };
    // By device: another seat of the device that made the extra screen may turn it off.
    h.legHoldingScreenOf = [&screens](const std::string& asker) -> const void* {
        const auto held = screens.holderForDeviceOf(asker, MacSeatRegistry::shared());
        return held ? held->leg : nullptr;
    };
    h.alreadySatisfies = [&screens](const ViewerDisplay::Plan& plan) {
        return screens.holder() && ViewerDisplay::alreadySatisfies(plan);
    };
    h.hostSized = [weak = std::weak_ptr<Publisher>(leg)](
                      const ViewerDisplay::Plan& plan) { return hostSizedPlan(plan); };
    h.noteViewerSize = [self](const std::string& key, int64_t edge) {
        if (auto control = self.lock())
            control->noteViewerSize(key, edge);
    };
    h.displayOp = [&screens](std::function<QCoro::Task<void>()> body) { screens.displayOp(std::move(body)); };
    h.release = [&screens, log](const void* leg, std::string reason) -> QCoro::Task<void> {
        auto releasing = screens.releaseScreen(leg, std::move(reason), log);
        co_await releasing;
    };
    h.adopt = [weak = std::weak_ptr<Publisher>(leg), legFit](ViewerDisplay::Plan plan, std::string asker,
                  ScreenShapeVerb::ScreenKind kind) -> QCoro::Task<bool> {
        auto fit = legFit.lock();
        if (!fit)
            co_return false;
        auto building = fit->adoptClientScreen(plan, asker, kind);
        if (!co_await building)
            co_return false;
        co_await announceDisplays(weak, "update");
        co_return true;
    };
    return ScreenShapeVerb::create(std::move(h));
}

std::shared_ptr<DisplayModeVerb> LegControl::makeDisplayMode()
{
    auto leg = publisher_.lock();
    if (!leg)
        return nullptr;
    const std::weak_ptr<Publisher> weak = publisher_;
    const std::weak_ptr<LegControl> self = weak_from_this();
    DisplayModeVerb::Hooks h;
    h.link = responderLink();
    h.curtainUp = [] { return Curtain::shared().isUp(); };
    h.capturedDisplayID = [weak] {
        auto leg = weak.lock();
        return leg ? leg->captureStreamer()->capturedDisplayID() : 0u;
    };
    h.physicalUserActive = [weak](double seconds) {
        auto leg = weak.lock();
        return leg && leg->physicalUserActive(seconds);
    };
    h.forgetListing = [weak] {
        if (auto leg = weak.lock())
            leg->captureStreamer()->forgetCachedContent();
    };
    h.listDisplays = [weak]() -> QCoro::Task<std::optional<std::vector<platform::DisplayInfo>>> {
        auto leg = weak.lock();
        if (!leg)
            co_return std::nullopt;
        auto streamer = leg->captureStreamer();
        std::vector<DisplayInfo> listed;
        try {
            auto reading = streamer->listDisplays();
            listed = co_await reading;
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        std::vector<platform::DisplayInfo> out;
        for (const auto& d : listed) {
            platform::DisplayInfo info;
            info.displayId = d.id;
            info.width = d.w;
            info.height = d.h;
            out.push_back(info);
        }
        co_return out;
    };
    h.restartCapture = [weak]() -> QCoro::Task<void> {
        auto leg = weak.lock();
        if (!leg)
            co_return;
        auto streamer = leg->captureStreamer();
        auto restarting = streamer->restartCapture(false);
        co_await restarting;
    };
    h.clearFocusOverride = [weak] {
        auto leg = weak.lock();
        if (auto injector = leg ? leg->injector() : nullptr)
            injector->clearFocusOverride();
    };
    h.sendDisplays = [weak](std::string reason) { return announceDisplays(weak, std::move(reason)); };
    h.everyViewer = [self] {
        auto control = self.lock();
        return control ? control->everyViewerAcrossLegs() : std::vector<std::string> {};
    };
    return DisplayModeVerb::create(std::move(h));
}

std::shared_ptr<CaptureAppTarget> LegControl::makeCaptureApp()
{
    auto leg = publisher_.lock();
    if (!leg)
        return nullptr;
    const std::weak_ptr<Publisher> weak = publisher_;
    CaptureAppTarget::Hooks h;
    h.link = responderLink();
    h.workspace = leg->workspace();
    const std::weak_ptr<InstalledAppCatalog> catalog = leg->appCatalog();
    h.catalogue = [catalog] {
        std::vector<platform::DesktopEntry> entries;
        if (auto items = catalog.lock()) {
            for (const auto& item : items->entries()) {
                platform::DesktopEntry entry;
                entry.desktopId = item.bundleID;
                entry.name = item.name;
                entry.file = item.path;
                entries.push_back(std::move(entry));
            }
        }
        return entries;
    };
    h.capturedDisplayID = [weak] {
        auto leg = weak.lock();
        return leg ? leg->captureStreamer()->capturedDisplayID() : 0u;
    };
    h.setCaptureFilter
        = [weak](std::optional<std::string> name) { return pointCaptureAt(weak, std::move(name)); };
    h.switchDisplay = [weak](uint32_t display) { return moveCaptureTo(weak, display); };
    h.clearFocusOverride = [weak] {
        if (auto leg = weak.lock())
            leg->clearFocusOverride();
    };
    h.sendDisplays = [weak](std::string reason) { return announceDisplays(weak, std::move(reason)); };
    // The desktop's window manager, for the takeover's activation (main thread; kept for the
    // process, as its watches outlive any one leg).
    h.windowSystem = [workspace = h.workspace]() -> platform::WindowSystem* {
        if (!workspace || workspace->backendName() != "x11")
            return nullptr;
        static platform::WindowSystem* windows
            = platform::makeWindowSystem(platform::WindowSystemBackend::x11).release();
        return windows;
    };
    return CaptureAppTarget::create(std::move(h));
}

std::shared_ptr<SoundVerb> LegControl::makeSound()
{
    auto leg = publisher_.lock();
    if (!leg)
        return nullptr;
    const std::weak_ptr<Publisher> weak = publisher_;
    SoundVerb::Hooks h;
    h.link = responderLink();
    h.ownsStreamer = leg->ownsStreamer();
    // What the capture records goes to this leg's ring while the leg lives and runs.
    auto forwarding = [weak](SoundVerb::AudioSink forward) {
        return [weak, forward = std::move(forward)](const platform::CaptureSample& sample) {
            auto leg = weak.lock();
            if (leg && !leg->stopped() && sample.audioBuffer)
                forward(sample.audioBuffer);
        };
    };
    h.addAudioSink = [weak, forwarding](SoundVerb::AudioSink forward) {
        auto leg = weak.lock();
        if (!leg)
            return QUuid();
        const QUuid id = leg->captureStreamer()->addAudioSink(forwarding(std::move(forward)));
        leg->keepSink(id);
        return id;
    };
    h.removeAudioSink = [weak](QUuid id) {
        auto leg = weak.lock();
        if (!leg)
            return;
        {
            std::lock_guard guard(leg->sinkIDsLock_);
            std::erase(leg->streamerSinkIDs_, id);
        }
        leg->captureStreamer()->removeSinks({ id });
    };
    h.setOnAudioSampleBuffer = [weak, forwarding](SoundVerb::AudioSink forward) {
        if (auto leg = weak.lock())
            leg->captureStreamer()->setOnAudioSampleBuffer(forward
                    ? ScreenStreamer::AudioSink(forwarding(std::move(forward)))
                    : ScreenStreamer::AudioSink());
    };
    h.captureAudio = [weak] {
        auto leg = weak.lock();
        return leg && leg->captureStreamer()->captureAudio();
    };
    h.setCaptureAudio = [weak](bool on) {
        if (auto leg = weak.lock())
            leg->captureStreamer()->setCaptureAudio(on);
    };
    h.restartCapture = [weak] { return restartOnCapturedDisplay(weak); };
    // The client's hook is the process's; every sounding leg's injector stands behind it.
    h.setPostProcessing = SystemAudioHook::shared()->legSetter();
    h.setMicrophone = [weak](bool enabled) { return setLegMicrophone(weak, enabled); };
    return SoundVerb::create(std::move(h));
}

} // namespace kovra
