#include "app/viewer/session/tarnwell_controller.h"

#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/seams/usage_journal.h"
#include "app/viewer/seams/viewer_display.h"
#include "app/viewer/session/frame_grab_request.h"
#include "app/viewer/session/tarnwell_seat.h"
#include "app/viewer/support/json_fields.h"
#include "engine/input/input_clocks.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/video_renderer.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

namespace kovra {

// Counts the host's screen frames for the reveal and the watches until the picture's own frame
// gate is wired in. Frames arrive on the rendering thread; snapshots are read on the main thread.
class ScreenTrackCounter final : public parlane::VideoRenderer, public PictureGate {
public:
    explicit ScreenTrackCounter(const viewer::Clock& clock)
        : clock_(clock)
    {
    }
    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }
    using parlane::VideoRenderer::render;
    void render(const parlane::VideoFrame& frame) override
    {
        std::optional<std::filesystem::path> grab;
        {
            std::lock_guard lock(mutex_);
            grab.swap(grabTo_);
        }
        if (grab) {
            std::string line = "tarnwell: frame grab FAILED (the frame holds no pixels)";
            if (const auto pixels = frame.toCVPixelBuffer())
                FrameGrabRequest::writePng(*pixels, *grab, line);
            DiagLog::shared().log(line);
        }
        const double at = clock_.uptime();
        const int w = frame.dimensions().width, h = frame.dimensions().height;
        std::lock_guard lock(mutex_);
        ++state_.frames;
        if (!state_.first)
            state_.first = at;
        if (w != state_.w || h != state_.h || !state_.changed) {
            state_.w = w;
            state_.h = h;
            state_.stable = 0;
            state_.changed = at;
        }
        ++state_.stable;
        state_.last = at;
    }
    PictureGateSnapshot snapshot() const override
    {
        std::lock_guard lock(mutex_);
        return state_;
    }
    bool requestGrab(const std::filesystem::path& to) override
    {
        std::lock_guard lock(mutex_);
        grabTo_ = to;
        return true;
    }

private:
    const viewer::Clock& clock_;
    mutable std::mutex mutex_;
    PictureGateSnapshot state_;
    std::optional<std::filesystem::path> grabTo_;
};

// The room's callbacks, carried to the main thread; nothing is delivered once the controller is gone.
class TarnwellController::RoomEvents final : public parlane::RoomDelegate {
public:
    explicit RoomEvents(TarnwellController* controller)
        : controller_(controller)
    {
    }

    void roomDidUpdateConnectionState(
        parlane::Room&, parlane::ConnectionState state, parlane::ConnectionState) override
    {
        onMain([state](TarnwellController& c) { c.onConnectionState(state); });
    }
    void roomParticipantDidSubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(
            publication ? publication->track() : nullptr);
        if (!video || !isHost(participant))
            return;
        onMain([video](TarnwellController& c) { c.onScreenTrack(video); });
    }
    void roomParticipantDidUnsubscribeTrack(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        auto video = std::dynamic_pointer_cast<parlane::RemoteVideoTrack>(
            publication ? publication->track() : nullptr);
        if (!video || !isHost(participant))
            return;
        onMain([video](TarnwellController& c) {
            if (c.videoTrack_ == video)
                c.onScreenTrackGone();
        });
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
    template <typename F> void onMain(F body)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target = controller_, body = std::move(body)] {
                if (target && !target->stopped)
                    body(*target);
            },
            Qt::QueuedConnection);
    }
    QPointer<TarnwellController> controller_;
};

