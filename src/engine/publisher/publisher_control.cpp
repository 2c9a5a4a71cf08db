#include "engine/publisher/publisher_control.h"

#include "engine/access/exec_responder.h"
#include "engine/access/kovra_lock_bridge.h"
#include "engine/access/tunnel_responder.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/session_admission.h"
#include "engine/agent/push_sender.h"
#include "engine/coherence/coherence_responder.h"
#include "engine/control/agent_session_relay.h"
#include "engine/control/app_lists.h"
#include "engine/control/capture_target.h"
#include "engine/control/display_mode_verb.h"
#include "engine/control/drop_viewer_verb.h"
#include "engine/control/fit_screen_verb.h"
#include "engine/control/open_app.h"
#include "engine/control/room_reconnect.h"
#include "engine/control/screen_shape_verbs.h"
#include "engine/control/sound_verb.h"
#include "engine/control/verb_tasks.h"
#include "engine/displays/curtain.h"
#include "engine/displays/fit_state.h"
#include "engine/displays/road_displays.h"
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/app_catalog_keeper.h"
#include "engine/publisher/cable_verbs.h"
#include "engine/publisher/fit_notes.h"
#include "engine/publisher/host_deaf_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_fit.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/data_publish_options.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra {

namespace {

// Responder work runs as free coroutines, so what they use lives in their own frames.
QCoro::Task<void> runAppList(std::shared_ptr<AppListResponder> responder)
{
    co_await responder->sendApps();
}

QCoro::Task<void> runAppIcons(std::shared_ptr<AppListResponder> responder, std::vector<std::string> names)
{
    co_await responder->sendIcons(std::move(names));
}

QCoro::Task<void> runOpenApp(OpenAppResponder::Hooks hooks, std::string name)
{
    co_await OpenAppResponder::openAppAndFollow(std::move(hooks), std::move(name));
}

QCoro::Task<void> runAgentList(std::shared_ptr<AgentSessionRelay> relay, std::string asker)
{
    co_await relay->sendClaudeSessions(std::move(asker));
}

QCoro::Task<void> runAgentTail(
    std::shared_ptr<AgentSessionRelay> relay, std::string asker, std::string sid, int64_t from)
{
    co_await relay->sendClaudeDelta(std::move(asker), std::move(sid), from);
}

// The budget's seed for the room's bandwidth estimate; a leg gone meanwhile seeds nothing.
QCoro::Task<void> seedEstimate(std::weak_ptr<Publisher> weak, VerbTasks::BandwidthSeed seed)
{
    auto leg = weak.lock();
    auto room = leg ? leg->room() : nullptr;
    leg.reset();
    if (!room)
        co_return;
    const bool applied
        = co_await room->kovraSetPublisherBandwidthEstimate(seed.minBps, seed.currentBps, seed.maxBps);
    if (auto again = weak.lock())
        again->plog("bwe: budget seeds " + std::to_string(seed.currentBps / 1000) + "kbps (ceiling "
            + std::to_string(seed.maxBps / 1000) + "kbps)" + (applied ? "" : " REFUSED by libwebrtc"));
}

QCoro::Task<void> publishLossy(std::weak_ptr<parlane::Room> weak, QByteArray payload, std::string to)
{
    auto room = weak.lock();
    if (!room || room->connectionState() != parlane::ConnectionState::connected)
        co_return;
    try {
        parlane::DataPublishOptions options(
            std::nullopt, { parlane::ParticipantIdentity(std::move(to)) }, "control", false);
        co_await room->localParticipant()->publish(std::move(payload), options);
    } catch (const std::exception&) {
        // A lossy reply may be lost; the asker asks again.
    }
}

QCoro::Task<void> sendDisplaysOf(std::weak_ptr<Publisher> weak, std::string reason)
{
    if (auto leg = weak.lock())
        co_await leg->sendDisplays(std::move(reason));
}

QCoro::Task<void> switchCaptureTo(std::weak_ptr<Publisher> weak, uint32_t display)
{
    auto leg = weak.lock();
    if (!leg)
        throw std::runtime_error("the leg is gone");
    auto streamer = leg->captureStreamer();
    leg.reset();
    co_await streamer->switchDisplay(display);
}

bool isAttributed(const ControlSender& sender)
{
    return sender.identity && !sender.identity->empty();
}

} // namespace

std::shared_ptr<LegControl> LegControl::create(std::weak_ptr<Publisher> publisher)
{
    auto leg = publisher.lock();
    const std::string name = leg ? leg->legName() : std::string("leg");
    return std::shared_ptr<LegControl>(new LegControl(std::move(publisher), name));
}

LegControl::LegControl(std::weak_ptr<Publisher> publisher, std::string legName)
    : publisher_(std::move(publisher))
    , legName_(std::move(legName))
{
}

