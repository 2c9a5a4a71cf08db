#include "app/viewer/open/native_session.h"

#include "app/account/device_identity.h"
#include "app/host/display_keepalive.h"
#include "app/host/host_controller.h"
#include "app/journal/usage_store.h"
#include "app/lock/lock_controller.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/control/control_room.h"
#include "app/viewer/control/tarn_decisions.h"
#include "app/viewer/input/current_input.h"
#include "app/viewer/input/follow_me.h"
#include "app/viewer/input/host_lock.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/picture/lease_seat.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/picture/mac_fit_ask.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/seams/viewer_display.h"
#include "app/viewer/support/connect_timeline.h"
#include "app/viewer/support/picture_fit.h"
#include "app/viewer/support/viewer_clock.h"
#include "app/viewer/teleport/tarnwell_attention.h"
#include "app/viewer/teleport/tarnwell_navigator.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "app/viewer/web/clipboard_bridge.h"
#include "engine/admission/floor.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/session_admission.h"
#include "engine/control/lease_notices.h"
#include "engine/input/input_clocks.h"
#include "parlane/core/room_delegate.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/track/remote_video_track.h"
#include "platform/defaults.h"
#include "platform/distributed_notifications.h"
#include "platform/secure_input.h"
#include "platform/thread_handover.h"
#include "platform/vnc_viewer_front.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <variant>

namespace kovra::viewer {

// Hands the room's data packets to the control channel; the channel's own reader takes them on the
// room's delivering thread. The room's joins and connection changes go to the session on the main
// thread. Detached before the channel goes.
class NativeSession::RoomFeed final : public parlane::RoomDelegate,
                                      public std::enable_shared_from_this<RoomFeed> {
public:
    RoomFeed(control::ControlChannel* channel, NativeSession* session)
        : channel_(channel)
        , session_(session)
    {
    }
    void detach()
    {
        std::lock_guard lock(mutex_);
        channel_ = nullptr;
        session_ = nullptr;
    }
    void roomParticipantDidConnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& participant) override
    {
        std::string identity = "?";
        if (participant)
            if (const auto id = participant->identity())
                identity = id->stringValue();
        onMain([identity](NativeSession& session) { session.participantJoined(identity); });
    }
    void roomDidUpdateConnectionState(
        parlane::Room& room, parlane::ConnectionState to, parlane::ConnectionState from) override
    {
        const auto error = room.disconnectError();
        std::string text = error ? error->localizedDescription() : "none";
        onMain([from, to, text = std::move(text)](
                   NativeSession& session) { session.connectionChanged(from, to, text); });
    }
    void roomParticipantDidReceiveData(parlane::Room&,
        const std::shared_ptr<parlane::RemoteParticipant>& participant, const std::string& data,
        const std::string&, parlane::EncryptionType) override
    {
        std::optional<std::string> sender;
        if (participant)
            if (const auto identity = participant->identity())
                sender = identity->stringValue();
        if (const auto awaited = awaitedPong_.load(); awaited != noPong && isPong(data, awaited))
            pongHeard_ = true;
        std::lock_guard lock(mutex_);
        if (channel_)
            channel_->receivePacket(sender, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    }
    /// From now on, watches for the host's answer to the ping numbered `nonce`.
    void awaitPong(std::int64_t nonce)
    {
        pongHeard_ = false;
        awaitedPong_ = nonce;
    }
    bool pongHeard() const { return pongHeard_; }

private:
    static constexpr std::int64_t noPong = 0;
    static bool isPong(const std::string& data, std::int64_t nonce)
    {
        if (data.find("\"pong\"") == std::string::npos)
            return false;
        const auto message = nlohmann::json::parse(data, nullptr, false);
        if (!message.is_object() || message.value("t", "") != "pong")
            return false;
        const auto n = message.find("n");
        return n != message.end() && n->is_number_integer() && n->get<std::int64_t>() == nonce;
    }

    template <typename F> void onMain(F body)
    {
        // Marked as a hand-over: what the delegate thread read is used on the main thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(),
            platform::handedOver([feed = weak_from_this(), body = std::move(body)] {
                const auto self = feed.lock();
                if (!self)
                    return;
                NativeSession* session = nullptr;
                {
                    std::lock_guard lock(self->mutex_);
                    session = self->session_;
                }
                // Detached on this thread before the session goes, so it is alive here.
                if (session)
                    body(*session);
            }),
            Qt::QueuedConnection);
    }

    std::mutex mutex_;
    control::ControlChannel* channel_;
    NativeSession* session_;
    std::atomic<std::int64_t> awaitedPong_ { noPong };
    std::atomic<bool> pongHeard_ { false };
};

