#include "app/viewer/session/tarnwell_controller.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/control/control_rules.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/frame_gate.h"
#include "app/viewer/picture/frame_grab_request.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/picture/printf_text.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/seams/viewer_display.h"
#include "app/viewer/session/tarnwell_seat.h"
#include "app/viewer/support/connect_timeline.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "engine/input/input_clocks.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/video_renderer.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QUrl>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

namespace kovra {

// The room's callbacks, carried to the main thread; nothing is delivered once the controller is gone.
class TarnwellController::RoomEvents final : public parlane::RoomDelegate {
public:
    explicit RoomEvents(TarnwellController* controller)
        : controller_(controller)
    {
    }

    void roomDidUpdateConnectionState(
        parlane::Room& room, parlane::ConnectionState state, parlane::ConnectionState) override
    {
        const auto error = room.disconnectError();
        std::string text = error ? error->localizedDescription() : "none";
        onMain([state, text = std::move(text)](TarnwellController& c) { c.onConnectionState(state, text); });
    }
    void roomParticipantDidSubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(
            publication ? publication->track() : nullptr);
        if (!video || !isHost(participant))
            return;
        if (auto name = publication->name(); name.starts_with("window:")) {
            onMain([video, name](TarnwellController& c) {
                c.windowTracks[name] = video;
                c.log("tarnwell: window track subscribed (" + name + ") for " + c.deviceName);
            });
            return;
        }
        onMain([video](TarnwellController& c) { c.onScreenTrack(video); });
    }
    void roomParticipantDidUnsubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        if (!publication || !isHost(participant))
            return;
        auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(publication->track());
        if (auto name = publication->name(); name.starts_with("window:")) {
            if (!video)
                return;
            onMain([video, name](TarnwellController& c) {
                if (auto it = c.windowTracks.find(name); it != c.windowTracks.end() && it->second == video) {
                    c.windowTracks.erase(it);
                    c.log("tarnwell: window track gone (" + name + ") for " + c.deviceName);
                }
            });
            return;
        }
        onMain([video, sid = publication->sid().stringValue()](TarnwellController& c) {
            c.log("tarnwell: track unsubscribed (" + sid + ") for " + c.deviceName);
            if (!video)
                return;
            if (c.videoTrack_ == video) {
                c.onScreenTrackGone();
                return;
            }
            // A new host generation's track arrived before the old one went.
            if (c.videoTrack_ && c.videoTrack_->sid() && c.videoTrack_->sid()->stringValue() != sid)
                c.log("tarnwell: that was the previous generation's track; the live one ("
                    + c.videoTrack_->sid()->stringValue() + ") is unaffected — no hold");
        });
    }
    void roomDidDisconnect(parlane::Room&, const std::optional<parlane::ParlaneError>& error) override
    {
        std::optional<parlane::ParlaneErrorType> kind;
        if (error)
            kind = error->type();
        std::string text = error ? error->localizedDescription() : "none (clean client disconnect)";
        onMain(
            [kind, text = std::move(text)](TarnwellController& c) { c.onDisconnectedWithError(kind, text); });
    }
    void roomParticipantDidReceiveData(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant, const std::string& data,
        const std::string&, parlane::EncryptionType) override
    {
        if (!isHost(participant))
            return;
        const std::string identity = participant->identity()->stringValue();
        onMain([identity, data](TarnwellController& c) { c.onHostData(identity, data); });
    }

private:
    static bool isHost(const std::shared_ptr<parlane::RemoteParticipant>& participant)
    {
        if (!participant)
            return false;
        const auto identity = participant->identity();
        return identity && identity->stringValue().rfind("mac-host", 0) == 0;
    }
    // The room calls from its own threads; the controller lives on the main thread.
    template <typename F> void onMain(F body)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(),
            platform::handedOver([target = controller_, body = std::move(body)] {
                if (target && !target->stopped)
                    body(*target);
            }),
            Qt::QueuedConnection);
    }
    QPointer<TarnwellController> controller_;
};