namespace {

bool tokenHasViewerMark(const std::optional<std::string>& identity)
{
    return identity && identity->rfind("mac-viewer-", 0) == 0;
}

bool markIsAutomatic(const std::string& identity)
{
    return identity.size() >= 5 && identity.compare(identity.size() - 5, 5, ".auto") == 0;
}

std::optional<std::string> hostOf(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    if (parsed.host().isEmpty())
        return std::nullopt;
    return parsed.host().toStdString();
}

std::string oneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

QCoro::Task<std::optional<std::string>> askFullReconnectToken(
    QPointer<TarnwellController> self, QUrl url, std::string held)
{
    if (!self)
        co_return std::nullopt;
    co_return co_await self->fullReconnectToken(std::move(url), std::move(held));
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

std::map<std::string, double>& TarnwellController::automaticOpens()
{
    static std::map<std::string, double> marks;
    return marks;
}

void TarnwellController::markAutomaticOpen(const std::string& id, double uptime)
{
    automaticOpens()[id.rfind("kovra-", 0) == 0 ? id.substr(6) : id] = uptime;
}

TarnwellController::TarnwellController(std::string wsIn, std::string tokenIn, std::string deviceNameIn)
    : TarnwellController(std::move(wsIn), std::move(tokenIn), std::move(deviceNameIn), Dependencies())
{
}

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
        ownCounter_ = std::make_shared<ScreenTrackCounter>(*clock_);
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
                        queued = nudge ? co_await nudge(id, "restart-capture")
                                       : co_await ViewerAPI::nudge(id, "restart-capture");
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
    regeneratingSince = at ? *at : now();
    reveal_.openGap(*regeneratingSince, "the link was reported lost");
    if (!revealPoll_)
        startRevealPoll();
}

// ---- start and the first join ----------------------------------------------------------------

void TarnwellController::start()
{
    if (started)
        return;
    started = true;
    delete linkTimer_;
    linkTimer_ = repeating(1.0, &TarnwellController::linkTick);
    room_->add(roomEvents_);
    watches_.setDevice(deviceName, deviceId);
    networkObserver_ = notices_->observe("kovra.network.changed", std::nullopt,
        [self = QPointer<TarnwellController>(this)](const viewer::Notification& n) {
            if (!self)
                return;
            auto summary = json_fields::stringField(n.userInfo, "summary");
            self->networkChanged(summary ? *summary : "a new network");
        });
    if (deviceId) {
        const std::string key = deviceId->rfind("kovra-", 0) == 0 ? deviceId->substr(6) : *deviceId;
        auto& marks = automaticOpens();
        const auto mark = marks.find(key);
        const bool recent = mark != marks.end() && now() - mark->second < 60;
        if (mark != marks.end())
            marks.erase(mark);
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
    try {
        co_await room->connect(ws, token, ViewerIce::connectOptions(ws));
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
        scheduleRejoin("connect failed: " + *failure, false);
        co_return;
    }
    connectedAt = now();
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
    cableDisplay.clearAskState();
    hostHeardThisJoin = false;
    hostHeardAt.reset();
    hostIntroAsks = 0;
    hostIntroAskedAt.reset();
    fitScreenChange.reset();
    fitEventScreen.reset();
    fitAsked = false;
    perJoinSignals("connect");
    delete statsTimer_;
    statsTimer_ = repeating(1.0, &TarnwellController::statsTick);
    startRevealPoll();
}

void TarnwellController::perJoinSignals(const std::string& trigger)
{
    floorHello();
    syncRemoteCursorWithRetries(trigger);
}

// ---- recovery ladder --------------------------------------------------------------------------

void TarnwellController::clearRejoinTimer()
{
    delete rejoinTimer_;
    rejoinTimer_ = nullptr;
}

void TarnwellController::scheduleRejoin(const std::string& reason, bool immediate)
{
    if (stopped || rejoining || rejoinTimer_)
        return;
    roadDrops.push_back(wallSeconds());
    markRegenerating();
    double delay = ReconnectPolicy::delay(rejoinAttempts);
    if (immediate)
        delay = 0;
    else if (delay != 0)
        delay *= ReconnectPolicy::jitterLow
            + (ReconnectPolicy::jitterHigh - ReconnectPolicy::jitterLow) * deps_.random01();
    const long long dark = static_cast<long long>(now() - *regeneratingSince);
    log("tarnwell: reconnect attempt " + std::to_string(rejoinAttempts + 1) + " for " + deviceName + " in "
        + oneDecimal(delay) + "s — no picture for " + std::to_string(dark) + "s (" + reason + ")");
    linkTroubleAttempt.set(rejoinAttempts + 1);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, reason] {
        if (rejoinTimer_ == timer)
            rejoinTimer_ = nullptr;
        timer->deleteLater();
        hardResubscribe(reason);
    });
    rejoinTimer_ = timer;
    timer->start(static_cast<int>(std::max(0.01, delay) * 1000));
}