// The controller's own messages (floor hello, watches, pointer sync) take the channel's one road.
class NativeSession::ChannelOut final : public SessionMessageOut {
public:
    explicit ChannelOut(control::ControlChannel* channel)
        : channel_(channel)
    {
    }
    void transmit(const nlohmann::json& message, bool reliable) override
    {
        if (channel_)
            channel_->send(message, reliable);
    }
    control::ControlChannel* channel_;
};

namespace {

MacFitAsk::ScreenChange pictureChange(const control::FitScreenChange& c)
{
    MacFitAsk::ScreenChange out;
    out.secondsAgo = c.secondsAgo;
    if (c.remembered)
        out.remembered = MacFitAsk::SizeI { c.remembered->first, c.remembered->second };
    out.fullScreen = c.fullScreen;
    out.fullScreenOwed = c.fullScreenOwed;
    out.hostAnswersSaved = c.hostAnswersSaved;
    out.askedRemembered = c.askedRemembered;
    out.savedAskedSecondsAgo = c.savedAskedSecondsAgo;
    out.hostHasNoShape = c.hostHasNoShape;
    out.hidden = c.hidden;
    return out;
}

std::optional<MacFitAsk::SizeI> pictureSize(const std::optional<std::pair<int, int>>& size)
{
    if (!size)
        return std::nullopt;
    return MacFitAsk::SizeI { size->first, size->second };
}

// The fit tick's facts put to the picture's decision, and its answer back.
control::FitDecide pictureFitDecision()
{
    control::FitDecide fit;
    fit.decide = [](const control::FitInput& in) {
        MacFitAsk::Input m;
        m.enabled = in.enabled;
        m.hostSupports = in.hostSupports;
        m.canDrive = in.canDrive;
        m.viewPx = { in.viewW, in.viewH };
        m.viewPxSettled = in.viewPxSettled;
        m.streamPx = { in.streamW, in.streamH };
        m.streamStable = in.streamStable;
        m.asks = in.asks;
        m.lastAsk = pictureSize(in.lastAsk);
        m.lastAskSecondsAgo = in.lastAskSecondsAgo;
        if (in.refusal)
            m.refusal = MacFitAsk::Refusal { in.refusal->first, in.refusal->second };
        m.opening = pictureSize(in.opening);
        m.arriving = in.arriving;
        if (in.screenChange)
            m.screenChange = pictureChange(*in.screenChange);
        m.floor = static_cast<MacFitAsk::FloorState>(static_cast<int>(in.floor));
        const auto decision = MacFitAsk::decide(m);
        if (const auto* ask = std::get_if<MacFitAsk::Ask>(&decision))
            return control::FitDecision { control::FitDecision::Kind::ask, ask->pxW, ask->pxH, {} };
        if (const auto* wait = std::get_if<MacFitAsk::Wait>(&decision))
            return control::FitDecision { control::FitDecision::Kind::wait, 0, 0, wait->reason };
        return control::FitDecision { control::FitDecision::Kind::askSaved, 0, 0, {} };
    };
    fit.hiddenMayAsk = [](const std::optional<control::FitScreenChange>& change, bool screenSharingInFront) {
        return MacFitAsk::hiddenMayAsk(
            change ? std::optional(pictureChange(*change)) : std::nullopt, screenSharingInFront);
    };
    return fit;
}

} // namespace

std::shared_ptr<NativeSession> NativeSession::create(Options options)
{
    return std::shared_ptr<NativeSession>(new NativeSession(std::move(options)));
}