namespace {

QCoro::Task<std::optional<std::string>> askFullReconnectToken(
    QPointer<TarnwellController> self, QUrl url, std::string held)
{
    if (!self)
        co_return std::nullopt;
    co_return co_await self->fullReconnectToken(std::move(url), std::move(held));
}

// How long a connect may take before it gives up by itself: the signal socket's limit, then the
// first transport's.
double joinLimitSeconds()
{
    const parlane::ConnectOptions plain;
    return plain.socketConnectTimeoutInterval() + plain.primaryTransportConnectTimeout();
}

parlane::RoomOptions sessionRoomOptions()
{
    parlane::RoomOptions options;
    options.adaptiveStream = false;
    options.dynacast = false;
    options.stopLocalTrackOnUnpublish = true;
    options.suspendLocalVideoTracksInBackground = true;
    options.reportRemoteTrackStatistics = true;
    options.singlePeerConnection = false;
    return options;
}

} // namespace

TarnwellController::TarnwellController(
    std::string wsIn, std::string tokenIn, std::string deviceNameIn, Dependencies deps)
    : ws(std::move(wsIn))
    , token(std::move(tokenIn))
    , deviceName(std::move(deviceNameIn))
    , deps_(std::move(deps))
    , clock_(deps_.clock ? deps_.clock : &viewer::Clock::system())
    , notices_(deps_.notices ? deps_.notices : &viewer::NotificationCenter::shared())
    , watches_({}, deviceName, std::nullopt, 1000)
    , reveal_(PictureReveal::revealOnQualityFromEnvironment())
    , rx_([this](const std::string& line) { log(line); })
{
    if (!deps_.random01) {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device {}());
        deps_.random01 = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
    room_ = parlane::Room::create(nullptr, std::nullopt, sessionRoomOptions(), deps_.engineOptions);
    roomEvents_ = std::make_shared<RoomEvents>(this);
    out_ = deps_.messageOut ? deps_.messageOut : std::make_shared<RoomMessageOut>(room_);
    if (deps_.gate) {
        gate_ = deps_.gate;
    } else {
        ownCounter_ = std::make_shared<viewer::TarnwellFrameGate>(*clock_);
        gate_ = ownCounter_;
    }
    watches_ = SeatWatches(
        SeatWatches::Effects { [this](const nlohmann::json& m) { transmit(m); },
            [this](const std::string& line) { log(line); },
            [this](const std::string& reason) { scheduleRejoin(reason, false); },
            [this] { markRegenerating(); }, [this] { notices_->post("kovra.seatInputDeaf", deviceName); },
            [this](const std::string& id) {
                auto task = [](QPointer<TarnwellController> self, std::string id,
                                Dependencies::Nudge nudge) -> QCoro::Task<void> {
                    std::optional<std::string> queued;
                    try {
                        auto nudging
                            = nudge ? nudge(id, "restart-capture") : ViewerAPI::nudge(id, "restart-capture");
                        queued = co_await nudging;
                    } catch (...) {
                    }
                    if (!self)
                        co_return;
                    self->log(queued ? "tarnwell: host revive for " + self->deviceName + " queued as "
                                + *queued + "; the host picks it up within about 15s"
                                     : "tarnwell: host revive for " + self->deviceName
                                + " NOT QUEUED (signed out, or the server refused)");
                }(QPointer<TarnwellController>(this), id, deps_.nudge);
                (void)task;
            } },
        deviceName, std::nullopt, 1000 + static_cast<int>(deps_.random01() * 9000));
    manualIntentAt = now();
    cableDisplay.setClock(clock_);
    if (deps_.defaults)
        cableDisplay.settings = *deps_.defaults;
    cableDisplay.log = [this](const std::string& line) { log(line); };
}

TarnwellController::~TarnwellController()
{
    if (!stopped)
        stop("the session was released");
    room_->remove(roomEvents_);
}

void TarnwellController::log(const std::string& line) const
{
    if (deps_.log)
        deps_.log(line);
    else
        DiagLog::shared().log(line);
}

double TarnwellController::wallSeconds() const
{
    return std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count();
}

QTimer* TarnwellController::repeating(double seconds, void (TarnwellController::*tick)())
{
    auto* timer = new QTimer(this);
    timer->setInterval(static_cast<int>(seconds * 1000));
    connect(timer, &QTimer::timeout, this, [this, tick] {
        if (!stopped)
            (this->*tick)();
    });
    timer->start();
    return timer;
}

std::string TarnwellController::myIdentity() const
{
    if (auto local = room_->localParticipant())
        if (auto identity = local->identity(); identity && !identity->stringValue().empty())
            return identity->stringValue();
    return "lan-viewer";
}