void TarnwellController::reconnectNow(
    std::optional<bool> eventFromRemoteSeat, std::optional<bool> eventFromHands)
{
    const bool remote = eventFromRemoteSeat.value_or(false);
    const bool driven = HardwareInputClock::drivenNow() != HardwareInputClock::Driven::normal;
    if (remote || (driven && !eventFromHands.value_or(false))) {
        log("follow-me: rule B held a reconnect press for " + deviceName + " ("
            + (remote ? "posted by a remote seat" : "this Mac is being driven")
            + "); press it on the Mac you are at");
        return;
    }
    if (stopped) {
        if (*endedReason) {
            stopped = false;
            endedReason.set(std::nullopt);
            phase.set({ PhaseKind::connecting, {} });
        }
        if (stopped)
            return;
    }
    log("tarnwell: manual reconnect requested for " + deviceName + " (attempts so far "
        + std::to_string(rejoinAttempts) + "; a press escalates to the re-resolve rung)");
    clearRejoinTimer();
    if (rejoinAttempts < 6)
        rejoinAttempts = 5;
    markRegenerating();
    manualIntentAt = now();
    scheduleRejoin("requested by the person watching", true);
}

void TarnwellController::retryFromAbsent()
{
    if (watches_.clearAbsentLatch())
        log("connect card: retry pressed for " + deviceName + ", latch cleared");
    reconnectNow();
}

void TarnwellController::networkChanged(const std::string& summary)
{
    if (stopped)
        return;
    if (!rejoinTimer_ && !regeneratingSince) {
        log("tarnwell: network changed to " + summary + " for " + deviceName
            + "; picture still live, no rejoin");
        return;
    }
    if (rejoining) {
        log("tarnwell: network changed to " + summary + " for " + deviceName
            + "; an attempt is already in flight");
        return;
    }
    clearRejoinTimer();
    markRegenerating();
    log("tarnwell: network is back (" + summary + ") for " + deviceName
        + "; retrying now instead of waiting out the backoff (attempts so far "
        + std::to_string(rejoinAttempts) + ")");
    scheduleRejoin("network changed to " + summary, true);
}

void TarnwellController::armAdoptCreds()
{
    adoptObserver_.reset();
    if (!deviceId)
        return;
    adoptObserver_ = notices_->observe("kovraSeatAdoptCreds", std::nullopt,
        [self = QPointer<TarnwellController>(this), id = *deviceId](const viewer::Notification& n) {
            if (!self || n.object != id)
                return;
            auto wsIn = json_fields::stringField(n.userInfo, "ws");
            auto tokenIn = json_fields::stringField(n.userInfo, "token");
            if (!wsIn || !tokenIn)
                return;
            self->adoptCreds({ *wsIn, *tokenIn, json_fields::stringField(n.userInfo, "leg").value_or("") },
                json_fields::boolField(n.userInfo, "legSwitch").value_or(false));
        });
}

QCoro::Task<void> TarnwellController::prepareJoinMark()
{
    QPointer<TarnwellController> alive(this);
    const double t0 = now();
    const auto mint = relayRemint;
    bool retried = false;
    while (true) {
        const std::string tokenBefore = token, wsBefore = ws;
        const bool automatic = wantsAutomaticJoin();
        const std::string label = automatic ? "automatic" : "manual";
        const auto held = ViewerJoinIdentity::identity(tokenBefore);
        if (!tokenHasViewerMark(held) || markIsAutomatic(*held) == automatic)
            co_return;
        if (wsBefore.rfind("wss://", 0) != 0 || !mint) {
            log("tarnwell: " + label + " rejoin for " + deviceName
                + " keeps its token: not a relay seat, or no relay mint wired");
            co_return;
        }
        const double remaining = t0 + 4 - now();
        if (remaining <= 0.2) {
            log("tarnwell: rejoin for " + deviceName
                + ": the mark kept changing inside 4s; presenting the held token");
            co_return;
        }
        auto creds = co_await within(remaining, mint(automatic));
        if (!alive)
            co_return;
        if (token != tokenBefore || ws != wsBefore || wantsAutomaticJoin() != automatic) {
            log("tarnwell: " + label + " mark for " + deviceName
                + " superseded during the mint (credentials or mark changed); preparing for the current "
                  "need");
            if (retried) {
                log("tarnwell: rejoin for " + deviceName
                    + ": the mark kept changing inside 4s; presenting the held token");
                co_return;
            }
            retried = true;
            continue;
        }
        const auto fresh = creds && *creds ? std::optional<NativeSeatCreds>(**creds) : std::nullopt;
        const auto identity = fresh ? ViewerJoinIdentity::identity(fresh->token) : std::nullopt;
        const auto expiry = fresh ? TokenExpiry::exp(fresh->token) : std::nullopt;
        if (!fresh || (expiry && *expiry <= wallSeconds()) || !identity || !tokenHasViewerMark(identity)
            || markIsAutomatic(*identity) != automatic) {
            log("tarnwell: " + label + " rejoin for " + deviceName
                + ": the relay did not mint a marked token in time; presenting the held one");
            co_return;
        }
        const std::string previous = ws;
        ws = fresh->ws;
        token = fresh->token;
        log("tarnwell: " + label + " rejoin for " + deviceName + " marked: joining as " + *identity
            + (fresh->ws != previous ? " on " + fresh->ws : ""));
        co_return;
    }
}