NativeSession::NativeSession(Options options)
    : options_(std::move(options))
{
    control::ControlChannel::Parts parts;
    parts.session = this;
    parts.deviceName = options_.deviceName;
    parts.deviceId = options_.deviceId;
    // The fit asks: the picture's decision, and the sizes the host carried out kept per screen.
    parts.fitDecide = pictureFitDecision();
    fitMemory_ = std::make_unique<control::FitSizeMemory>(platform::Defaults::standard().file());
    parts.fitMemory = fitMemory_.get();
    channel_ = std::make_unique<control::ControlChannel>(std::move(parts));
    out_ = std::make_shared<ChannelOut>(channel_.get());

    TarnwellController::Dependencies deps;
    deps.messageOut = out_;
    deps.hostReadByChannel = true;
    deps.engineOptions = options_.engineOptions;
    // This computer's own host lock covers the window: unseen unless somebody views this computer.
    deps.hostLockEngaged = [] { return KovraLockController::engagedNow(); };
    deps.hostKeepaliveRunning = [] { return HostController::shared().displayKeepalive().running(); };
    // The desktop's VNC viewer in front of this session, asked of $DISPLAY as secure input is.
    deps.screenSharingInFront
        = [front = std::make_shared<platform::VncViewerFront>()] { return front->inFront(); };
    // The window's screen, named for the fit's per-screen memory.
    deps.screenFacts = [](std::uint32_t number) -> std::optional<ScreenFacts> {
        if (auto name = TarnwellScreenContainer::screenName(number))
            return ScreenFacts { *name, {} };
        return std::nullopt;
    };
    controller_ = std::make_unique<TarnwellController>(
        options_.creds.ws, options_.creds.token, options_.deviceName, std::move(deps));
    controller_->deviceId = options_.deviceId;
    // Fresher credentials for this device (a later open of it, the leg failover) reach this seat.
    controller_->armAdoptCreds();
    controller_->reladder = options_.reladder;
    controller_->remint = options_.remint;
    controller_->relayRemint = options_.relayRemint;
    controller_->stopWork.push_back([walks = options_.walks] { walks.cancel(); });
    controller_->fitTick = [this](bool extra) { fitTick(extra); };
    controller_->leaseTick = [this] { channel_->leaseTick(); };
    controller_->codecCheck
        = [this](bool framesFlowing, int longEdge) { channel_->codecCheck(framesFlowing, longEdge); };
    controller_->showCablePicture = [this](QWidget* view) {
        if (onCablePicture)
            onCablePicture(view);
    };
    controller_->appSwitcherForget
        = [this](const std::string& reason) { channel_->appSwitcherForget(reason); };
    controller_->leaseShadeShown = [this] { return channel_->state().leaseShade.has_value(); };
    // A granted lease claim may bring this window forward: only where the person lets the lease
    // follow them to this computer, and never over a secure prompt (the key tap refines this while
    // it runs for the window).
    channel_->followHere
        = [] { return SystemColdOpenFacts(platform::Defaults::standard(), {}).followHere(); };
    channel_->secureInputOn = [] { return platform::SecureInput::enabled(); };
    // The channel's timers and observers (app switcher, window shapes, lease arrivals) end with the session.
    controller_->stopWork.push_back([this] { channel_->stop(); });
    // The rules that judge input by its origin read the input events' origins from here on.
    CurrentInput::watch();

    // A fresh join re-announces the windows torn off this session.
    controller_->reattachOpenWindows
        = [this](const std::string& reason) { channel_->reattachOpenWindows(reason); };

    // The follow-me switch re-reads the floor as it stands; the fit preference takes a fit down
    // or lets the next tick ask afresh.
    followMeWatch_
        = NotificationCenter::shared().observe(FollowMe::changed, std::nullopt, [this](const Notification&) {
              const auto& state = channel_->state();
              applyFollowMe(state.floorHolder, state.floorHolderName.value_or(""));
          });
    fitPreferenceWatch_ = NotificationCenter::shared().observe(MacFitPreference::changed, std::nullopt,
        [this](const Notification&) { channel_->fitPreferenceChanged(fitEnabled()); });

    // Any program of the login session may ask for a probe of the data channel; the channel keeps
    // it to one at a time and one per 30 s, and skips it while the session is not live.
    speedProbeWatch_
        = std::make_unique<platform::DistributedNotificationListener>("com.kovradesktop.speed-probe",
            [this](const std::optional<std::string>&) { channel_->speedProbeAsked(); });

    feed_ = std::make_shared<RoomFeed>(channel_.get(), this);
    controller_->room()->add(feed_);
    // The outbox opens with the first join, before the controller's per-join messages go out.
    phaseWatch_ = controller_->phase.subscribe([this](const TarnwellController::Phase& phase) {
        if (phase.kind == TarnwellController::PhaseKind::live && !outboxStarted_) {
            outboxStarted_ = true;
            channel_->startOutbox(control::ControlRoom::of(controller_->room()));
            clipboardRoadUp();
        }
    });
}

NativeSession::~NativeSession()
{
    speedProbeWatch_.reset();
    followMeWatch_.reset();
    fitPreferenceWatch_.reset();
    phaseWatch_.reset();
    feed_->detach();
    controller_->room()->remove(feed_);
    if (!stopped_) {
        stopped_ = true;
        channel_->stop();
        controller_->stop("the session was released");
    }
    out_->channel_ = nullptr;
}

void NativeSession::start()
{
    // Torn-off windows and the quit find the session under the name it shows its host by.
    TarnwellRegistry::registerSession(shared_from_this(), channel_->deviceName());
    started_ = true;
    if (options_.deviceId)
        OpenSeats::shared().registerSeat(shared_from_this(), *options_.deviceId);
    // The usage journal counts the session from here; an end and a new start within a minute is
    // one session.
    UsageStore::shared().sessionBegan(UsageStore::sessionKey(options_.deviceId, channel_->deviceName()));
    controller_->start();
}

// ---- the picture's side ------------------------------------------------------------------------