std::string TarnwellController::rebuildKey() const
{
    if (!deviceId || deviceId->empty())
        return deviceName;
    return deviceId->rfind("kovra-", 0) == 0 ? *deviceId : "kovra-" + *deviceId;
}

bool TarnwellController::wantsAutomaticJoin() const
{
    if (!manualIntentAt)
        return true;
    const double since = now() - *manualIntentAt;
    return !(since >= 0 && since < 15);
}

void TarnwellController::markRegenerating(std::optional<double> at)
{
    if (regeneratingSince)
        return;
    // The picture went dark at its last frame, not when a watch noticed it: a gap counted from
    // the notice hides the seconds the watches took (a host gone for half a minute read as 7 s).
    if (!at && gate_) {
        const auto last = gate_->snapshot().last;
        const double t = now();
        if (last && *last <= t && t - *last < kLastFrameReach)
            at = *last;
    }
    regeneratingSince = at ? *at : now();
    reveal_.openGap(*regeneratingSince,
        *hostLeftAt            ? kHostLeftCause
            : *reopened        ? kReopenedCause
            : *hostSilentSince ? kHostSilentCause
                               : "the link was reported lost");
    if (!revealPoll_)
        startRevealPoll();
}

// ---- start and the first join ----------------------------------------------------------------

void TarnwellController::start()
{
    if (started)
        return;
    started = true;
    // The pause since the previous session's last frame is no stall of this one.
    viewer::PresentStages::shared().beginSession();
    delete linkTimer_;
    linkTimer_ = repeating(1.0, &TarnwellController::linkTick);
    room_->add(roomEvents_);
    watches_.setDevice(deviceName, deviceId);
    NetworkChangeSignal::shared().start();
    networkObserver_ = notices_->observe("kovra.network.changed", std::nullopt,
        [self = QPointer<TarnwellController>(this)](const viewer::Notification& n) {
            if (!self)
                return;
            auto summary = json_fields::stringField(n.userInfo, "summary");
            self->networkChanged(summary ? *summary : "a new network");
        });
    // With its own link down the seat looks for the route to the host as soon as the path changes,
    // not on the next tick.
    pathObserver_ = notices_->observe(NetworkChangeSignal::pathSeen, std::nullopt,
        [self = QPointer<TarnwellController>(this)](const viewer::Notification&) {
            if (self && !self->stopped && *self->ownLinkDown)
                self->hostAwayTick();
        });
    if (deviceId) {
        const std::string key = deviceId->rfind("kovra-", 0) == 0 ? deviceId->substr(6) : *deviceId;
        auto& marks = AutomaticOpens::marks();
        const auto mark = marks.find(key);
        const bool recent = mark != marks.end() && now() - mark->second < 60;
        if (mark != marks.end())
            marks.erase(mark);
        openedByApp_ = recent;
        if (recent) {
            manualIntentAt.reset();
            log("tarnwell: " + deviceName
                + " was opened by the app itself (update reopen or auto-start); its joins are automatic");
        } else {
            manualIntentAt = now();
        }
    } else {
        manualIntentAt = now();
    }
    // The hook is not itself a coroutine: its captures would die with the hook call's frame.
    room_->setKovraFullReconnectToken(
        [self = QPointer<TarnwellController>(this)](QUrl url, std::string held) {
            return askFullReconnectToken(self, std::move(url), std::move(held));
        });
    log("tarnwell: connecting to " + ws + " for " + deviceName);
    connectStartedAt = firstConnectSince = now();
    auto task = firstJoin();
    (void)task; // a detached task; it re-checks the controller after every suspension
}