QCoro::Task<std::optional<std::string>> TarnwellController::fullReconnectToken(QUrl url, std::string held)
{
    QPointer<TarnwellController> alive(this);
    const double t0 = now();
    const auto mint = relayRemint;
    const std::string urlText = url.toString().toStdString();
    const auto urlHost = hostOf(urlText);
    bool retried = false;
    while (true) {
        const std::string tokenBefore = token, wsBefore = ws;
        const bool automatic = wantsAutomaticJoin();
        const auto heldIdentity = ViewerJoinIdentity::identity(held);
        if (!tokenHasViewerMark(heldIdentity) || markIsAutomatic(*heldIdentity) == automatic
            || url.scheme() != QLatin1String("wss") || !mint)
            co_return std::nullopt;
        const double remaining = t0 + 4 - now();
        if (remaining <= 0.2) {
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + ": the mark kept changing inside 4s; presenting the held token");
            co_return std::nullopt;
        }
        auto creds = co_await within(remaining, mint(automatic));
        if (!alive)
            co_return std::nullopt;
        if (token != tokenBefore || ws != wsBefore || wantsAutomaticJoin() != automatic) {
            if (retried) {
                log("tarnwell: the SDK's full reconnect for " + deviceName
                    + ": the mark kept changing inside 4s; presenting the held token");
                co_return std::nullopt;
            }
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + ": its mint was superseded; preparing for the current need");
            retried = true;
            continue;
        }
        const auto fresh = creds && *creds ? std::optional<NativeSeatCreds>(**creds) : std::nullopt;
        const auto identity = fresh ? ViewerJoinIdentity::identity(fresh->token) : std::nullopt;
        const auto expiry = fresh ? TokenExpiry::exp(fresh->token) : std::nullopt;
        if (!fresh || hostOf(fresh->ws) != urlHost || (expiry && *expiry <= wallSeconds()) || !identity
            || !tokenHasViewerMark(identity) || markIsAutomatic(*identity) != automatic) {
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + " presents its held token (no marked token for " + urlHost.value_or("?") + " in time)");
            co_return std::nullopt;
        }
        if (hostOf(ws) == urlHost)
            token = fresh->token;
        log("tarnwell: the SDK's full reconnect for " + deviceName + " joins as " + *identity);
        co_return fresh->token;
    }
}

// ---- join-time signals ------------------------------------------------------------------------

void TarnwellController::transmit(const nlohmann::json& message, bool reliable)
{
    if (stopped || !outboxOpen_)
        return;
    const auto verb = json_fields::stringField(message, "t").value_or("");
    if (reliable && (verb == "key" || verb == "click" || verb == "scroll" || verb == "text"))
        watches_.noteReliableInput(now());
    out_->transmit(message, reliable);
}

void TarnwellController::floorHello()
{
    if (floorKnown || floorHelloAttempts > 2)
        return;
    ++floorHelloAttempts;
    const bool alone = room_->remoteParticipants().size() < 2;
    transmit({ { "t", "floor" }, { "a", alone ? "take" : "status" }, { "hello", true } });
    QTimer::singleShot(floorHelloAttempts == 1 ? 400 : 1200, this, [this] {
        if (!stopped)
            floorHello();
    });
}