void LegControl::attach(std::shared_ptr<AdmissionLeg> admission)
{
    auto leg = publisher_.lock();
    if (!leg || !admission)
        return;
    ControlDispatcher::Parts parts;
    parts.host = weak_from_this();
    parts.gate = &admission->gate();
    const auto& o = leg->options_.admission;
    parts.floor = o.floor;
    parts.lease = o.lease;
    parts.seats = o.seats;
    parts.leaseEnabled = o.leaseEnabled;
    parts.leaseChanged = o.leaseChanged;
    parts.injector = leg->injector();
    auto dispatcher = std::make_shared<ControlDispatcher>(std::move(parts));
    dispatcher->setAssistMode(leg->assistMode());
    auto sound = makeSound();
    auto captureApp = makeCaptureApp();
    auto fit = makeFit();
    auto screenShape = makeScreenShape();
    auto displayMode = makeDisplayMode();
    registerResponders(*dispatcher, admission);
    std::lock_guard guard(lock_);
    dispatcher_ = std::move(dispatcher);
    admission_ = std::move(admission);
    sound_ = std::move(sound);
    captureApp_ = std::move(captureApp);
    fit_ = std::move(fit);
    screenShape_ = std::move(screenShape);
    displayMode_ = std::move(displayMode);
}

void LegControl::detach()
{
    std::shared_ptr<ControlDispatcher> dispatcher;
    std::shared_ptr<AdmissionLeg> admission;
    std::shared_ptr<SoundVerb> sound;
    std::shared_ptr<CaptureAppTarget> captureApp;
    std::shared_ptr<FitScreenVerb> fit;
    std::shared_ptr<ScreenShapeVerb> screenShape;
    std::shared_ptr<DisplayModeVerb> displayMode;
    {
        std::lock_guard guard(lock_);
        displayMode.swap(displayMode_);
        dispatcher.swap(dispatcher_);
        admission.swap(admission_);
        sound.swap(sound_);
        captureApp.swap(captureApp_);
        fit.swap(fit_);
        screenShape.swap(screenShape_);
    }
    if (sound)
        sound->retire();
    if (captureApp)
        captureApp->retire();
    if (screenShape)
        screenShape->retire();
    // A screen built for this leg's viewer does not outlive the leg.
    auto link = responderLink();
    auto leg = publisher_.lock();
    FitState::shared().release(
        leg ? leg->fit().get() : nullptr, "the leg closed", [link](const std::string& line) {
            if (link.log)
                link.log(line);
        });
    // Released here, outside the lock: the dispatcher first, then the gates it pointed into.
    dispatcher.reset();
    admission.reset();
}

std::optional<std::pair<std::string, double>> LegControl::focusAttribution() const
{
    std::lock_guard guard(lock_);
    return dispatcher_ ? dispatcher_->focusAttribution() : std::nullopt;
}

