#include "engine/publisher/publisher.h"

#include "engine/access/host_state_watch.h"
#include "engine/access/kovra_lock_bridge.h"
#include "engine/access/unlock_hold.h"
#include "engine/admission/session_admission.h"
#include "engine/agent/push_sender.h"
#include "engine/control/app_catalog.h"
#include "engine/displays/curtain.h"
#include "engine/displays/display_mode_controller.h"
#include "engine/input/clipboard_fidelity.h"
#include "engine/input/clipboard_verbs.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_injector.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/app_catalog_keeper.h"
#include "engine/publisher/chroma_arbiter.h"
#include "engine/publisher/fit_notes.h"
#include "engine/publisher/publisher_control.h"
#include "engine/publisher/stack_sample.h"
#include "engine/streamer/bench_knobs.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/continuation.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_codec.h"
#include "parlane/types/video_parameters.h"
#include "platform/accessibility.h"
#include "platform/input_state.h"
#include "platform/thread_handover.h"

#include <QGuiApplication>
#include <QThread>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace kovra {

namespace {

// A whole number when the whole text is one (no sign, no spaces), else none.
std::optional<int64_t> wholeNumber(const std::string& text)
{
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    return value;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The clipboard this leg relays the host's copies from and writes the viewer's pushes to: the
// options' watch, else the process's (only with a GUI application, which the system board needs).
ClipboardWatch* legClipboardWatch(const PublisherOptions& options)
{
    if (options.clipboardWatch)
        return options.clipboardWatch;
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? &ClipboardWatch::shared() : nullptr;
}

// Runs `fn` with the leg on the main thread, later. The key thread never takes a strong reference
// to a leg: the last one dropping there would end the leg on the thread its shutdown waits for.
// False when there is no application to post to.
bool withLegOnMain(std::weak_ptr<Publisher> weak, std::function<void(Publisher&)> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    QMetaObject::invokeMethod(app, platform::handedOver([weak = std::move(weak), fn = std::move(fn)] {
        if (auto leg = weak.lock())
            fn(*leg);
    }),
        Qt::QueuedConnection);
    return true;
}

} // namespace

LegBudget LegBudget::decide(const std::string& url, const Environment& env, int64_t userBudgetMbps)
{
    LegBudget out;
    const bool relay = startsWith(url, "wss");
    int64_t base = relay ? 20'000'000 : 60'000'000;
    if (auto it = env.find("KOVRA_SCREEN_BUDGET_MBPS"); it != env.end()) {
        // Values whose bits per second overflow 64 bits are outside the accepted input.
        if (auto mbps = wholeNumber(it->second); mbps && *mbps > 0 && *mbps <= INT64_MAX / 1'000'000)
            base = *mbps * 1'000'000;
    }
    out.legDefault = base;
    out.budget = base;
    if (userBudgetMbps >= 1)
        out.budget = userBudgetMbps * 1'000'000;
    if (relay) {
        if (auto it = env.find("KOVRA_RELAY_BUDGET_MBPS"); it != env.end()) {
            const auto mbps = wholeNumber(it->second);
            if (mbps && *mbps >= 1 && *mbps <= 200) {
                out.budget = *mbps * 1'000'000;
                out.logLine = "relay budget overridden to " + std::to_string(*mbps)
                    + "Mbps for this process (KOVRA_RELAY_BUDGET_MBPS, bench only; applied after the viewer "
                      "ceiling)";
            } else {
                // The raw value is shown only when short and plain, as in the bench-knob banner.
                out.logLine = "KOVRA_RELAY_BUDGET_MBPS='" + BenchKnobs::shownValue(it->second)
                    + "' rejected (want 1...200); ceiling unchanged at "
                    + std::to_string(out.budget / 1'000'000) + "Mbps";
            }
        }
    }
    return out;
}

parlane::ConnectOptions legConnectOptions(std::vector<parlane::IceServerRef> extraIceServers, bool gatherOnce)
{
    return parlane::ConnectOptions(true, 10, 0.3, 7.0, 10, 10, 10, {}, std::move(extraIceServers), gatherOnce,
        parlane::IceTransportPolicy::all, false, false, parlane::ProtocolVersion::v16,
        parlane::ClientProtocol::v1);
}

std::shared_ptr<Publisher> Publisher::create(
    std::shared_ptr<ScreenStreamer> sharedStreamer, std::string legName, PublisherOptions options)
{
    // From the first leg on, the codec extensions' lines ("kovraenc: ", "encprobe: ") go to the
    // engine log rather than to standard output alone.
    static std::once_flag codecLogArmed;
    std::call_once(codecLogArmed, [] {
        parlane::KovraVideoPolicy::setLog([](const std::string& line) { log(line); });
        parlane::KovraEncoderProbe::setSink([](const std::string& line) { log(line); });
    });
    std::shared_ptr<Publisher> self(
        new Publisher(std::move(sharedStreamer), std::move(legName), std::move(options)));
    if (self->ownsStreamer_) {
        // The streamer fits the capture to this leg's viewers; 0 once the leg is gone.
        std::weak_ptr<Publisher> weak = self;
        self->streamer_->setViewerCountProvider([weak] {
            auto leg = weak.lock();
            return leg ? leg->viewers_->viewersAcrossLegs() : 0;
        });
    }
    std::weak_ptr<Publisher> weak = self;
    const std::weak_ptr<PublisherLeg> leg = std::static_pointer_cast<PublisherLeg>(self);
    // The leg counts its viewers by the same lease, switch, seats and roster as its admission.
    ViewerTracker::Options tracking;
    tracking.roster = self->options_.admission.roster;
    tracking.seats = self->options_.admission.seats;
    tracking.lease = self->options_.admission.lease;
    tracking.leaseEnabled = self->options_.admission.leaseEnabled;
    self->viewers_ = std::make_shared<ViewerTracker>(leg, std::move(tracking));
    // Which viewers' windows are hidden, and since when, is one host-wide fact for the fit decisions.
    self->viewers_->onHiddenChange
        = [](const std::set<std::string>& before, const std::set<std::string>& after) {
              FitNotes::shared().noteHiddenChange(before, after,
                  std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
          };
    self->announcements_ = HostAnnouncements::create(leg, self->outbox_, self->viewers_);
    self->roomEvents_ = RoomEvents::create(leg, self->viewers_, self->announcements_);
    self->makeCableVerbs();
    DeafWatch::Hooks hooks;
    hooks.callback = [weak]() -> std::optional<std::pair<double, std::string>> {
        auto leg = weak.lock();
        auto admission = leg ? leg->admission() : nullptr;
        return admission ? admission->deafCallback() : std::nullopt;
    };
    hooks.stopped = [weak] {
        auto leg = weak.lock();
        return !leg || leg->stopped();
    };
    hooks.log = [weak](const std::string& line) {
        if (auto leg = weak.lock())
            leg->plog(line);
    };
    hooks.report = [weak](const HostDeafWatch::Verdict& verdict) {
        auto leg = weak.lock();
        if (!leg)
            return;
        std::function<void(const std::string&, const HostDeafWatch::Verdict&)> report;
        {
            std::lock_guard guard(leg->callbackLock_);
            report = leg->onHostDeaf_;
        }
        if (report)
            report(leg->legName_, verdict);
    };
    // At most one sample every 5 minutes across all legs; its line goes to this leg's log.
    hooks.sample = [weak](const std::string& reason) {
        MainStackSample::shared().captureIfDue(reason, [weak](const std::string& line) {
            if (auto leg = weak.lock())
                leg->plog(line);
        });
    };
    self->deafWatch_ = DeafWatch::create(self->legName_, std::move(hooks));
    self->makeFit();
    // The control channel reads the room's data packets once run attaches it to the admission glue.
    self->control_ = LegControl::create(self);
    self->room_->add(self->control_);
    self->makeLegExtras();
    self->watchLease();
    return self;
}

void Publisher::watchLease()
{
    // The lease is the process's: a move on one leg changes who counts as a viewer on every leg.
    HostLease& lease = options_.admission.lease ? *options_.admission.lease : HostLease::shared();
    options_.admission.leaseChanged = [&lease, tap = std::move(options_.admission.leaseChanged)] {
        if (tap)
            tap();
        lease.postChanged();
    };
    const std::weak_ptr<Publisher> weak = weak_from_this();
    leaseToken_ = lease.observeChanges([weak] {
        if (auto leg = weak.lock())
            leg->leaseChanged();
    });
}

void Publisher::leaseChanged()
{
    const auto& enabled = options_.admission.leaseEnabled;
    if (stopped_.load() || !(enabled ? enabled() : HostLease::enabled()))
        return;
    announcements_->announceWatchers(std::nullopt);
    reconcileCodec(std::nullopt);
}

Publisher::Publisher(
    std::shared_ptr<ScreenStreamer> sharedStreamer, std::string legName, PublisherOptions options)
    : legName_(std::move(legName))
    , options_(std::move(options))
    , desktopApps_(!options_.workspace && !options_.appCatalog)
    , env_(options_.env ? *options_.env : processEnvironment())
    , codecMode_(codecModeFrom(env_))
    , feedUngated_([this] {
        auto it = env_.find("KOVRA_FEED_UNGATED");
        return it != env_.end() && it->second == "1";
    }())
    , ledger_(nullptr, [this](const std::string& line) { plog(line); })
    , injector_(options_.makeInjector ? options_.makeInjector()
                                      : std::make_shared<InputInjector>(
                                          InputInjector::Options { {}, platform::sharedAccessibility(), {} }))
{
    // The client's default room options on one peer connection; the connect options come with run.
    parlane::RoomOptions roomOptions;
    roomOptions.singlePeerConnection = true;
    // The screen track outlives its publications: a reconnect or a codec swap publishes the same
    // running track again, which a stopped track (no frame size until restarted) could not be.
    roomOptions.stopLocalTrackOnUnpublish = false;
    room_ = parlane::Room::create(nullptr, std::nullopt, roomOptions, options_.engine);
    if (sharedStreamer) {
        streamer_ = std::move(sharedStreamer);
        ownsStreamer_ = false;
    } else {
        streamer_ = options_.makeOwnStreamer ? options_.makeOwnStreamer() : nullptr;
        ownsStreamer_ = true;
        if (!streamer_)
            throw std::invalid_argument("a publisher without a shared streamer needs makeOwnStreamer");
    }
    streamer_->addConsumer();
}

Publisher::~Publisher() = default;

void Publisher::installInjectorHooks()
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    ClipboardWatch* watch = legClipboardWatch(options_);
    PasteFidelity* notes = watch ? &watch->guard().notes() : &PasteFidelity::shared();
    injector_->onHostTyping
        = [notes](const std::string& typed) { notes->event("host typing " + notes->note(typed)); };
    // The board is read on the main thread; the key thread does not wait for it (a leg going away
    // on the main thread waits for the key thread).
    injector_->onHostPasteChord = [weak, notes] {
        const bool posted = withLegOnMain(weak, [](Publisher& leg) {
            if (ClipboardWatch* board = leg.clipboard_.load())
                board->guard().notes().event(
                    "host ⌘V arriving; pasteboard " + board->guard().pasteboardNote(board->pasteboard()));
        });
        if (!posted)
            notes->event("host ⌘V arriving; pasteboard not read (no application)");
    };
    // Viewer positions are fractions of the picture: of the display the shared capture shows and,
    // for framed ones, of the crop applied to it; the main display whole before the capture runs.
    injector_->liveGeometry = [streamer = streamer_, poster = injector_->poster()] {
        const uint32_t display = streamer->capturedDisplayID();
        if (display == 0)
            return std::pair { poster ? poster->mainDisplay() : 0u, platform::DesktopRect { 0, 0, 1, 1 } };
        const auto crop = streamer->appliedCrop();
        return std::pair { display, platform::DesktopRect { crop.x, crop.y, crop.width, crop.height } };
    };
    // "openApp" reaches only the applications the host lists for its viewers, started from their
    // desktop entries. The key thread holds the catalogue and desktop, never the leg (whose last
    // reference must not drop there).
    injector_->appCatalog = InstalledAppCatalog::injectorCatalog(appCatalog());
    injector_->launchApp
        = [desktop = workspace()](const AppCatalogEntry& entry) -> std::optional<std::string> {
        if (!desktop)
            return std::string("no workspace on this desktop");
        return desktop->open(entry.path);
    };
}

void Publisher::plog(const std::string& text)
{
    log("[" + legName_ + "] " + text);
    if (options_.logTap)
        options_.logTap(text);
}

void Publisher::setOnViewersChanged(std::function<void(int)> f)
{
    std::lock_guard guard(callbackLock_);
    onViewersChanged_ = std::move(f);
}

void Publisher::setOnWatchersChanged(std::function<void(int)> f)
{
    std::lock_guard guard(callbackLock_);
    onWatchersChanged_ = std::move(f);
}

void Publisher::viewersChanged(int count)
{
    std::function<void(int)> f;
    {
        std::lock_guard guard(callbackLock_);
        f = onViewersChanged_;
    }
    if (f)
        f(count);
}

void Publisher::watchersChanged(int count)
{
    std::function<void(int)> f;
    {
        std::lock_guard guard(callbackLock_);
        f = onWatchersChanged_;
    }
    if (f)
        f(count);
}

QCoro::Task<void> Publisher::sendDisplays(std::string reason)
{
    co_await announcements_->sendDisplays(std::move(reason));
}

QCoro::Task<void> Publisher::sendHostInfo()
{
    co_await announcements_->sendHostInfo();
}

QCoro::Task<void> Publisher::sendHostState()
{
    co_await announcements_->sendHostState();
}

void Publisher::setOnViewerJoined(std::function<void(const std::string&, bool)> f)
{
    std::lock_guard guard(callbackLock_);
    onViewerJoined_ = std::move(f);
}

void Publisher::setOnHostDeaf(std::function<void(const std::string&, const HostDeafWatch::Verdict&)> f)
{
    std::lock_guard guard(callbackLock_);
    onHostDeaf_ = std::move(f);
}

void Publisher::setOnKeysNotLanding(std::function<void(const std::string&, std::function<bool()>)> f)
{
    std::lock_guard guard(callbackLock_);
    onKeysNotLanding_ = std::move(f);
}

void Publisher::setOnUnannouncedSender(std::function<void(std::set<std::string>)> f)
{
    std::lock_guard guard(callbackLock_);
    onUnannouncedSender_ = std::move(f);
}

void Publisher::setOnExecActiveChanged(std::function<void(bool)> f)
{
    std::lock_guard guard(callbackLock_);
    onExecActiveChanged_ = std::move(f);
}

void Publisher::noteRemoteWorkActive(bool command, bool active)
{
    std::function<void(bool)> report;
    bool either = false;
    {
        std::lock_guard guard(callbackLock_);
        (command ? execActiveNow_ : tunnelActiveNow_) = active;
        either = execActiveNow_ || tunnelActiveNow_;
        report = onExecActiveChanged_;
    }
    if (report)
        report(either);
}

void Publisher::reportUnannouncedSender()
{
    std::function<void(std::set<std::string>)> report;
    {
        std::lock_guard guard(callbackLock_);
        report = onUnannouncedSender_;
    }
    const auto room = room_;
    if (!report || !room)
        return;
    std::set<std::string> known;
    for (const auto& [identity, participant] : room->remoteParticipants())
        known.insert(identity.stringValue());
    report(std::move(known));
}

void Publisher::releaseModifiers(const std::string& reason)
{
    injector_->releaseModifiers(reason);
}

void Publisher::sendConsentHint(const std::string& app)
{
    nlohmann::json hint { { "t", "hint" }, { "kind", "keyboardOnlyPrompt" }, { "app", app },
        { "message", ConsentPrompt::message() } };
    if (auto holder = hostFloor().holder(); holder && !holder->empty())
        hint["to"] = *holder;
    outbox_->enqueueControl(hint);
}

std::string Publisher::connectedURL()
{
    std::lock_guard guard(stateLock_);
    return connectedURL_;
}

bool Publisher::publishStalled() const
{
    return ledger_.publishStalled(room_->connectionState() == parlane::ConnectionState::connected);
}

std::vector<std::string> Publisher::remoteIdentities() const
{
    std::vector<std::string> ids;
    for (const auto& [identity, participant] : room_->remoteParticipants())
        ids.push_back(identity.stringValue());
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> Publisher::viewerIDs() const
{
    return viewers_->viewerIDs();
}

bool Publisher::hasViewers() const
{
    return viewers_->hasViewers();
}

Floor& Publisher::hostFloor()
{
    return Floor::shared();
}

std::shared_ptr<AdmissionLeg> Publisher::admission() const
{
    std::lock_guard guard(stateLock_);
    return admission_;
}

std::shared_ptr<parlane::LocalVideoTrack> Publisher::track() const
{
    std::lock_guard guard(stateLock_);
    return track_;
}

HostStateWatch& Publisher::hostStateWatch() const
{
    return options_.hostState ? *options_.hostState : HostStateWatch::shared();
}

std::optional<nlohmann::json> Publisher::hostStatePayload()
{
    const auto& watch = hostStateWatch();
    // A person's own hands only: input posted for viewers does not make the host look attended.
    return HostStates::payload(watch.current(), HIDIdle::seconds(), KovraLockBridge::isEngaged(),
        watch.secureInput(), Curtain::shared().isUp());
}

int64_t Publisher::pasteboardChangeCount()
{
    ClipboardWatch* watch = clipboard_.load();
    if (!watch)
        return 0;
    // The board itself is read on the main thread; elsewhere the watch's last poll answers.
    const auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        return watch->pasteboard().changeCount();
    return watch->lastChangeCount();
}

std::set<std::string> Publisher::hiddenSeats()
{
    // A window hidden on any leg keeps its device out of the lone-seat grant.
    auto hidden = FitNotes::shared().hiddenIdentities();
    if (viewers_)
        hidden.merge(viewers_->notWatching());
    return hidden;
}

std::string Publisher::videoCodec()
{
    return codec_.current().codec;
}

void Publisher::noteJoined(const std::string& identity, bool alreadyInRoom)
{
    std::function<void(const std::string&, bool)> joined;
    {
        std::lock_guard guard(callbackLock_);
        joined = onViewerJoined_;
    }
    if (joined) {
        bool probe = false;
        for (const auto& [id, participant] : room_->remoteParticipants()) {
            if (id.stringValue() == identity && participant)
                probe = SessionAdmission::isProbe(identity, participant->attributes());
        }
        joined(identity.empty() ? "?" : identity, probe);
    }
    codec_.noteJoined(identity, uptimeNow());
    wakePointerStream();
    if (!alreadyInRoom)
        reapStalledPublish(identity + " joined");
    // Statistics parked while nobody watched resume for the newcomer.
    reconcileStatsPark(std::nullopt, (identity.empty() ? "?" : identity) + " joined");
}

// ---- run ----

QCoro::Task<void> Publisher::run(
    std::string url, std::string token, std::vector<parlane::IceServerRef> extraIceServers)
{
    if (auto banner = BenchKnobs::bannerOnce())
        plog(*banner);
    // The first leg in the process puts back a screen mode a run that died left changed.
    DisplayModeController::healOnce();

    const auto budget = LegBudget::decide(url, env_, userBudgetMbps_.load());
    legDefaultBudget_ = budget.legDefault;
    screenEncodeBudget_ = budget.budget;
    if (budget.logLine)
        plog(*budget.logLine);

    {
        std::lock_guard guard(stateLock_);
        connectedURL_ = url;
        connectExtraIceServers_ = extraIceServers;
    }
    plog("connecting to " + url + " ...");
    // The join burst's clipboard note reads the board's count through this watch.
    clipboard_ = legClipboardWatch(options_);

    // The leg's admission glue is the room's delegate for joins, departures and control packets.
    auto admissionOptions = options_.admission;
    admissionOptions.legName = legName_;
    admissionOptions.connectedURL = url;
    admissionOptions.outbox = [outbox = outbox_](const QByteArray& payload,
                                  const std::vector<std::string>& to) { outbox->enqueueTo(payload, to); };
    // The leg's control dispatcher reads the packets and uses the admission glue's gates.
    admissionOptions.readsControlPackets = false;
    auto admission = AdmissionLeg::create(room_, shared_from_this(), std::move(admissionOptions));
    {
        std::lock_guard guard(stateLock_);
        admission_ = admission;
    }
    control_->attach(admission);

    if (!extraIceServers.empty()) {
        size_t urls = 0;
        for (const auto& server : extraIceServers)
            urls += server ? server->urls().size() : 0;
        plog("ice: offering " + std::to_string(urls) + " extra ICE url(s) alongside the relay's own");
    }
    const auto gather = env_.find("KOVRA_HOST_ICE_GATHER");
    const bool gatherOnce
        = gather == env_.end() || QString::fromStdString(gather->second).toLower() != "continual";
    plog(std::string("ice: gathering policy ")
        + (gatherOnce ? "once per ICE generation" : "CONTINUAL (KOVRA_HOST_ICE_GATHER=continual, upstream)"));

    // The viewer's "clip", "chunk" and "pf" reach the injector once packets flow: set before them.
    if (auto* watch = legClipboardWatch(options_); watch && !injector_->clipboardHandler) {
        auto verbs = std::make_shared<ClipboardVerbs>(*watch);
        injector_->clipboardHandler = [verbs](const nlohmann::json& message, const std::string& sender) {
            return verbs->handle(message, sender);
        };
    }
    installInjectorHooks();
    co_await room_->connect(url, token, legConnectOptions(extraIceServers, gatherOnce));

    const auto local = room_->localParticipant();
    const auto identity = local && local->identity() ? local->identity()->stringValue() : std::string("?");
    plog("connected to room '" + room_->name().value_or("?") + "' as '" + identity + "'");
    // The phones' pushes follow this host's room (not a remote-help session's).
    if (!assistMode_.load())
        PushSender::shared().setHostRoom(room_->name().value_or(""));

    admission->adoptPresentParticipants();
    deafWatch_->start();
    outbox_->startDraining(std::static_pointer_cast<PublisherLeg>(shared_from_this()));

    auto track = parlane::LocalVideoTrack::createBufferTrack(parlane::Track::screenShareVideoName,
        parlane::Track::Source::screenShareVideo,
        parlane::BufferCaptureOptions(parlane::Dimensions::h1080_169, 15), true);
    watchTrackStatistics(track);
    co_await track->start();
    {
        std::lock_guard guard(stateLock_);
        track_ = track;
        capturer_ = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
    }

    std::weak_ptr<Publisher> weak = weak_from_this();
    auto sink = [weak](const platform::CaptureSample& sample) {
        if (auto leg = weak.lock())
            leg->onFrame(sample);
    };
    if (ownsStreamer_) {
        streamer_->setOnSampleBuffer(sink);
        std::exception_ptr failure;
        try {
            co_await streamer_->start();
        } catch (const StreamerError& error) {
            if (error.domain() == "kovra" && error.code() == 1)
                plog("capture: no display at join — staying in the room without frames; the re-arm watchdog "
                     "starts capture when a display returns");
            else
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            std::rethrow_exception(failure);
    } else {
        const QUuid id = streamer_->addVideoSink(sink);
        keepSink(id);
        // This leg's viewers hear of every rebind of the shared capture until the sink retires.
        streamer_->addCapturedDisplayChangedHandler(id, announcements_->rebindHandler());
    }

    injector_->onKeysNotLanding = [weak](const std::string& reason, std::function<bool()> stillFailing) {
        withLegOnMain(weak, [reason, stillFailing = std::move(stillFailing)](Publisher& leg) {
            std::function<void(const std::string&, std::function<bool()>)> relay;
            {
                std::lock_guard guard(leg.callbackLock_);
                relay = leg.onKeysNotLanding_;
            }
            if (relay)
                relay(reason, stillFailing);
        });
    };
    injector_->onConsentPromptClick = [weak](const std::string& app) {
        withLegOnMain(weak, [app](Publisher& leg) { leg.sendConsentHint(app); });
    };

    startPointerAndCropEcho();
    startFocusWatcher();
    // The installed applications are scanned once per process, in the background.
    if (desktopApps_ && !assistMode_.load()) {
        if (auto keeper = AppCatalogKeeper::shared(workspace()))
            keeper->warmInBackground();
    }
    // The host's copies never go to a remote helper.
    if (auto* watch = legClipboardWatch(options_); watch && !assistMode_.load()) {
        installClipboardRelay(*watch);
        watch->start();
    }
    if (!assistMode_.load())
        installAgentRelay(options_.agentWatch ? *options_.agentWatch : AgentWatch::shared());
    // Every change of the session's state reaches the viewers at once.
    if (!hostStateSink_) {
        const std::weak_ptr<Publisher> weak = weak_from_this();
        hostStateSink_ = hostStateWatch().addSink([weak](HostState) {
            auto leg = weak.lock();
            if (!leg || leg->stopped())
                return;
            parlane::detachedDiscarding(
                [leg](parlane::CancelToken) -> QCoro::Task<void> { co_await leg->sendHostState(); });
        });
        hostStateWatch().start();
    }
    // So does every raise and lift of the curtain (the viewers' switches follow it).
    if (!curtainToken_) {
        const std::weak_ptr<Publisher> weak = weak_from_this();
        curtainToken_ = Curtain::shared().observe([weak](bool) {
            auto leg = weak.lock();
            if (!leg || leg->stopped())
                return;
            parlane::detachedDiscarding(
                [leg](parlane::CancelToken) -> QCoro::Task<void> { co_await leg->sendHostState(); });
        });
    }
    // So does every engage and release of the host lock.
    if (!lockBridgeToken_) {
        const std::weak_ptr<Publisher> weak = weak_from_this();
        // A line the lock told since the last one this leg sent goes to every viewer as a hint.
        lockToldSent_ = KovraLockBridge::lastTold().first;
        lockBridgeToken_ = KovraLockBridge::observe([weak] {
            auto leg = weak.lock();
            if (!leg || leg->stopped())
                return;
            if (auto [number, text] = KovraLockBridge::lastTold(); number > leg->lockToldSent_) {
                leg->lockToldSent_ = number;
                leg->outbox_->enqueueControl(
                    nlohmann::json { { "t", "hint" }, { "kind", "kovraLock" }, { "message", text } });
            }
            parlane::detachedDiscarding(
                [leg](parlane::CancelToken) -> QCoro::Task<void> { co_await leg->sendHostState(); });
        });
    }
    co_await sendDisplays("update");
    co_await sendHostInfo();
    co_await sendHostState();

    plog(std::string("screen capture started; feeding BufferCapturer; input channel ready")
        + (assistMode_.load() ? " (assist mode: ambient subsystems off)" : ""));
    primeFirstPublish();
    startWatchdog();
}

// ---- frames and publishing ----

void Publisher::onFrame(const platform::CaptureSample& sample)
{
    if (stopped_.load())
        return;
    feedIfWatched(sample);
    maybePublish();
}

void Publisher::feedIfWatched(const platform::CaptureSample& sample)
{
    if (!ledger_.admitFrame(hasViewers(), codec_.swapping(), feedUngated_))
        return;
    std::shared_ptr<parlane::BufferCapturer> capturer;
    {
        std::lock_guard guard(stateLock_);
        capturer = capturer_;
    }
    if (capturer)
        capturer->capture(sample);
}

void Publisher::maybePublish()
{
    // Called for every frame: a published leg stops at this one check.
    if (ledger_.published())
        return;
    PublishConditions c;
    c.stopped = stopped_.load();
    c.swappingCodec = codec_.swapping();
    const auto state = room_->connectionState();
    if (state != parlane::ConnectionState::connected)
        c.roomNotConnected = parlane::description(state);
    c.frameCount = streamer_->frameCount();
    std::shared_ptr<parlane::LocalVideoTrack> track;
    {
        std::lock_guard guard(stateLock_);
        track = track_;
        c.hasTrack = track_ != nullptr;
        c.capturerSized = capturer_ && capturer_->dimensions().has_value();
    }
    const auto attempt = ledger_.maybeStart(c);
    if (!attempt)
        return;
    auto self = shared_from_this();
    const auto token = parlane::CancelToken::create();
    {
        std::lock_guard guard(stateLock_);
        attemptInFlight_.emplace(*attempt, token);
    }
    parlane::spawn(
        [self, attempt = *attempt, track](parlane::CancelToken own) -> QCoro::Task<void> {
            auto running = self->publishAttempt(attempt, track, own);
            co_await running;
        },
        token, parlane::Executor::main());
}

QCoro::Task<void> Publisher::publishAttempt(
    int64_t attempt, std::shared_ptr<parlane::LocalVideoTrack> track, parlane::CancelToken token)
{
    // An attempt in flight keeps the statistics loop (and the watchdog on its tick) running; told
    // here, on the main loop, rather than on the thread that delivers frames.
    reconcileStatsPark(std::nullopt, "publish attempt #" + std::to_string(attempt) + " in flight");
    const auto choice = chooseCodecForPublish();
    const std::string& codec = choice.codec;
    const int64_t budget = screenEncodeBudget_.load();
    const Environment env = options_.env ? *options_.env : processEnvironment();

    parlane::VideoPublishOptions options;
    const parlane::VideoEncoding encoding(budget, 60);
    options.encoding = encoding;
    options.screenShareEncoding = encoding;
    options.simulcast = false;
    options.preferredCodec = codec == "h265" ? parlane::VideoCodec::h265() : parlane::VideoCodec::h264();
    if (codec == "h265")
        options.preferredBackupCodec = parlane::VideoCodec::h264();
    options.degradationPreference = kovraDegradationPreference(env);

    std::shared_ptr<parlane::LocalTrackPublication> publication;
    std::optional<parlane::ParlaneError> error;
    try {
        auto publishing = room_->localParticipant()->publish(track, options, token);
        publication = co_await publishing;
    } catch (...) {
        error = parlane::ParlaneError::from(std::current_exception());
        if (!error)
            error = parlane::ParlaneError(parlane::ParlaneErrorType::unknown);
    }
    {
        std::lock_guard guard(stateLock_);
        if (attemptInFlight_ && attemptInFlight_->first == attempt)
            attemptInFlight_.reset();
    }

    if (!error) {
        if (ledger_.succeeded(attempt, publication) == PublishLedger::Result::stale) {
            plog("publish: stale attempt #" + std::to_string(attempt)
                + " completed after its deadline reset — unpublishing it so only the live attempt owns the "
                  "track");
            try {
                co_await room_->localParticipant()->unpublish(publication, true);
            } catch (...) {
            }
            co_return;
        }
        codecPublished(choice);
        reconcileStatsPark(std::nullopt, "published");
        const auto sid = publication ? publication->sid().stringValue() : std::string("?");
        plog("PUBLISHED screen track sid=" + sid + " (simulcast off, degrade="
            + printed(options.degradationPreference) + ", codec=" + codec + (choice.c444 ? " 4:4:4" : "")
            + (choice.ten ? " 10-bit" : "") + ", budget=" + std::to_string(budget / 1'000'000) + "Mbps"
            + (userBudgetMbps_.load() >= 1 ? " (viewer ceiling)" : "") + ")");
        co_await statsLoop_->openBandwidthEstimate();
        co_return;
    }

    codecPublishFailed(choice, error->code());
    const std::string text = error->localizedDescription();
    const auto failure = ledger_.failed(attempt, error->code(), text);
    if (failure.stale) {
        plog("publish: stale attempt #" + std::to_string(attempt)
            + " failed after its deadline reset — ignored: " + error->errorDescription());
        co_return;
    }
    if (failure.alreadyLive) {
        plog("publish: track already live after resume (104) — no republish needed");
        reconcileStatsPark(std::nullopt, "track already live after resume");
        co_return;
    }
    plog("publish error (#" + std::to_string(failure.recentFailures)
        + " in 60s): " + error->errorDescription());
    reconcileStatsPark(std::nullopt, "publish failed");
    if (error->code() == 101) {
        bool sized = false;
        {
            std::lock_guard guard(stateLock_);
            sized = capturer_ && capturer_->dimensions().has_value();
        }
        plog("publish timeout: " + PublishWait::name(text) + "; "
            + formatText("%.1f", failure.secondsSinceStart) + "s after attempt #" + std::to_string(attempt)
            + " began, leg=" + legName_ + ", this leg wanted " + (choice.c444 ? "4:4:4" : "4:2:0")
            + ", room on " + (ChromaArbiter::inForce().c444 ? "4:4:4" : "4:2:0")
            + ", viewers=" + std::to_string(room_->remoteParticipants().size())
            + ", capturer sized=" + (sized ? "true" : "false"));
    }
    if (failure.permissionDenied)
        plog("publish PERMISSION DENIED (stale token on resumed session) — halting retries; watchdog "
             "rebuilds this "
             "leg with a fresh token");
}

void Publisher::reapStalledPublish(const std::string& reason)
{
    const auto reaped = ledger_.reapStalled();
    if (!reaped)
        return;
    // The reset attempt may still be waiting (on the server's answer, say): it is given up, or the
    // republish would wait in the room's publish queue behind it.
    std::optional<parlane::CancelToken> abandoned;
    {
        std::lock_guard guard(stateLock_);
        if (attemptInFlight_ && attemptInFlight_->first == reaped->attempt)
            abandoned = std::exchange(attemptInFlight_, std::nullopt)->second;
    }
    if (abandoned)
        abandoned->cancel();
    plog("publish stalled: attempt #" + std::to_string(reaped->attempt) + " in flight "
        + std::to_string(reaped->seconds) + "s with no publication (codec=" + videoCodec()
        + ", viewers=" + std::to_string(room_->remoteParticipants().size())
        + ", swap=" + (codec_.swapping() ? "true" : "false") + ", " + reason
        + ") — resetting so the next frame republishes");
    reconcileStatsPark(std::nullopt, "stalled publish reset");
}

void Publisher::primeFirstPublish()
{
    std::weak_ptr<Publisher> weak = weak_from_this();
    const int cycles = options_.primeCycles;
    const double pause = options_.primeInterval;
    parlane::spawn(
        [weak, cycles, pause](parlane::CancelToken token) -> QCoro::Task<void> {
            bool pushedOrWoke = false;
            bool pushLogged = false;
            bool woke = false;
            for (int cycle = 0; cycle < cycles; ++cycle) {
                try {
                    co_await parlane::taskSleep(pause, token);
                } catch (...) {
                    co_return;
                }
                auto leg = weak.lock();
                if (!leg || leg->stopped()
                    || leg->room_->connectionState() != parlane::ConnectionState::connected
                    || leg->published()) {
                    if (leg && pushedOrWoke)
                        leg->plog("prime: this leg has published; no more frames asked for");
                    co_return;
                }
                if (leg->streamer_->pushOneFrame()) {
                    pushedOrWoke = true;
                    if (!pushLogged && !woke)
                        leg->plog(
                            "prime: joined with no first frame (the shared capture is resting); sending the "
                            "last captured frame again until this leg publishes");
                    pushLogged = true;
                } else if (!woke) {
                    woke = true;
                    pushedOrWoke = true;
                    leg->plog(
                        "prime: joined with no first frame and the capture has none to give; waking it once");
                    leg->streamer_->wakeAndRestart("a leg that just joined needs its first frame");
                }
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

void Publisher::startWatchdog()
{
    // The publish watchdog's periodic check; the statistics loop, when it runs, ticks it too.
    std::weak_ptr<Publisher> weak = weak_from_this();
    const double interval = options_.watchdogInterval;
    parlane::spawn(
        [weak, interval](parlane::CancelToken token) -> QCoro::Task<void> {
            for (;;) {
                try {
                    co_await parlane::taskSleep(interval, token);
                } catch (...) {
                    co_return;
                }
                auto leg = weak.lock();
                if (!leg || leg->stopped())
                    co_return;
                leg->reapStalledPublish("narrator tick");
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

// ---- sinks ----

void Publisher::keepSink(const QUuid& id)
{
    {
        std::lock_guard guard(sinkIDsLock_);
        if (!sinkIDsRetired_) {
            streamerSinkIDs_.push_back(id);
            return;
        }
    }
    streamer_->removeSinks({ id });
}

void Publisher::retireSinks()
{
    std::vector<QUuid> ids;
    {
        std::lock_guard guard(sinkIDsLock_);
        sinkIDsRetired_ = true;
        ids.swap(streamerSinkIDs_);
    }
    if (!ids.empty())
        streamer_->removeSinks(ids);
}

} // namespace kovra