void NativeSession::setViewMetrics(const ViewMetrics& metrics)
{
    controller_->viewPixelWidth = metrics.pixelSize.width();
    controller_->viewScreenDisplayID = metrics.displayID;
    controller_->viewWindowFullScreen = metrics.fullScreen;
    auto& view = channel_->fitView;
    view.viewW = metrics.pixelSize.width();
    view.viewH = metrics.pixelSize.height();
    view.viewScale = metrics.scale;
    view.viewScreenHz = metrics.screenHz;
    view.fullScreen = metrics.fullScreen;
}

void NativeSession::fitTick(bool extra)
{
    // The window's side as the controller keeps it (its screen, the picture, the latest screen
    // change) goes into the tick; what the tick asked comes back for the next screen events.
    auto& c = *controller_;
    auto& f = channel_->state().fit;
    auto& v = channel_->fitView;
    const double now = Clock::system().uptime();
    if (const auto key = c.viewScreenKey())
        v.screen = control::ScreenKey { key->uuid, key->name };
    else
        v.screen.reset();
    v.connectedAt = c.connectedAt;
    v.revealed = c.revealed.get();
    v.hidden = c.watch.reportedHidden;
    v.opensFullScreen = options_.deviceId
        && (FullScreenPreference::alwaysForAll() || FullScreenDevices::shared().contains(*options_.deviceId));
    const auto shown = c.pictureGate().snapshot();
    v.shownW = shown.w;
    v.shownH = shown.h;
    const auto since = shown.changed ? shown.changed : shown.first;
    v.shownHeldFor = since ? std::max(0.0, now - *since) : 0.0;
    if (c.fitScreenChange) {
        const auto& change = *c.fitScreenChange;
        f.screenChange = control::ScreenChangeRecord { change.at, change.screen, change.leftFullScreen,
            change.sameScreen, change.askedRemembered };
    } else {
        f.screenChange.reset();
    }
    f.displaysChangedAt = c.fitDisplaysChangedAt;
    if (c.fitEventScreen)
        f.eventScreen = c.fitEventScreen;
    v.opening = channel_->fitOpening();

    channel_->fitTick(extra);

    c.fitAsked = f.lastAsk.has_value();
    c.fitLastAskScreen = f.lastAskScreen;
    c.fitEventScreen = f.eventScreen;
    if (f.screenChange) {
        const auto& record = *f.screenChange;
        c.fitScreenChange = TarnwellScreen::Change { record.at, record.screen, record.leftFullScreen,
            record.sameScreen, record.askedRemembered };
    } else {
        c.fitScreenChange.reset();
    }
}

control::Driven NativeSession::drivenNow()
{
    // Who drives this computer's input now: a person here, Kovra (a session into it) or a
    // screen-sharing client; the input clock reads it from every event's source.
    switch (HardwareInputClock::drivenNow()) {
    case HardwareInputClock::Driven::normal:
        return control::Driven::normal;
    case HardwareInputClock::Driven::kovra:
        return control::Driven::kovra;
    case HardwareInputClock::Driven::screenSharing:
        return control::Driven::screenSharing;
    }
    return control::Driven::normal;
}

std::string NativeSession::ownDeviceId() const
{
    return account::DeviceIdentity::id();
}

std::optional<double> NativeSession::handsKeyIdle()
{
    const auto idles = HardwareInputClock::handsIdlesNow();
    const auto key = HardwareInputClock::slot(platform::InputEventType::keyDown);
    if (!idles || !key || size_t(*key) >= idles->size())
        return std::nullopt;
    return (*idles)[size_t(*key)];
}

void NativeSession::startHandsClock()
{
    HardwareInputClock::start();
}

void NativeSession::noteBackbone(const std::string& deviceId, const std::string& name)
{
    // What the cold-open watch and the host panel's bring-back button read.
    const auto settings = platform::Defaults::standard();
    settings.setString("lease_backbone_host", deviceId);
    settings.setString("lease_backbone_name", name);
}

void NativeSession::openFocusLink(const std::string& link)
{
    // Handled in this process, as the host panel's bring-back does: fronts the host's session
    // window or opens one.
    SessionFocusLink::openHere(QUrl(QString::fromStdString(link)));
}

bool NativeSession::hostSilent() const
{
    return controller_->hostSilentSince->has_value();
}

void NativeSession::clearHostSilence(const std::string& why)
{
    controller_->clearHostSilence(why);
}

std::optional<NativeSession::HostAway> NativeSession::hostAway() const
{
    if (const auto& away = *controller_->hostAway)
        return HostAway { away->kind, away->at };
    return std::nullopt;
}

void NativeSession::setHostAway(const std::optional<HostAway>& away)
{
    if (away) {
        controller_->hostAway.set(TarnwellController::HostAway { away->kind, away->at });
        return;
    }
    controller_->hostAway.set(std::nullopt);
    controller_->hostAwayInterruptedAt.reset();
}