void LegControl::roomParticipantDidReceiveData(parlane::Room&,
    const std::shared_ptr<parlane::RemoteParticipant>& participant, const std::string& data,
    const std::string&, parlane::EncryptionType)
{
    // Every topic is read alike: viewers send on "control", and the dispatcher tells packets apart.
    std::shared_ptr<ControlDispatcher> dispatcher;
    std::shared_ptr<AdmissionLeg> admission;
    {
        std::lock_guard guard(lock_);
        dispatcher = dispatcher_;
        admission = admission_; // the dispatcher's gates live in it
    }
    if (!dispatcher)
        return;
    // The deaf watch sees a packet whose handling holds the room's callback thread.
    if (admission)
        admission->deafEnter("didReceiveData");
    struct Bracket {
        AdmissionLeg* leg;
        ~Bracket()
        {
            if (leg)
                leg->deafExit();
        }
    } bracket { admission.get() };
    ControlSender sender;
    if (participant) {
        if (const auto identity = participant->identity())
            sender.identity = identity->stringValue();
        sender.name = participant->name().value_or("");
        sender.metadata = participant->metadata();
        sender.attributes = participant->attributes();
    } else if (auto leg = publisher_.lock()) {
        leg->reportUnannouncedSender(); // the host asks its server to announce the sender
    }
    dispatcher->handlePacket(sender, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
}

// ---- the leg ----

void LegControl::log(const std::string& line)
{
    if (auto leg = publisher_.lock())
        leg->plog(line);
}

void LegControl::send(const std::vector<ControlOut>& out)
{
    if (out.empty())
        return;
    std::shared_ptr<AdmissionLeg> admission;
    {
        std::lock_guard guard(lock_);
        admission = admission_;
    }
    if (admission) {
        admission->send(out);
        return;
    }
    if (auto leg = publisher_.lock()) {
        for (const auto& item : out)
            leg->outbox()->enqueueTo(item.payload, item.to);
    }
}

void LegControl::sendLossy(std::function<QByteArray()> payload, const std::string& to)
{
    auto leg = publisher_.lock();
    if (!leg || !payload)
        return;
    std::weak_ptr<parlane::Room> room = leg->room();
    // Built when the send runs, so a clock reply stamps the moment it leaves.
    parlane::detachedDiscarding([room, payload = std::move(payload), to](
                                    parlane::CancelToken) { return publishLossy(room, payload(), to); });
}

std::vector<std::string> LegControl::viewerIdentities()
{
    auto leg = publisher_.lock();
    return leg ? leg->viewerIDs() : std::vector<std::string> {};
}

std::vector<std::string> LegControl::everyViewerAcrossLegs()
{
    auto leg = publisher_.lock();
    if (!leg)
        return {};
    auto* roster = leg->options_.admission.roster ? leg->options_.admission.roster : &LegRoster::shared();
    std::vector<std::string> all = leg->viewerIDs();
    for (const auto& viewer : roster->everyone()) {
        if (std::find(all.begin(), all.end(), viewer.id) == all.end())
            all.push_back(viewer.id);
    }
    return all;
}

int LegControl::viewingDevicesAcrossLegs()
{
    auto leg = publisher_.lock();
    return leg ? std::max(1, leg->viewers()->viewingDevicesStaying()) : 1;
}

void LegControl::noteDrivingInput(const std::string& identity)
{
    InputHeard::noteDrivingInput(legName_, identity, QByteArray(R"("t":"click")"));
}

void LegControl::refreshCaretSoon()
{
    // The leg's focus watcher owns the caret reports; a click asks it for a forced one.
    if (auto leg = publisher_.lock(); leg && leg->focusWatcher())
        leg->focusWatcher()->scheduleCaret(0.12, true);
}

bool LegControl::isHidden(const std::string& identity)
{
    auto leg = publisher_.lock();
    return leg && leg->viewers()->notWatching().contains(identity);
}

bool LegControl::setHidden(const std::string& identity, bool hidden)
{
    auto leg = publisher_.lock();
    if (!leg)
        return false;
    const bool was = leg->viewers()->notWatching().contains(identity);
    if (was == hidden)
        return false;
    leg->viewers()->setNotWatching(identity, hidden);
    return true;
}

bool LegControl::physicalUserActive(double seconds)
{
    auto leg = publisher_.lock();
    return leg && leg->physicalUserActive(seconds);
}

bool LegControl::setScreenSharingInFront(const std::string& identity, std::optional<bool> inFront)
{
    return FitNotes::shared().setScreenSharingInFront(identity, inFront);
}

size_t LegControl::hiddenCount()
{
    auto leg = publisher_.lock();
    return leg ? leg->viewers()->notWatching().size() : 0;
}

void LegControl::announceWatchers()
{
    if (auto leg = publisher_.lock())
        leg->announcements_->announceWatchers(std::nullopt);
}

void LegControl::broadcastOccupants()
{
    std::shared_ptr<AdmissionLeg> admission;
    {
        std::lock_guard guard(lock_);
        admission = admission_;
    }
    if (admission)
        admission->broadcastOccupants();
}

// ---- the shared capture ----

bool LegControl::isStandby()
{
    auto leg = publisher_.lock();
    return leg && leg->captureStreamer()->isStandby();
}

bool LegControl::isCableParked()
{
    auto leg = publisher_.lock();
    return leg && leg->captureStreamer()->isCableParked();
}

void LegControl::setStandby(bool on)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setStandby(on);
}

bool LegControl::pushOneFrame()
{
    auto leg = publisher_.lock();
    return leg && leg->captureStreamer()->pushOneFrame();
}

void LegControl::wakeAndRestart(const std::string& reason)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->wakeAndRestart(reason);
}

uint32_t LegControl::capturedDisplayID()
{
    auto leg = publisher_.lock();
    return leg ? leg->captureStreamer()->capturedDisplayID() : 0;
}

int64_t LegControl::displayLongEdge()
{
    auto leg = publisher_.lock();
    if (!leg)
        return 0;
    auto streamer = leg->captureStreamer();
    const auto record = streamer->displayRecord(streamer->capturedDisplayID());
    if (!record)
        return 0;
    const double scale = std::max(1.0, streamer->pointPixelScale());
    return static_cast<int64_t>(std::max(record->w, record->h) * scale);
}

void LegControl::setShowsCursor(bool on, const std::optional<std::string>& owner)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setShowsCursor(on, owner);
}

void LegControl::noteViewerSize(const std::string& key, int64_t longEdge)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->noteViewerSize(key, longEdge);
}