QCoro::Task<void> TarnwellController::firstJoin()
{
    QPointer<TarnwellController> alive(this);
    co_await prepareJoinMark();
    if (!alive)
        co_return;
    if (stopped) {
        firstConnectSince.reset();
        log("tarnwell: " + deviceName + " was closed before its first connect; not connecting");
        co_return;
    }
    connectedWs = ws;
    auto room = room_; // outlives the controller while the connect runs
    const std::string name = deviceName;
    std::optional<std::string> failure;
    std::optional<int> failureCode;
    try {
        const JoinInFlight joining(joinsInFlight_);
        // Named, not a temporary of the await: g++ 12 can destroy such temporaries twice.
        viewer::ConnectTimeline::shared().step(deviceId.value_or(""), "joining the room at " + ws);
        auto connecting = room->connect(ws, token, ViewerIce::connectOptions(ws));
        co_await connecting;
    } catch (const parlane::ParlaneError& e) {
        failure = e.what();
        failureCode = int(e.type());
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!alive || stopped) {
        if (!failure) {
            if (alive) {
                firstConnectSince.reset();
                log("tarnwell: " + name
                    + " was closed during its first connect; disconnecting what it opened");
            }
            co_await room->disconnect();
        }
        co_return;
    }
    firstConnectSince.reset();
    if (failure) {
        log("tarnwell: connect FAILED for " + deviceName + ": " + *failure);
        if (const auto end = TarnwellRecovery::terminalEnd(failureCode, deviceName)) {
            endSession(*end);
            co_return;
        }
        scheduleRejoin("connect failed: " + *failure, false);
        co_return;
    }
    connectedAt = now();
    refusedSinceJoined = 0;
    const auto span = room->connectSpan();
    viewer::ConnectTimeline::shared().step(
        deviceId.value_or(""), span ? "joined: " + span->description() : std::string("joined"));
    watches_.joinConnected();
    phase.set({ PhaseKind::live, {} });
    afterConnect();
    if (connectedWs && *connectedWs != ws) {
        log("tarnwell: " + deviceName + " connected on " + *connectedWs + " while it was handed " + ws
            + "; moving there once");
        scheduleRejoin("credentials for another address arrived during the first connect", false);
    }
}

void TarnwellController::afterConnect()
{
    if (*connectStage < 3)
        connectStage.set(2);
    outboxOpen_ = true;
    cableDisplay.teardown("the session rejoined");
    cableDisplay.clearAskState(true);
    hostHeardThisJoin = false;
    hostHeardAt.reset();
    hostIntroAsks = 0;
    hostIntroAskedAt.reset();
    fitScreenChange.reset();
    fitEventScreen.reset();
    fitAsked = false;
    if (!afterimageObserver_)
        afterimageObserver_ = notices_->observe(viewer::PointerAfterimage::changed, std::nullopt,
            [self = QPointer<TarnwellController>(this)](const viewer::Notification&) {
                if (self)
                    self->syncRemoteCursor(true, "afterimage setting", 1);
            });
    perJoinSignals("connect");
    delete statsTimer_;
    statsTimer_ = repeating(1.0, &TarnwellController::statsTick);
    startRevealPoll();
    // This machine's microphone, lent to the host when the setting asks for it.
    auto mic = KovraMicrophoneSource::roomDependencies(room_);
    if (deps_.defaults)
        mic.defaults = *deps_.defaults;
    mic.automaticOpen = openedByApp_;
    mic.controlOn = [self = QPointer<TarnwellController>(this)] { return self && self->controlOn; };
    micSource = std::make_unique<KovraMicrophoneSource>(deviceName, std::move(mic));
    micSource->applyStoredSetting();
}

void TarnwellController::perJoinSignals(const std::string& trigger)
{
    floorHello();
    syncRemoteCursorWithRetries(trigger);
}

// ---- room callbacks ---------------------------------------------------------------------------

void TarnwellController::onConnectionState(parlane::ConnectionState state, const std::string& errorText)
{
    using parlane::ConnectionState;
    if (state == ConnectionState::reconnecting) {
        // Even when already overtaken by the time it is heard: the link broke, so a gap opens and
        // the picture-back line measures it.
        markRegenerating();
        if (room_->connectionState() == ConnectionState::reconnecting)
            linkTroubleAttempt.set(rejoinAttempts + 1);
        return;
    }
    if (state != room_->connectionState())
        return; // an older state, already overtaken
    if (state == ConnectionState::connected) {
        const bool wasLive = phase->kind == PhaseKind::live;
        if (!firstConnectSince && !rejoining && connectedAt) {
            phase.set({ PhaseKind::live, {} });
            // The room is back, not yet the picture: the trouble stays told until it is (the
            // picture-loss step lets it go), so the card does not go and come back in between.
            if (!regeneratingSince && !*hostSilentSince)
                linkTroubleAttempt.set(std::nullopt);
            if (!wasLive || regeneratingSince) {
                // The room recovered by itself (its quick or full reconnect): the per-join signals again.
                floorHelloAttempts = 0;
                perJoinSignals("room reconnected");
            }
        }
    } else if (state == ConnectionState::disconnected) {
        if (rejoining || firstConnectSince || !connectedAt)
            return;
        // A terminal cause ends the session (its disconnect notice follows); nothing to rejoin.
        if (const auto error = room_->disconnectError();
            error && TarnwellRecovery::terminalEnd(int(error->type()), deviceName))
            return;
        phase.set({ PhaseKind::connecting, {} });
        scheduleRejoin("terminal disconnect (" + errorText + ")", false);
    }
}