std::optional<int64_t> NativeSession::deafNonce() const
{
    return controller_->watches().deafNonce;
}

void NativeSession::pongHeard(bool counted, const PongFacts& pong)
{
    controller_->hostPong(counted, pong);
}

void NativeSession::participantJoined(const std::string& identity)
{
    if (stopped_ || !identity.starts_with("mac-host"))
        return;
    // The new generation knows nothing of this seat: the floor is asked afresh.
    controller_->floorKnown = false;
    controller_->floorHelloAttempts = 0;
    // An announced relaunch has happened.
    const double now = std::chrono::duration<double>(Clock::system().wallNow().time_since_epoch()).count();
    if (controller_->hostUpdate && controller_->hostUpdate->at < now)
        controller_->hostUpdate.reset();
    controller_->seatRejoined();
    channel_->participantJoined(identity);
}

void NativeSession::connectionChanged(
    parlane::ConnectionState from, parlane::ConnectionState to, const std::string& error)
{
    if (stopped_)
        return;
    const auto before = control::ControlRoom::stateOf(static_cast<int>(from));
    const auto after = control::ControlRoom::stateOf(static_cast<int>(to));
    if (control::H265Rules::rearms(before, after)) {
        controller_->floorKnown = false;
        controller_->floorHelloAttempts = 0;
        // The host may still hold this seat's hidden word: the visibility report starts over.
        controller_->hiddenWordOwed = true;
    }
    channel_->connectionChanged(before, after, error);
    if (after == control::H265Rules::ConnState::connected)
        clipboardRoadUp();
    // After the channel's re-declaring, as a fresh join does: the window says its quality again.
    if (control::H265Rules::rearms(before, after))
        controller_->seatRejoined();
}

void NativeSession::viewScreenEvent(ScreenEvent event)
{
    // The two enumerations list the same events in the same order.
    controller_->viewScreenEvent(static_cast<TarnwellScreen::Event>(static_cast<int>(event)));
}

void NativeSession::windowVisibilityChanged(bool visible)
{
    windowVisible_ = visible;
    controller_->windowVisibilityChanged(visible);
}

void NativeSession::stop(const std::string& reason)
{
    if (stopped_ || stopping_)
        return;
    stopping_ = true;
    // A credential walk under way ends now, not after the leave below: no token is minted for a
    // session that is going.
    options_.walks.cancel();
    speedProbeWatch_.reset();
    if (started_ && !ended())
        UsageStore::shared().sessionEnded(UsageStore::sessionKey(options_.deviceId, channel_->deviceName()));
    if (onStopping)
        onStopping();
    // The leave goes on the signalling socket while the last input (ups owed by the key tap) goes
    // on the data channel, and the leave can overtake it: the server then drops the seat with
    // that input still on its way, and a key stays down on the host. A ping behind that input is
    // answered only once the host has it, so a live session leaves after the answer.
    const bool barrier = live() && outboxStarted_;
    if (barrier) {
        static std::int64_t lastBarrier = 0;
        const std::int64_t nonce = --lastBarrier; // negative: never one of the watches' pings
        feed_->awaitPong(nonce);
        channel_->send({ { "t", "ping" }, { "n", nonce } }, true);
    }
    stopped_ = true;
    // The room being left now (the controller may hold a fresh one once stopped).
    leavingRoom_ = controller_->room();
    channel_->stop();
    const auto delivered = [this, barrier] { return outboxIdle() && (!barrier || feed_->pongHeard()); };
    if (delivered()) {
        controller_->stop(reason);
    } else {
        // Three seconds at most (a loaded machine may need more than one; a host that does not
        // answer is left all the same).
        auto* wait = new QTimer;
        wait->setInterval(20);
        const auto started = std::chrono::steady_clock::now();
        QObject::connect(
            wait, &QTimer::timeout, wait, [self = shared_from_this(), wait, reason, started, delivered] {
                if (!delivered() && std::chrono::steady_clock::now() - started < std::chrono::seconds(3))
                    return;
                wait->stop();
                wait->deleteLater();
                self->controller_->stop(reason);
            });
        wait->start();
    }
}

bool NativeSession::left() const
{
    const auto& room = leavingRoom_ ? leavingRoom_ : controller_->room();
    return room->connectionState() == parlane::ConnectionState::disconnected;
}

void NativeSession::cableDisplay(const nlohmann::json& message)
{
    controller_->cableDisplayMessage(message);
}

std::shared_ptr<parlane::Track> NativeSession::videoTrack() const
{
    return controller_->videoTrack();
}

std::optional<QSizeF> NativeSession::livePictureSize() const
{
    if (controller_->cableDisplay.isLive()) {
        const auto [w, h] = controller_->cableDisplay.size();
        return QSizeF(w, h);
    }
    const auto gate = controller_->pictureGate().snapshot();
    if (gate.w > 0 && gate.h > 0)
        return QSizeF(gate.w, gate.h);
    return std::nullopt;
}