void LegControl::setCrop(
    double x, double y, double w, double h, int64_t v, const std::optional<std::string>& owner)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setCrop(platform::CaptureRect { x, y, w, h }, v, owner);
}

void LegControl::clearCropForCompany()
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->clearCropForCompany();
}

void LegControl::setConstantFPS(bool on)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setConstantFPS(on);
}

void LegControl::setFPS(int fps)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setFPS(fps);
}

void LegControl::setQuality(int maxDim, int cropLongEdge)
{
    if (auto leg = publisher_.lock())
        leg->captureStreamer()->setQuality(maxDim, cropLongEdge);
}

void LegControl::sendPong(std::optional<int64_t> nonce)
{
    auto leg = publisher_.lock();
    if (!leg)
        return;
    parlane::detachedDiscarding(
        [leg, nonce](parlane::CancelToken) -> QCoro::Task<void> { co_await leg->sendPong(nonce); });
}

void LegControl::handleSpeedProbe(const QByteArray& packet)
{
    if (auto leg = publisher_.lock())
        leg->speedProbes().handleUp(packet);
}

void LegControl::handleSpeedProbeDown(const QByteArray& packet, const std::optional<std::string>& sender)
{
    if (auto leg = publisher_.lock())
        leg->speedProbes().handleDown(packet, sender);
}

CodecDeclarations* LegControl::codecDeclarations()
{
    auto leg = publisher_.lock();
    return leg ? &leg->codecDeclarations() : nullptr;
}

void LegControl::reconcileCodec()
{
    if (auto leg = publisher_.lock())
        leg->reconcileCodec(std::nullopt);
}

// ---- bit rate ----

int64_t LegControl::legDefaultBudget()
{
    auto leg = publisher_.lock();
    return leg ? leg->legDefaultBudget() : 0;
}

bool LegControl::applyEncodeBudget(int64_t bps, int userMbps)
{
    auto leg = publisher_.lock();
    if (!leg)
        return false;
    leg->screenEncodeBudget_ = bps;
    leg->userBudgetMbps_ = userMbps;
    auto track = leg->track();
    return track && leg->published() && track->kovraSetMaxBitrate(bps);
}

void LegControl::seedBandwidthEstimate()
{
    auto leg = publisher_.lock();
    if (!leg || !leg->statsLoop_ || !leg->statsLoop_->enabled())
        return;
    const auto bwe = leg->statsLoop_->policy();
    const auto seed = VerbTasks::budgetSeed(bwe.openingBps, bwe.hardMinBps, bwe.ceilingBps);
    const std::weak_ptr<Publisher> weak = publisher_;
    parlane::spawn([weak, seed](parlane::CancelToken) { return seedEstimate(weak, seed); },
        parlane::CancelToken::create(), parlane::Executor::main());
}

bool LegControl::fitActive()
{
    auto leg = publisher_.lock();
    return leg && leg->fit()->fitActive();
}

// Road mode's work runs on its own thread; the packet's thread does not wait for it.
void LegControl::consolidateDisplays(uint32_t into)
{
    parlane::detachedDiscarding(
        [into](parlane::CancelToken) { return RoadDisplays::consolidateOffMain(into); });
}

void LegControl::restoreDisplays()
{
    parlane::detachedDiscarding([](parlane::CancelToken) { return RoadDisplays::restoreOffMain(); });
}

std::shared_ptr<DisplayModeVerb> LegControl::displayMode() const
{
    std::lock_guard guard(lock_);
    return displayMode_;
}

std::shared_ptr<CaptureAppTarget> LegControl::captureApp() const
{
    std::lock_guard guard(lock_);
    return captureApp_;
}

// ---- room reconnect ----

std::shared_ptr<parlane::Room> LegControl::room()
{
    auto leg = publisher_.lock();
    return leg ? leg->room() : nullptr;
}

void LegControl::resetConnectionState()
{
    auto leg = publisher_.lock();
    if (!leg)
        return;
    leg->ledger_.withdraw();
    leg->ledger_.clearPermissionDenied();
    for (const auto& identity : leg->viewers()->notWatching())
        leg->viewers()->setNotWatching(identity, false);
    leg->resetCodecForReconnect();
}

std::optional<parlane::ConnectOptions> LegControl::reconnectOptions()
{
    auto leg = publisher_.lock();
    if (!leg)
        return std::nullopt;
    std::vector<parlane::IceServerRef> extra;
    {
        std::lock_guard guard(leg->stateLock_);
        extra = leg->connectExtraIceServers_;
    }
    const auto gather = leg->env_.find("KOVRA_HOST_ICE_GATHER");
    const bool gatherOnce
        = gather == leg->env_.end() || QString::fromStdString(gather->second).toLower() != "continual";
    return RoomReconnect::options(std::move(extra), gatherOnce);
}