void TarnwellController::onScreenTrack(std::shared_ptr<parlane::RemoteVideoTrack> track)
{
    if (videoTrack_ && ownCounter_ && videoTrack_ != track) {
        videoTrack_->removeVideoRenderer(ownCounter_);
        forgetUnseenFrames();
    }
    videoTrack_ = std::move(track);
    if (ownCounter_) {
        ownCounter_->keepFramesOn(videoTrack_);
        videoTrack_->addVideoRenderer(ownCounter_);
    }
    if (*connectStage < 3)
        connectStage.set(3);
    subscribedAt = now();
    if (!regeneratingSince)
        log("tarnwell: subscribed video track for " + deviceName);
    viewer::ConnectTimeline::shared().step(deviceId.value_or(""), "subscribed to the host's screen");
    pictureWs = ws;
    rejoinAttempts = 0;
    clearHostSilence("a new host track subscribed");
    startRevealPoll();
}

void TarnwellController::onScreenTrackGone()
{
    if (ownCounter_ && videoTrack_) {
        videoTrack_->removeVideoRenderer(ownCounter_);
        ownCounter_->keepFramesOn({});
        forgetUnseenFrames();
    }
    videoTrack_.reset();
}

void TarnwellController::forgetUnseenFrames()
{
    // A track the host swaps out before its picture was revealed was never seen (the view may not
    // have taken it yet): the first picture is the next track's.
    if (!reveal_.revealed)
        ownCounter_->startOver();
}

void TarnwellController::onHostData(const std::string&, const std::string& data)
{
    const auto message = nlohmann::json::parse(data, nullptr, false);
    const auto verb = json_fields::stringField(message, "t");
    if (!verb)
        return;
    if (*verb == "pong") {
        if (deps_.hostReadByChannel)
            return;
        FrozenPictureWatch::Pong pong;
        pong.at = now();
        pong.standby = json_fields::boolField(message, "standby").value_or(false);
        pong.capFps = json_fields::numberField(message, "capFps").value_or(0);
        pong.stalled = json_fields::boolField(message, "stalled").value_or(false);
        pong.viewers = json_fields::intField(message, "viewers");
        ++pongsHeard_;
        clearHostSilence("the host answered a ping");
        hostPong(viewer::control::pongAnswers(json_fields::intField(message, "n"), watches_.deafNonce,
                     hostEchoesNonce),
            pong);
    } else if (*verb == "displays") {
        if (!hostHeardThisJoin)
            hostHeardAt = now();
        hostHeardThisJoin = true;
        // After a rejoin the host may still hold this seat's hidden word: the report starts over.
        if (hiddenWordOwed) {
            hiddenWordOwed = false;
            watch.rejoined();
        }
        hostCaps = TarnwellPointerWire::caps(message);
        applyWatch(watch.tick(now(), hostCaps.count("watching") > 0, phase->kind == PhaseKind::live));
        introduceWatching();
    } else if (*verb == "floor") {
        floorKnown = true;
        floorHolder = json_fields::stringField(message, "holder");
    }
}

void TarnwellController::hostPong(bool counted, const FrozenPictureWatch::Pong& pong)
{
    if (counted)
        watches_.notePong(pong.at);
    lastPongReceivedAt = pong.at;
    frozen.pong = pong;
    SessionTelemetry::shared().hostHeard(false);
}