std::weak_ptr<InputSeatController> NativeSession::inputSeat()
{
    return std::static_pointer_cast<InputSeatController>(shared_from_this());
}

// ---- the input view's side ---------------------------------------------------------------------

bool NativeSession::controlOn() const
{
    return controller_->controlOn && channel_->state().controlOn;
}

bool NativeSession::floorKnown() const
{
    return channel_->state().floorKnown || controller_->floorKnown;
}

bool NativeSession::hostCapable(std::string_view word) const
{
    const std::string key(word);
    return channel_->state().hostCaps.contains(key) || controller_->hostCaps.contains(key);
}

bool NativeSession::appSwitcherIntercept(const nlohmann::json& packet)
{
    nlohmann::json copy = packet;
    return channel_->appSwitcherIntercept(copy);
}

void NativeSession::transmit(const nlohmann::json& packet, bool reliable)
{
    if (stopped())
        return;
    channel_->transmit(packet, reliable);
}

void NativeSession::sendWindowInput(
    const nlohmann::json& packet, std::uint32_t windowID, std::optional<PictureHit::Point> pointer)
{
    if (stopped())
        return;
    const bool move = packet.is_object() && packet.value("t", "") == "move";
    std::optional<teleport::NormPoint> last;
    if (pointer)
        last = teleport::NormPoint { pointer->x, pointer->y };
    // The host's window router takes per-window input objects, one coh.input each.
    const auto inputs = teleport::TarnwellWindowInputTranslation::packets(packet, windowID, last);
    for (const auto& input : inputs)
        channel_->sendWindowInput(input, windowID, move || input.value("kind", "") == "move",
            pointer ? std::optional<double>(pointer->x) : std::nullopt,
            pointer ? std::optional<double>(pointer->y) : std::nullopt, inputs.size());
}

void NativeSession::noteInputSwallowed()
{
    channel_->noteInputSwallowed();
}

// ---- the surface's side ------------------------------------------------------------------------

SurfaceState NativeSession::surfaceState() const
{
    SurfaceExtras extras;
    extras.followParkedFor = followParkedFor_;
    extras.ignoredCard = ignored_.card;
    extras.navigatorOpen = teleport::TarnwellNavigator::shared().isOpen(channel_->deviceName());
    return surfaceStateOf(*controller_, channel_->state(), extras, Clock::system());
}

void NativeSession::setControlOn(bool on)
{
    controller_->controlOn = on;
    channel_->state().controlOn = on;
    if (!on)
        ignored_.apply(InputIgnoredVerdict::ControlOff {});
}

void NativeSession::reconnectNow()
{
    if (stopped_)
        return;
    // A press posted by a remote seat, or made while this computer is driven and not by a
    // person's hands here, is held.
    const auto origin = currentInput();
    const bool wasEnded = ended();
    UsageStore::shared().reconnected(UsageStore::sessionKey(options_.deviceId, channel_->deviceName()));
    controller_->reconnectNow(origin ? std::optional(origin->remote) : std::nullopt,
        origin ? std::optional(origin->hands) : std::nullopt);
    resumedAfterEnd(wasEnded);
}

void NativeSession::retryFromAbsent()
{
    if (stopped_)
        return;
    const bool wasEnded = ended();
    controller_->retryFromAbsent();
    resumedAfterEnd(wasEnded);
}

bool NativeSession::ended() const
{
    return controller_->endedReason->has_value();
}

void NativeSession::resumedAfterEnd(bool wasEnded)
{
    if (!wasEnded || ended())
        return; // not ended, or the press was held
    // The person's press took up a session the other side had ended: it joins again as a fresh
    // one, and a later end is told again.
    channel_->state().endedReason.reset();
    UsageStore::shared().sessionBegan(UsageStore::sessionKey(options_.deviceId, channel_->deviceName()));
    log("tarnwell: session for " + channel_->deviceName() + " taken up again after its end, by the person's press");
}

void NativeSession::takeControlFromCard()
{
    channel_->takeControlFromCard();
}

void NativeSession::keepWatching()
{
    ignored_.apply(InputIgnoredVerdict::KeepWatching {});
}

void NativeSession::openDirectFromPanel()
{
    channel_->openDirectFromPanel();
}

void NativeSession::refreshHostLastSeen()
{
    if (!options_.deviceId || options_.deviceId->empty())
        return;
    [](std::weak_ptr<NativeSession> weak, std::string deviceId) -> QCoro::Task<void> {
        const auto listing = co_await ViewerAPI::devicesWithEvidence();
        const auto self = weak.lock();
        if (!self || self->stopped_)
            co_return;
        for (const auto& device : listing.devices)
            if (device.deviceId == deviceId) {
                self->controller_->hostLastSeen = device.lastSeen;
                break;
            }
    }(weak_from_this(), *options_.deviceId);
}