void TarnwellController::syncRemoteCursor(bool force, const std::string& trigger, int attempt)
{
    if (stopped || phase->kind == PhaseKind::disconnected || !outboxOpen_)
        return;
    const bool hide = controlOn && !pointerAfterimage;
    if (!force && pointerHideAsked && *pointerHideAsked == hide)
        return;
    transmit({ { "t", "cursor" }, { "on", !hide } });
    pointerHideAsked = hide;
    log("tarnwell: cursor verb sent on:" + boolText(!hide) + " trigger=" + trigger
        + " attempt=" + std::to_string(attempt) + " canDrive=" + boolText(controlOn) + " afterimage="
        + boolText(pointerAfterimage) + " floorKnown=" + boolText(floorKnown) + " for " + deviceName);
}

void TarnwellController::syncRemoteCursorWithRetries(const std::string& trigger)
{
    for (auto& t : pointerRetryTimers_)
        delete t;
    pointerRetryTimers_.clear();
    pointerHideAsked.reset();
    syncRemoteCursor(true, trigger, 1);
    for (const auto& [ms, attempt] : { std::pair { 1200, 2 }, std::pair { 4000, 3 } }) {
        auto* t = new QTimer(this);
        t->setSingleShot(true);
        connect(t, &QTimer::timeout, this,
            [this, trigger, attempt = attempt] { syncRemoteCursor(true, trigger, attempt); });
        t->start(ms);
        pointerRetryTimers_.emplace_back(t);
    }
}

void TarnwellController::keySink(std::int64_t code, bool down, std::uint64_t flags)
{
    QMetaObject::invokeMethod(
        this,
        [this, code, down, flags] {
            transmit({ { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags } });
        },
        Qt::QueuedConnection);
}

void TarnwellController::gestureSink(std::int64_t code, bool down, std::uint64_t flags)
{
    QMetaObject::invokeMethod(
        this,
        [this, code, down, flags] {
            transmit({ { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags }, { "gk", 1 } });
        },
        Qt::QueuedConnection);
}

void TarnwellController::rawSink(const std::string& json)
{
    QMetaObject::invokeMethod(
        this,
        [this, json] {
            auto parsed = nlohmann::json::parse(json, nullptr, false);
            if (parsed.is_object())
                transmit(parsed);
        },
        Qt::QueuedConnection);
}

// ---- ticks ------------------------------------------------------------------------------------

void TarnwellController::startRevealPoll()
{
    delete revealPoll_;
    revealPoll_ = repeating(0.1, &TarnwellController::revealTick);
}

void TarnwellController::revealTick()
{
    const bool gapWasOpen = reveal_.pictureGapStartedAt.has_value();
    PictureReveal::Context context;
    context.now = now();
    context.viewWidth = viewPixelWidth;
    context.connectStartedAt = connectStartedAt;
    context.deviceName = deviceName;
    context.log = [this](const std::string& line) { log(line); };
    context.firstFrame = [this](long long ms) {
        UsageStoreSim::shared().firstFrame(UsageStore::sessionKey(deviceId, deviceName), ms);
    };
    const auto outcome = reveal_.tick(gate_->snapshot(), context);
    if (!outcome.sawFrame)
        return;
    if (*connectStage < 5)
        connectStage.set(4);
    manualIntentAt.reset();
    if (gapWasOpen && !reveal_.pictureGapStartedAt) {
        // The picture is back: the link trouble is over and the ladder starts from the bottom.
        regeneratingSince.reset();
        rejoinAttempts = 0;
        linkTroubleAttempt.set(std::nullopt);
    }
    if (reveal_.revealed)
        revealed.set(true);
    if (outcome.stop) {
        delete revealPoll_;
        revealPoll_ = nullptr;
    }
}

RxFields TarnwellController::readReceiveStages()
{
    return rx_.read(videoTrack_ ? videoTrack_->statistics() : nullptr, now(), wallSeconds());
}