void TarnwellController::onDisconnectedWithError(
    std::optional<parlane::ParlaneErrorType> kind, const std::string& text)
{
    using parlane::ParlaneErrorType;
    if (appSwitcherForget)
        appSwitcherForget("disconnected");
    log("tarnwell: room DISCONNECTED for " + deviceName + " — " + text);
    if (!kind)
        return; // recovery follows from the connection state
    if (const auto end = TarnwellRecovery::terminalEnd(int(*kind), deviceName)) {
        endSession(*end);
        return;
    }
    switch (*kind) {
    case ParlaneErrorType::serverShutdown:
        // A LAN leg's server (or one on this machine) is the host's own: it shuts down when Kovra
        // there quits or stops sharing, so the host is gone rather than the link (a relay's
        // shutdown says nothing of it).
        if (*revealed && !*hostLeftAt
            && (lanEndpoint(ws) || QHostAddress(QUrl(QString::fromStdString(ws)).host()).isLoopback())) {
            hostLeftAt.set(now());
            reveal_.nameGapCause(kHostLeftCause);
            log("tarnwell: " + deviceName + "'s own media server shut down; the host LEFT (Kovra quit or "
                + "stopped sharing on it)");
        }
        break;
    default:
        break;
    }
}

// ---- the end the other side decides, and stop ---------------------------------------------------

void TarnwellController::endSession(const std::string& reason)
{
    if (stopped)
        return;
    log("tarnwell: session ENDED by the server for " + deviceName + " — " + reason);
    clearRejoinTimer();
    stopped = true;
    endedReason.set(reason);
    reveal_.nameGapCause(kReopenedCause);
    regeneratingSince.reset();
    hostSilentSince.set(std::nullopt);
    hostSilentFrameMark.reset();
    hostAway.set(std::nullopt);
    hostAwayInterruptedAt.reset();
    hostLeftAt.set(std::nullopt);
    ownLinkDown.set(false);
    forgetOwnLinkBack();
    hostBack.set(false);
    reopened.set(false);
    hostAnswersAgain.set(false);
    linkTroubleAttempt.set(std::nullopt);
    linkTroubleSeconds.set(0);
    pressStep.set("");
    ladderOwed_ = false;
    phase.set({ PhaseKind::failed, reason });
}

void TarnwellController::stop(const std::string& reason)
{
    // Not guarded: a second stop repeats every step and finds its resources already gone.
    log("tarnwell: stop(" + reason + ") for " + deviceName);
    stopped = true;
    subscribedAt.reset();
    clearRejoinTimer();
    networkObserver_.reset();
    pathObserver_.reset();
    for (auto* t : { linkTimer_.data(), statsTimer_.data() })
        delete t;
    cableDisplay.teardown("the session stopped");
    cableDisplay.clearAskState(false);
    delete revealPoll_;
    for (auto& t : pointerRetryTimers_)
        delete t;
    pointerRetryTimers_.clear();
    for (auto& t : deferredMoves_)
        delete t;
    deferredMoves_.clear();
    outboxOpen_ = false;
    speedProbeObserver_.reset();
    adoptObserver_.reset();
    // The host's last link figures and the last sample end with the session: a later session of
    // this computer starts from its own.
    viewer::LinkStatStore::shared().clear(deviceName);
    viewer::DiagSampleStore::shared().clear(deviceName);
    // The pieces beside the session end with it rather than with the controller's release.
    auto work = std::move(stopWork);
    stopWork.clear();
    for (auto& end : work)
        if (end)
            end();
    if (micSource) {
        micSource->sessionEnded(); // its unpublish runs on in its own task
        micSource.reset();
    }
    onScreenTrackGone();
    leaveRoom();
    phase.set({ PhaseKind::disconnected, {} });
}

void TarnwellController::leaveRoom()
{
    // A leave sent while a connect is under way is dropped by the signal client, and the server
    // would then hold this seat until its time-out: a join in flight is let finish (or fail)
    // first, up to the join's own limit; the join itself leaves what it opened.
    const double limit = joinLimitSeconds();
    if (*joinsInFlight_ > 0)
        log(viewer::printfText(
            "tarnwell: %@ closed while a join is under way; leaving once it ends (at most %.0fs)", deviceName,
            limit));
    auto leaving = [](std::shared_ptr<parlane::Room> room, std::shared_ptr<int> joins, double limit,
                       QPointer<TarnwellController> self) -> QCoro::Task<void> {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (*joins > 0 && std::chrono::steady_clock::now() < until)
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        // A Reconnect since (after an end the other side decided) owns the room again.
        if (self && !self->stopped)
            co_return;
        co_await room->disconnect();
    }(room_, joinsInFlight_, limit, QPointer<TarnwellController>(this));
    (void)leaving; // the task holds the room until it has left
}

} // namespace kovra