void NativeSession::telemetry(const std::string& json)
{
    SessionTelemetry::shared().hostData(json);
}

void NativeSession::linkStat(const nlohmann::json& message)
{
    const auto stat = LinkStat::parse(message, Clock::system());
    SessionTelemetry::shared().hostHeard(stat && stat->encFps && *stat->encFps > 0);
    if (stat)
        LinkStatStore::shared().record(*stat, options_.deviceName);
}

// The clipboard: the host's copies and notices go to the window's bridge, which also decides the
// paste chord; with no bridge (a session without a window) they are ignored.

void NativeSession::clipboardRoadUp()
{
    // A push held while the session had no road goes now, not at the bridge's next resend.
    if (const auto clip = clip_.lock())
        clip->transportUp();
}

bool NativeSession::clipboardPresent()
{
    return !clip_.expired();
}

void NativeSession::noteRemoteCopy(
    bool person, bool concealed, std::optional<int64_t> n, bool snap, bool push)
{
    if (const auto clip = clip_.lock())
        clip->noteRemoteCopy(person, concealed, n, snap, push);
}

void NativeSession::applyRemoteText(const std::string& text)
{
    if (const auto clip = clip_.lock())
        clip->applyRemoteText(text);
}

void NativeSession::applyRemoteImage(const std::string& base64Png)
{
    if (const auto clip = clip_.lock())
        clip->applyRemoteImage(base64Png);
}

control::ControlSession::ChunkResult NativeSession::feedChunk(
    const std::string& id, int64_t i, int64_t n, const std::string& b64)
{
    const auto fed = clipChunks_.feed(id, i, n, b64);
    ChunkResult result;
    if (fed.kind == ClipChunkAssembler::FeedResult::Kind::complete)
        result.complete = fed.value;
    else if (fed.kind == ClipChunkAssembler::FeedResult::Kind::rejected)
        result.rejected = fed.value;
    return result;
}

std::optional<InputSeatController::SmartPaste> NativeSession::smartPaste()
{
    const auto clip = clip_.lock();
    if (!clip)
        return std::nullopt;
    switch (clip->smartPaste()) {
    case web::ClipboardBridge::SmartPaste::pushed:
        return SmartPaste::pushed;
    case web::ClipboardBridge::SmartPaste::remoteIsNewer:
        return SmartPaste::remoteIsNewer;
    case web::ClipboardBridge::SmartPaste::refused:
        break;
    }
    return SmartPaste::refused;
}

bool NativeSession::imagePushRefused() const
{
    const auto clip = clip_.lock();
    return clip && clip->imagePushRefused();
}

void NativeSession::applyIgnored(const control::IgnoredEvent& event)
{
    using Kind = control::IgnoredEvent::Kind;
    switch (event.kind) {
    case Kind::floorNews:
        ignored_.apply(InputIgnoredVerdict::Floor { event.holder, event.name, event.mine });
        break;
    case Kind::refusal:
        ignored_.apply(InputIgnoredVerdict::Refused { event.verb.value_or(""), event.holder, event.name });
        break;
    case Kind::inputSwallowed:
        ignored_.apply(InputIgnoredVerdict::InputSwallowed { event.holder, event.name });
        break;
    case Kind::takePressed:
        ignored_.apply(InputIgnoredVerdict::TakeControl {});
        break;
    case Kind::takeTimedOut:
        ignored_.apply(InputIgnoredVerdict::TakeTimedOut {});
        break;
    }
}

void NativeSession::keyFromTap(std::int64_t code, bool down, std::uint64_t flags, bool gesture)
{
    if (stopped())
        return;
    nlohmann::json packet { { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags } };
    if (gesture)
        packet["gk"] = 1;
    channel_->send(std::move(packet), true);
}

bool NativeSession::jsonFromTap(const std::string& json)
{
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (stopped() || !parsed.is_object())
        return false;
    channel_->send(std::move(parsed), true);
    return true;
}

bool NativeSession::sendClipJSON(const std::string& json)
{
    if (stopped() || !nlohmann::json::accept(json))
        return false;
    return channel_->sendClipJSON(json);
}

std::optional<double> NativeSession::frameAge() const
{
    const auto last = controller_->pictureGate().snapshot().last;
    if (!last)
        return std::nullopt;
    return Clock::system().uptime() - *last;
}

bool NativeSession::outboxIdle() const
{
    const auto& outbox = channel_->outbox();
    return !outbox || outbox->idle();
}

// ---- the control channel's side ----------------------------------------------------------------