void TarnwellController::statsTick()
{
    if (!hostHeardThisJoin && phase->kind == PhaseKind::live && connectedAt && now() - *connectedAt >= 3
        && hostIntroAsks <= 5 && (!hostIntroAskedAt || now() - *hostIntroAskedAt >= 5)) {
        ++hostIntroAsks;
        hostIntroAskedAt = now();
        log("tarnwell: " + deviceName + " has not said what it offers "
            + std::to_string(static_cast<long long>(now() - *connectedAt))
            + " s after connecting; asking it to (ask " + std::to_string(hostIntroAsks) + " of 6)");
        transmit({ { "t", "listDisplays" } });
    }
    const bool presenceEligible
        = phase->kind == PhaseKind::live && hostHeardThisJoin && hostCaps.count("hereIdle");
    std::optional<std::vector<double>> idles;
    if (presenceEligible) {
        const bool hands = hostCaps.count("lease") > 0;
        if (deps_.idles) {
            idles = deps_.idles(hands);
        } else {
            HardwareInputClock::start();
            idles = hands ? HardwareInputClock::handsIdlesNow() : HardwareInputClock::idlesNow();
        }
    }
    watches_.presenceTick(presenceEligible, idles, now());

    const auto snap = gate_->snapshot();
    const int renderedFps = snap.frames - lastStatFrames;
    lastStatFrames = snap.frames;
    const std::string res
        = snap.w > 0 ? std::to_string(snap.w) + "\u00d7" + std::to_string(snap.h) : RxFields::dash;
    const std::string fps = snap.w > 0 ? std::to_string(renderedFps) : RxFields::dash;
    RxFields f = readReceiveStages();
    nlohmann::ordered_json telemetry;
    telemetry["label"] = "native \u00b7 connected";
    telemetry["rtt"] = f.rtt;
    telemetry["kbps"] = f.kbps;
    telemetry["cal"] = RxFields::dash;
    telemetry["rec"] = "0";
    telemetry["res"] = res;
    telemetry["fps"] = fps;
    SessionTelemetry::shared().update(nlohmann::json::parse(telemetry.dump()));
    lastTelemetryLine = telemetry.dump();

    if (snap.w <= 0 || (lastDiagAt && now() - *lastDiagAt < 5))
        return;
    lastDiagAt = now();
    log(RxStages::diagLine(renderedFps, snap.w, snap.h, f));
    if (rx_.lastRx() && RxStages::rawLineDue(diagTick, f, renderedFps, true))
        log(RxStages::rawLine(*rx_.lastRx(), rx_.rxTrace()));
    ++diagTick;
}

// ---- screen events ----------------------------------------------------------------------------

std::optional<TarnwellScreen::Key> TarnwellController::viewScreenKey() const
{
    if (viewScreenDisplayID == 0)
        return std::nullopt;
    return TarnwellScreen::keyOf(viewScreenDisplayID,
        deps_.screenFacts ? deps_.screenFacts(viewScreenDisplayID) : std::nullopt, viewWindowFullScreen);
}

TarnwellScreen::FloorState TarnwellController::fitFloorState() const
{
    TarnwellScreen::FloorFacts f;
    f.hostHasFloorCap = hostCaps.count("floor") > 0;
    f.floorKnown = floorKnown;
    f.floorHolder = floorHolder;
    f.myIdentity = myIdentity();
    f.floorUnknownSince = floorUnknownSince;
    f.connectedAt = connectedAt;
    f.hostHeardAt = hostHeardAt;
    return TarnwellScreen::floorState(f, now());
}

void TarnwellController::viewScreenEvent(TarnwellScreen::Event event)
{
    if (event == TarnwellScreen::Event::displaysChanged)
        fitDisplaysChangedAt = now();
    const auto key = viewScreenKey();
    if (stopped || !connectedAt || !key)
        return;
    if (ViewerDisplaySim::activeID() != 0 && ViewerDisplaySim::activeID() == viewScreenDisplayID)
        return;
    if (!fitAsked)
        return;
    const auto previous = fitEventScreen ? fitEventScreen : fitLastAskScreen;
    fitEventScreen = key->uuid;
    if (previous && *previous == key->uuid) {
        if (event != TarnwellScreen::Event::displaysChanged || fitScreenChange)
            return;
        fitScreenChange = TarnwellScreen::Change { now(), key->uuid, false, true, false };
    } else {
        fitScreenChange = TarnwellScreen::Change { now(), key->uuid,
            event == TarnwellScreen::Event::exitedFullScreen, false, false };
        log("tarnwell: this window is now on " + key->name + " (" + TarnwellScreen::reasonText(event)
            + "); the other Mac follows at once [" + deviceName + "]");
    }
    for (int ms : { 50, 350, 700, 1200 })
        QTimer::singleShot(ms, this, [this] {
            if (!stopped && fitTick)
                fitTick(true);
        });
}