bool LegControl::injectionAllowed()
{
    auto leg = publisher_.lock();
    return leg && leg->injectionAllowed();
}

void LegControl::roomRejoined(const std::string& name)
{
    log("room rejoined as '" + name + "'; the screen track is published again with the next frame");
    auto leg = publisher_.lock();
    if (leg && !leg->assistMode())
        PushSender::shared().setHostRoom(leg->room() ? leg->room()->name().value_or("") : std::string());
}

// ---- responders ----

ResponderLink LegControl::responderLink() const
{
    auto leg = publisher_.lock();
    if (!leg)
        return {};
    std::weak_ptr<ControlOutbox> outbox = leg->outbox();
    auto link = roomResponderLink(leg->room(), legName_, [outbox](const nlohmann::json& message) {
        if (auto box = outbox.lock())
            box->enqueueControl(message);
    });
    std::weak_ptr<Publisher> weak = publisher_;
    // The link writes "[<leg>] <text>"; the leg's log adds that prefix itself.
    link.log = [weak, prefix = "[" + legName_ + "] "](const std::string& line) {
        auto leg = weak.lock();
        if (!leg)
            return;
        leg->plog(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
    };
    return link;
}

void LegControl::registerResponders(
    ControlDispatcher& dispatcher, const std::shared_ptr<AdmissionLeg>& admission)
{
    auto leg = publisher_.lock();
    if (!leg)
        return;
    const std::weak_ptr<Publisher> weak = publisher_;
    const std::weak_ptr<LegControl> self = weak_from_this();

    // Remote commands and tunnels: the dispatcher has let only the viewer in control through.
    dispatcher.registerResponder(ControlDispatcher::ResponderFamily::exec,
        [weak](const QByteArray& packet, const ControlSender& sender) {
            auto leg = weak.lock();
            auto exec = leg && sender.identity ? leg->execResponder() : nullptr;
            return exec && exec->handle(packet, *sender.identity);
        });
    dispatcher.registerResponder(ControlDispatcher::ResponderFamily::tunnel,
        [weak](const QByteArray& packet, const ControlSender& sender) {
            auto leg = weak.lock();
            auto tunnels = leg && sender.identity ? leg->tunnelResponder() : nullptr;
            return tunnels && tunnels->handle(packet, *sender.identity);
        });

    // Window teleport: packets whose own verb is a window verb, past the floor gate; the leg's
    // attachment is made at the first of them.
    dispatcher.registerResponder(ControlDispatcher::ResponderFamily::coherence,
        [weak](const QByteArray& packet, const ControlSender& sender) {
            const auto verb
                = coherence::peekVerb(std::string_view(packet.constData(), size_t(packet.size())));
            if (verb && verb->rfind("coh.", 0) != 0)
                return false;
            auto leg = weak.lock();
            auto teleports = leg ? leg->coherenceAttachment() : nullptr;
            return teleports && teleports->handle(packet, sender.identity);
        });

    // Application lists and icons (the workspace and catalogue are read on first use).
    dispatcher.registerVerb("listApps", [weak, self](const ControlRequest&) {
        auto leg = weak.lock();
        auto control = self.lock();
        if (!leg || !control)
            return;
        auto workspace = leg->workspace();
        auto catalog = leg->appCatalog();
        if (!workspace || !catalog) {
            leg->plog("listApps: no application list on this desktop (its workspace did not open)");
            return;
        }
        auto responder = std::make_shared<AppListResponder>(control->responderLink(), catalog, workspace);
        parlane::detachedDiscarding([responder](parlane::CancelToken) { return runAppList(responder); });
    });
    dispatcher.registerVerb("appIcon", [weak, self](const ControlRequest& r) {
        auto leg = weak.lock();
        auto control = self.lock();
        if (!leg || !control)
            return;
        auto names = VerbTasks::iconNames(r.msg.names, r.msg.app);
        if (names.empty())
            return;
        auto workspace = leg->workspace();
        auto catalog = leg->appCatalog();
        if (!workspace || !catalog)
            return;
        auto responder = std::make_shared<AppListResponder>(control->responderLink(), catalog, workspace);
        parlane::detachedDiscarding([responder, names = std::move(names)](
                                        parlane::CancelToken) { return runAppIcons(responder, names); });
    });

    // The join handshake again, for a viewer that has not heard the host's displays (the burst at
    // its join can be lost): the displays, the host's name and its state, in that order.
    dispatcher.registerVerb("listDisplays", [weak](const ControlRequest& r) {
        auto leg = weak.lock();
        if (!leg)
            return;
        const std::string name = isAttributed(r.sender) ? *r.sender.identity : std::string("a viewer");
        leg->plog("displays: " + name + " asked for the handshake again (no caps yet on its side)");
        parlane::detachedDiscarding([leg, name](parlane::CancelToken) -> QCoro::Task<void> {
            std::string reason = "asked by " + name;
            co_await leg->sendDisplays(std::move(reason));
            co_await leg->sendHostInfo();
            co_await leg->sendHostState();
        });
    });

    // Every other display as its own stream, beside the shared capture's.
    dispatcher.registerVerb("viewAll", [weak](const ControlRequest&) {
        if (!weak.lock())
            return;
        parlane::spawn(
            [weak](parlane::CancelToken) -> QCoro::Task<void> {
                if (auto leg = weak.lock())
                    co_await leg->enterViewAll();
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    });

    // One display again: view-all ends and the shared capture moves to the display asked for.
    dispatcher.registerVerb("display", [weak](const ControlRequest& r) {
        if (!r.msg.id || !weak.lock())
            return;
        parlane::spawn(
            [weak, display = *r.msg.id](parlane::CancelToken) -> QCoro::Task<void> {
                std::shared_ptr<HostAnnouncements> announcements;
                if (auto leg = weak.lock())
                    announcements = leg->announcements_;
                if (!announcements)
                    co_return;
                auto asked = announcements->displayAsked(display);
                co_await asked;
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    });

    // Open an application and move the capture to its window.
    dispatcher.registerVerb("openApp", [weak, self](const ControlRequest& r) {
        auto leg = weak.lock();
        auto control = self.lock();
        if (!leg || !control || !r.msg.app)
            return;
        OpenAppResponder::Hooks hooks;
        hooks.link = control->responderLink();
        hooks.workspace = leg->workspace();
        if (!hooks.workspace) {
            leg->plog("openApp: no workspace on this desktop; nothing opened");
            return;
        }
        const std::weak_ptr<InstalledAppCatalog> catalog = leg->appCatalog();
        hooks.allowedApp = [catalog](const std::string& name) {
            return allowedApp(name, InstalledAppCatalog::injectorCatalog(catalog));
        };
        hooks.capturedDisplayID = [weak] {
            auto leg = weak.lock();
            return leg ? leg->captureStreamer()->capturedDisplayID() : 0u;
        };
        hooks.switchDisplay = [weak](uint32_t display) { return switchCaptureTo(weak, display); };
        hooks.clearFocusOverride = [weak] {
            if (auto leg = weak.lock())
                leg->clearFocusOverride();
        };
        hooks.sendDisplays = [weak](std::string reason) { return sendDisplaysOf(weak, std::move(reason)); };
        parlane::detachedDiscarding([hooks = std::move(hooks), app = *r.msg.app](
                                        parlane::CancelToken) { return runOpenApp(hooks, app); });
    });

    // The machine's sound to this leg's viewers; a missing "on" counts as off.
    dispatcher.registerVerb("audio", [self](const ControlRequest& r) {
        auto control = self.lock();
        if (!control)
            return;
        std::shared_ptr<SoundVerb> sound;
        {
            std::lock_guard guard(control->lock_);
            sound = control->sound_;
        }
        if (sound)
            sound->setAudio(r.msg.on.value_or(false));
    });

    // One application's windows, or the whole display again, for every leg of the shared capture.
    auto captureTarget = [self](CaptureAppTarget::Request request) {
        auto control = self.lock();
        if (!control)
            return;
        std::shared_ptr<CaptureAppTarget> target;
        {
            std::lock_guard guard(control->lock_);
            target = control->captureApp_;
        }
        if (target)
            target->request(std::move(request));
    };
    dispatcher.registerVerb("captureApp", [captureTarget](const ControlRequest& r) {
        const auto args = VerbTasks::captureAppArgs(r.msg.bundle, r.msg.takeover, r.msg.shape, r.msg.aspect);
        captureTarget({ args.bundle, args.takeover, args.phoneAspect });
    });
    dispatcher.registerVerb("captureDisplay", [captureTarget](const ControlRequest&) { captureTarget({}); });

    // The cable picture: the leg's cable verbs check the ask and answer the asker alone; "pxW"
    // and "pxH" ask for a screen of the viewer's own size.
    dispatcher.registerVerb("cableDisplay", [weak](const ControlRequest& r) {
        if (auto leg = weak.lock(); leg && leg->cable())
            leg->cable()->handleCableDisplay(r.msg.on.value_or(true), r.msg.v, r.msg.via, r.sender.identity,
                CableVerbs::screenAsk(r.msg.pxW, r.msg.pxH, r.msg.hz));
    });

    // More Space: the host's screen shaped to the asking viewer's window.
    dispatcher.registerVerb("fitScreen", [self](const ControlRequest& r) {
        auto control = self.lock();
        if (!control)
            return;
        std::shared_ptr<FitScreenVerb> fit;
        {
            std::lock_guard guard(control->lock_);
            fit = control->fit_;
        }
        if (!fit)
            return;
        auto narrow = [](const std::optional<int64_t>& v) -> std::optional<int> {
            if (!v || *v < 0 || *v > 1'000'000)
                return std::nullopt;
            return static_cast<int>(*v);
        };
        FitScreenVerb::Message m { r.msg.on, narrow(r.msg.pxW), narrow(r.msg.pxH), r.msg.scale,
            narrow(r.msg.hz), r.msg.disp, r.msg.dispName, r.msg.dev };
        fit->handle(m, r.sender.identity, r.msg.who);
    });

    // The viewer's device as an extra screen, or a headless machine's own screen shaped to it.
    auto screenShape = [self](const ControlRequest& r, bool extend) {
        auto control = self.lock();
        if (!control)
            return;
        std::shared_ptr<ScreenShapeVerb> verb;
        {
            std::lock_guard guard(control->lock_);
            verb = control->screenShape_;
        }
        if (!verb)
            return;
        auto narrow = [](const std::optional<int64_t>& v) -> std::optional<int> {
            if (!v || *v < 0 || *v > 1'000'000)
                return std::nullopt;
            return static_cast<int>(*v);
        };
        ScreenShapeVerb::Message m { r.msg.on, narrow(r.msg.pxW), narrow(r.msg.pxH), r.msg.scale, r.msg.zoom,
            narrow(r.msg.hz), r.msg.model, r.msg.idiom };
        if (extend)
            verb->extendScreen(m, r.sender.identity, r.msg.who);
        else
            verb->clientScreen(m, r.sender.identity, r.msg.who);
    };
    dispatcher.registerVerb("extendScreen", [screenShape](const ControlRequest& r) { screenShape(r, true); });

    // A larger screen mode of the captured display, and back.
    dispatcher.registerVerb("dmode", [self](const ControlRequest& r) {
        auto control = self.lock();
        if (!control)
            return;
        if (auto verb = control->displayMode())
            verb->run(r.msg.op.value_or(""), r.msg.id, r.sender.identity.value_or(""));
    });
    dispatcher.registerVerb(
        "clientScreen", [screenShape](const ControlRequest& r) { screenShape(r, false); });

    // The host lock at a viewer's request, through the lock's bridge; the host state follows.
    dispatcher.registerVerb("kovraLock", [weak](const ControlRequest& r) {
        auto leg = weak.lock();
        if (!leg)
            return;
        const bool on = r.msg.on.value_or(true);
        const std::string name = isAttributed(r.sender) ? *r.sender.identity : r.msg.who.value_or("");
        const std::string line = std::string("kovraLock: '") + (on ? "on" : "off") + "' from " + name;
        if (KovraLockBridge::request(on, name))
            leg->plog(line);
        else
            leg->plog(line + " refused: no Kovra Lock on this host");
        parlane::detachedDiscarding([weak](parlane::CancelToken) -> QCoro::Task<void> {
            if (auto leg = weak.lock())
                co_await leg->sendHostState();
        });
    });

    // A remote unlock checks its own sender (the dispatcher hands it over before the floor gate).
    dispatcher.registerVerb("unlock", [weak](const ControlRequest& r) {
        if (auto leg = weak.lock())
            leg->handleUnlock(r.msg, r.sender);
    });

    // The curtain over the host's own screens, raised with the sender's name or lowered, on the
    // main loop (its windows live there).
    dispatcher.registerVerb("curtain", [weak](const ControlRequest& r) {
        auto leg = weak.lock();
        if (!leg)
            return;
        const bool on = r.msg.on.value_or(false);
        const std::string name = on ? leg->curtainName(r.sender.identity.value_or("")) : std::string();
        parlane::Executor::main().post([on, name] {
            if (on) {
                Curtain::shared().setOperatorName(name);
                Curtain::shared().raise();
            } else {
                Curtain::shared().drop("the remote operator ended it");
            }
        });
    });

    // Disconnect another viewer device.
    std::weak_ptr<AdmissionLeg> weakAdmission = admission;
    dispatcher.registerVerb("dropViewer", [weak, self, weakAdmission](const ControlRequest& r) {
        auto leg = weak.lock();
        auto control = self.lock();
        if (!leg || !control)
            return;
        DropViewerVerb::Leg drop;
        drop.link = control->responderLink();
        drop.here = [weak] {
            auto leg = weak.lock();
            std::set<std::string> ids;
            if (leg) {
                for (const auto& [identity, participant] : leg->room()->remoteParticipants())
                    ids.insert(identity.stringValue());
            }
            return ids;
        };
        drop.roster = leg->options_.admission.roster ? leg->options_.admission.roster : &LegRoster::shared();
        drop.rosterKey = weakAdmission.lock().get();
        drop.connectedURL = leg->connectedURL();
        drop.roomName = leg->room()->name();
        DropViewerVerb::handle(
            drop, r.msg.vid, isAttributed(r.sender) ? r.sender.identity : std::nullopt, r.msg.who);
    });

    // The phones' push registrations, bound to this leg's room and to the identity the server
    // stamped on the packet; a message without a token, or from nobody the room names, is ignored.
    auto registerPush = [weak](const ControlRequest& r, bool liveActivity) {
        auto leg = weak.lock();
        if (!leg || !isAttributed(r.sender) || !r.msg.token || r.msg.token->empty())
            return;
        const std::string room = leg->room() ? leg->room()->name().value_or("") : std::string();
        const std::string env = r.msg.env.value_or("prod");
        if (liveActivity)
            PushSender::shared().registerLiveActivity(
                *r.msg.token, env, r.msg.topic, room, *r.sender.identity);
        else
            PushSender::shared().registerDevice(*r.msg.token, env, r.msg.topic, room, *r.sender.identity);
    };
    dispatcher.registerVerb("pushToken", [registerPush](const ControlRequest& r) { registerPush(r, false); });
    dispatcher.registerVerb("laToken", [registerPush](const ControlRequest& r) { registerPush(r, true); });
    dispatcher.registerVerb("laEnded", [](const ControlRequest& r) {
        if (isAttributed(r.sender))
            PushSender::shared().endLiveActivity();
    });

    // The coding agent's transcripts: to the asker alone, only for a primary viewer the floor admits.
    auto relay = std::make_shared<AgentSessionRelay>(responderLink());
    Floor* floor = leg->options_.admission.floor ? leg->options_.admission.floor : &Floor::shared();
    auto admitsReader = [floor](const ControlSender& sender) {
        if (!isAttributed(sender))
            return false;
        const bool primary = SessionAdmission::kind(*sender.identity, sender.metadata, sender.attributes)
            == SessionKind::primary;
        return primary && (!floor->armed() || floor->holder() == sender.identity);
    };
    dispatcher.registerVerb("claudeList", [relay, admitsReader](const ControlRequest& r) {
        if (!relay->admit("claudeList", r.sender.identity, admitsReader(r.sender)))
            return;
        parlane::detachedDiscarding(
            [relay, asker = *r.sender.identity](parlane::CancelToken) { return runAgentList(relay, asker); });
    });
    dispatcher.registerVerb("claudeTail", [relay, admitsReader](const ControlRequest& r) {
        if (!relay->admit("claudeTail", r.sender.identity, admitsReader(r.sender)) || !r.msg.sid)
            return;
        parlane::detachedDiscarding(
            [relay, asker = *r.sender.identity, sid = *r.msg.sid, from = r.msg.from.value_or(0)](
                parlane::CancelToken) { return runAgentTail(relay, asker, sid, from); });
    });
}

} // namespace kovra

namespace kovra {

// ---- the publisher's side ----

QCoro::Task<void> Publisher::reconnectRoom(std::string url, std::string token)
{
    {
        std::lock_guard guard(stateLock_);
        connectedURL_ = url;
    }
    co_await RoomReconnect::run(control_, std::move(url), std::move(token));
}

void Publisher::setQuality(int maxDim, int cropLongEdge)
{
    streamer_->setQuality(maxDim, cropLongEdge);
}

void Publisher::viewerLeftCapture(const std::string& leaver, const std::optional<std::string>& seat)
{
    if (cable_)
        cable_->endFor(leaver, "its viewer left");
    if (seat)
        streamer_->viewerSeatMoved(leaver, *seat);
    else
        streamer_->viewerLeft(leaver);
}

bool Publisher::viewerChoseQuality()
{
    return control_->viewerPickedQuality();
}

std::shared_ptr<platform::Workspace> Publisher::workspace()
{
    std::lock_guard guard(facilitiesLock_);
    if (!options_.workspace)
        options_.workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    return options_.workspace;
}

std::shared_ptr<InstalledAppCatalog> Publisher::appCatalog()
{
    auto desktop = workspace();
    if (desktopApps_) {
        auto keeper = AppCatalogKeeper::shared(desktop);
        return keeper ? keeper->catalog() : nullptr;
    }
    std::lock_guard guard(facilitiesLock_);
    if (!options_.appCatalog && desktop) {
        options_.appCatalog = InstalledAppCatalog::fromWorkspace(desktop);
    }
    return options_.appCatalog;
}

} // namespace kovra