void NativeSession::pictureShown()
{
    ConnectTimeline::shared().finish(options_.deviceId.value_or(""), "first frame shown");
}

void NativeSession::pictureOnView(bool held)
{
    controller_->viewHoldsPicture = held;
}

void NativeSession::log(const std::string& line)
{
    DiagLog::shared().log(line);
}

bool NativeSession::live() const
{
    return controller_->phase->kind == TarnwellController::PhaseKind::live;
}

bool NativeSession::disconnected() const
{
    return controller_->phase->kind == TarnwellController::PhaseKind::disconnected;
}

bool NativeSession::stopped() const
{
    return stopped_ || ended();
}

void NativeSession::sessionEnded(const std::string& reason)
{
    if (stopped_)
        return;
    // The other side ended it (the host's Disconnect, a seat taken over): the seat leaves the room
    // and stays away, but the window keeps this session, so that its person's Reconnect joins
    // again with everything it had (the window's input, clipboard, torn-off windows).
    controller_->endSession(reason);
    if (started_)
        UsageStore::shared().sessionEnded(UsageStore::sessionKey(options_.deviceId, channel_->deviceName()));
    controller_->leaveRoom();
}

void NativeSession::scheduleRejoin(const std::string& reason, bool immediate)
{
    controller_->scheduleRejoin(reason, immediate);
}

void NativeSession::syncRemoteCursor(const std::string& trigger)
{
    controller_->syncRemoteCursor(false, trigger, 0);
}

void NativeSession::syncRemoteCursorWithRetries(const std::string& trigger)
{
    controller_->syncRemoteCursorWithRetries(trigger);
}

void NativeSession::floorHello()
{
    controller_->floorHello();
}

std::optional<bool> NativeSession::comeForward()
{
    return bringForward ? bringForward() : std::nullopt;
}

} // namespace kovra::viewer

namespace kovra::viewer {

// ---- torn-off windows ---------------------------------------------------------------------------

std::vector<uint32_t> NativeSession::openWindowIds()
{
    std::vector<uint32_t> ids;
    for (const auto& entry : teleport::TarnwellOpenWindows::shared().entries())
        if (entry.req.sessionKey == channel_->deviceName())
            ids.push_back(entry.req.windowID);
    return ids;
}

void NativeSession::raiseSheetAlert(const teleport::TarnWindow& sheet, uint32_t anchor)
{
    teleport::TarnwellAttentionCenter::shared().raise({ channel_->deviceName(), anchor, sheet });
}

void NativeSession::clearSheetAlerts(uint32_t windowId)
{
    auto& center = teleport::TarnwellAttentionCenter::shared();
    center.clear(windowId, channel_->deviceName());
    center.forgetParent(windowId, channel_->deviceName());
}

} // namespace kovra::viewer

namespace kovra::viewer {

// ---- follow-me, the watching report and the fit ------------------------------------------------

void NativeSession::applyFollowMe(const std::optional<std::string>& holder, const std::string& name)
{
    // A host that runs the lease has replaced follow-me.
    if (stopped_ || channel_->state().hostCaps.contains("lease"))
        return;
    const auto who = control::followMeParkedFor(
        FollowMe::enabled(platform::Defaults::standard()), holder, name, controller_->myIdentity());
    if (who == followParkedFor_)
        return;
    followParkedFor_ = who;
    log("follow-me: "
        + (who ? "parked: " + *who + " is driving " + channel_->deviceName()
               : std::string("live again on this computer"))
        + " (holder " + holder.value_or("none") + ")");
    controller_->followMeParked(who.has_value());
}

void NativeSession::unpark()
{
    followParkedFor_.reset();
    controller_->followMeParked(false);
}

void NativeSession::sayHandsNow()
{
    controller_->sayHandsNow();
}

bool NativeSession::fitEnabled()
{
    return MacFitPreference::shared().enabled();
}

bool NativeSession::fitThisMacBusy()
{
    return KovraLockController::engagedNow() || screenMadeForAnotherFit(controller_->viewScreenDisplayID);
}

// ---- the lease's open-direct ---------------------------------------------------------------------

std::optional<std::string> NativeSession::drivenFromName()
{
    return kovra::drivenFromName(Floor::shared());
}

bool NativeSession::nobodyViewsThisMac()
{
    return LegRoster::shared().everyone().empty();
}

bool NativeSession::hasGrant(const std::string& host)
{
    return GrantStore::shared().grant(host).has_value();
}

std::optional<control::InputOrigin> NativeSession::currentInput()
{
    return CurrentInput::origin();
}

bool NativeSession::sendOpenDirect(const std::string& farHost)
{
    // The click memory the host side's dispatcher fills, on its clock.
    return ClickMemory::shared().sendOpenDirect(farHost, uptimeNow());
}

} // namespace kovra::viewer