// ---- room callbacks ---------------------------------------------------------------------------

void TarnwellController::onConnectionState(parlane::ConnectionState state)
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
        phase.set({ PhaseKind::connecting, {} });
        scheduleRejoin("the room was disconnected", false);
    }
}

void TarnwellController::onScreenTrack(std::shared_ptr<parlane::RemoteVideoTrack> track)
{
    if (videoTrack_ && ownCounter_ && videoTrack_ != track)
        videoTrack_->removeVideoRenderer(ownCounter_);
    videoTrack_ = std::move(track);
    if (ownCounter_)
        videoTrack_->addVideoRenderer(ownCounter_);
    if (*connectStage < 3)
        connectStage.set(3);
    subscribedAt = now();
    pictureWs = ws;
    rejoinAttempts = 0;
    clearHostSilence("a new host track subscribed");
    startRevealPoll();
}

void TarnwellController::onScreenTrackGone()
{
    if (ownCounter_ && videoTrack_)
        videoTrack_->removeVideoRenderer(ownCounter_);
    videoTrack_.reset();
}

void TarnwellController::onHostData(const std::string&, const std::string& data)
{
    const auto message = nlohmann::json::parse(data, nullptr, false);
    const auto verb = json_fields::stringField(message, "t");
    if (!verb)
        return;
    if (*verb == "pong") {
        const auto n = json_fields::intField(message, "n");
        if (!n || *n == watches_.deafNonce)
            watches_.notePong(now());
        lastPongReceivedAt = now();
        FrozenPictureWatch::Pong pong;
        pong.at = now();
        pong.standby = json_fields::boolField(message, "standby").value_or(false);
        pong.capFps = json_fields::numberField(message, "capFps").value_or(0);
        pong.stalled = json_fields::boolField(message, "stalled").value_or(false);
        pong.viewers = json_fields::intField(message, "viewers");
        frozen.pong = pong;
        clearHostSilence("the host answered a ping");
        if (*hostAway && now() - (*hostAway)->at > 45) {
            hostAway.set(std::nullopt);
            hostAwayInterruptedAt.reset();
        }
    } else if (*verb == "hostAway") {
        if (const auto kind = json_fields::stringField(message, "kind"); kind && !*hostAway)
            hostAway.set(HostAway { *kind, now() });
    } else if (*verb == "displays") {
        hostCaps = TarnwellPointerWire::caps(message);
        hostHeardThisJoin = true;
        hostHeardAt = now();
    } else if (*verb == "floor") {
        floorKnown = true;
        floorHolder = json_fields::stringField(message, "holder");
    }
}

// ---- stop -------------------------------------------------------------------------------------

void TarnwellController::stop(const std::string& reason)
{
    // Not guarded: a second stop repeats every step and finds its resources already gone.
    log("tarnwell: stop(" + reason + ") for " + deviceName);
    stopped = true;
    subscribedAt.reset();
    clearRejoinTimer();
    networkObserver_.reset();
    for (auto* t : { linkTimer_.data(), statsTimer_.data() })
        delete t;
    cableDisplay.teardown("the session stopped");
    cableDisplay.clearAskState();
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
    // The pieces beside the session end with it rather than with the controller's release.
    auto work = std::move(stopWork);
    stopWork.clear();
    for (auto& end : work)
        if (end)
            end();
    onScreenTrackGone();
    auto leaving = [](std::shared_ptr<parlane::Room> room) -> QCoro::Task<void> {
        co_await room->disconnect();
    }(room_);
    (void)leaving; // the task holds the room until it has left
    phase.set({ PhaseKind::disconnected, {} });
}

} // namespace kovra
