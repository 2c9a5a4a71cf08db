// The native viewer session of one viewed Mac: joins the host's room with one leg's URL and token,
// takes the host's screen track for the picture, keeps the join marked as the person's or
// automatic, and recovers from link trouble on a ladder of rejoins without closing the window.
// Lives on the main thread; its timers are its children, and every coroutine re-checks that the
// controller still exists after each suspension, so closing the window mid-join is safe.
#pragma once

#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/seams/cable_display.h"
#include "app/viewer/session/picture_reveal.h"
#include "app/viewer/session/road_link_verdict.h"
#include "app/viewer/session/rx_stages.h"
#include "app/viewer/session/seat_watches.h"
#include "app/viewer/session/session_message_out.h"
#include "app/viewer/session/tarnwell_screen.h"
#include "app/viewer/support/notification_center.h"
#include "app/viewer/support/published.h"
#include "app/viewer/support/viewer_clock.h"
#include "parlane/core/room.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace parlane {
class RemoteVideoTrack;
}

namespace kovra {

class ScreenTrackCounter;

// A plain QObject (no signals of its own): observers watch its Published values.
class TarnwellController : public QObject {
public:
    enum class PhaseKind { failed, connecting, live, disconnected };
    struct Phase {
        PhaseKind kind = PhaseKind::connecting;
        std::string text; ///< for `failed`
        bool operator==(const Phase&) const = default;
    };

    using Remint = std::function<QCoro::Task<std::optional<NativeSeatCreds>>()>;
    using RelayRemint = std::function<QCoro::Task<std::optional<NativeSeatCreds>>(bool automatic)>;

    /// What the session reaches outside itself; every member has a working default.
    struct Dependencies {
        const viewer::Clock* clock = nullptr; ///< default: the system clock
        viewer::NotificationCenter* notices = nullptr; ///< default: the shared centre
        std::function<void(const std::string&)> log; ///< default: DiagLog::shared().log
        /// Control messages out; default: RoomMessageOut on the session's room.
        std::shared_ptr<SessionMessageOut> messageOut;
        /// Frame counts of the picture; default: a counter on the host's screen track.
        std::shared_ptr<PictureGate> gate;
        /// Asks the pairing service to nudge a host; default: the viewer API's nudge.
        using Nudge = std::function<QCoro::Task<std::optional<std::string>>(
            std::string deviceId, std::string action)>;
        Nudge nudge;
        /// Idle times of this Mac's person (`hands`: the hands-only list); default: the hardware input clock.
        std::function<std::optional<std::vector<double>>(bool hands)> idles;
        /// Uniform in [0, 1); default: a seeded generator.
        std::function<double()> random01;
        /// Peer-connection options of the room (tests: loopback only).
        parlane::Room::EngineOptions engineOptions;
        /// The display's name and EDID for the screen key; default: none known.
        std::function<std::optional<ScreenFacts>(std::uint32_t displayId)> screenFacts;
    };

    TarnwellController(std::string ws, std::string token, std::string deviceName);
    TarnwellController(std::string ws, std::string token, std::string deviceName, Dependencies deps);
    ~TarnwellController() override;

    // ---- set by the opener before start() ----
    std::optional<std::string> deviceId;
    Remint remint, reladder;
    RelayRemint relayRemint;
    /// The host's last-seen time from the device list (seconds since 1970; 0 unknown).
    double hostLastSeen = 0;
    /// The video view's size in pixels (the reveal measures the picture against its width).
    double viewPixelWidth = 0;

    /// The first join; runs once.
    void start();
    /// Ends the session when its window goes: timers, observers and the room.
    void stop(const std::string& reason);

    // ---- recovery ladder ----
    void scheduleRejoin(const std::string& reason, bool immediate);
    /// The person's Reconnect (`eventFromRemoteSeat` / `eventFromHands`: what the input clock says
    /// of the press's event; none when there is no current event).
    void reconnectNow(std::optional<bool> eventFromRemoteSeat = std::nullopt,
        std::optional<bool> eventFromHands = std::nullopt);
    void retryFromAbsent();
    void networkChanged(const std::string& summary);
    void armAdoptCreds();
    /// Applies credentials handed over for this device (at most one leg move per minute).
    void adoptCreds(const NativeSeatCreds& creds, bool legSwitch);
    QCoro::Task<void> prepareJoinMark();
    QCoro::Task<std::optional<std::string>> fullReconnectToken(QUrl url, std::string held);
    /// The hard rejoin a scheduled rejoin runs.
    QCoro::Task<void> hardResubscribe(std::string reason);
    /// Runs `operation` for at most `seconds`; none when the limit passes first.
    template <typename T>
    static QCoro::Task<std::optional<T>> within(double seconds, QCoro::Task<T> operation);

    // ---- join-time signals ----
    void floorHello();
    void syncRemoteCursor(bool force, const std::string& trigger, int attempt);
    void syncRemoteCursorWithRetries(const std::string& trigger);
    void keySink(std::int64_t code, bool down, std::uint64_t flags);
    void gestureSink(std::int64_t code, bool down, std::uint64_t flags);
    void rawSink(const std::string& json);
    /// Sends one control message (reliable unless told).
    void transmit(const nlohmann::json& message, bool reliable = true);

    // ---- ticks (public for the session window and tests) ----
    void startRevealPoll();
    void revealTick();
    void statsTick();
    void linkTick();
    void roadTick();
    RxFields readReceiveStages();

    // ---- screen events ----
    void viewScreenEvent(TarnwellScreen::Event event);
    std::optional<TarnwellScreen::Key> viewScreenKey() const;
    TarnwellScreen::FloorState fitFloorState() const;
    std::uint32_t viewScreenDisplayID = 0;
    bool viewWindowFullScreen = false;
    /// The fit tick the screen events re-run (the control channel installs it).
    std::function<void(bool extra)> fitTick;

    // ---- observable ----
    viewer::Published<Phase> phase;
    viewer::Published<bool> revealed { false };
    viewer::Published<int> connectStage { 1 };
    viewer::Published<bool> hostInRoom { false };
    viewer::Published<int> waitedSeconds { 0 };
    viewer::Published<std::optional<int>> linkTroubleAttempt; ///< `reconnecting(attempt:)` while set
    viewer::Published<std::optional<std::string>> endedReason;
    std::shared_ptr<parlane::RemoteVideoTrack> videoTrack() const { return videoTrack_; }

    /// "lan-viewer" when the room's local participant has no identity.
    std::string myIdentity() const;
    const std::shared_ptr<parlane::Room>& room() const { return room_; }
    SeatWatches& watches() { return watches_; }
    const PictureReveal& reveal() const { return reveal_; }
    ReceiveStageReader& receiveStages() { return rx_; }
    const PictureGate& pictureGate() const { return *gate_; }

    // ---- state read by the Parts' neighbours and tests ----
    std::string ws, token, deviceName;
    bool started = false, stopped = false, rejoining = false;
    int rejoinAttempts = 0;
    std::optional<double> regeneratingSince; ///< uptime; set through markRegenerating()
    std::optional<double> connectStartedAt, firstConnectSince, connectedAt, lastRejoinAt, manualIntentAt;
    std::vector<double> roadDrops; ///< seconds since 1970
    std::optional<double> roadLastActionAt;
    std::set<std::string> hostCaps;
    bool hostHeardThisJoin = false;
    std::optional<double> hostHeardAt;
    int hostIntroAsks = 0;
    std::optional<double> hostIntroAskedAt;
    bool floorKnown = false;
    std::optional<std::string> floorHolder;
    std::optional<double> floorUnknownSince;
    int floorHelloAttempts = 0;
    bool controlOn = true;
    std::optional<bool> pointerHideAsked;
    bool pointerAfterimage = false; ///< the person asked to see the host's pointer
    std::optional<TarnwellScreen::Change> fitScreenChange;
    std::optional<std::string> fitEventScreen, fitLastAskScreen;
    std::optional<double> fitDisplaysChangedAt;
    bool fitAsked = false; ///< a fit ask went out this seat (the fit tick sets it)
    CableDisplayClientSim cableDisplay;
    /// The last statistics object handed to the session telemetry (one line of JSON).
    std::string lastTelemetryLine;
    int lastStatFrames = 0, diagTick = 0;
    std::optional<double> lastDiagAt;
    /// When the road mode asks the window to step the stream ("up" / "down"), as "kovraRoadStep".
    bool roadSteppedDown = false, roadAtFloor = false;

    /// Process-wide: device key → uptime it was marked as opened by the app itself.
    static std::map<std::string, double>& automaticOpens();
    static void markAutomaticOpen(const std::string& deviceId, double uptime);

    /// Sets `regeneratingSince` when absent, opening one picture gap.
    void markRegenerating();

    /// The wanted join mark: automatic unless the person pressed within 15 s.
    bool wantsAutomaticJoin() const;

private:
    class RoomEvents;
    friend class RoomEvents;

    void log(const std::string& line) const;
    double now() const { return clock_->uptime(); }
    double wallSeconds() const;
    QTimer* repeating(double seconds, void (TarnwellController::*tick)());
    void afterConnect();
    void perJoinSignals(const std::string& trigger);
    void clearRejoinTimer();
    QCoro::Task<void> firstJoin();
    QCoro::Task<bool> joinRoom(std::string url, std::string tokenNow);
    bool hostSeen(const std::string& identity) const;

    // room callbacks, on the main thread
    void onConnectionState(parlane::ConnectionState state);
    void onScreenTrack(std::shared_ptr<parlane::RemoteVideoTrack> track);
    void onScreenTrackGone();
    void onHostData(const std::string& identity, const std::string& data);

    Dependencies deps_;
    const viewer::Clock* clock_;
    viewer::NotificationCenter* notices_;
    std::shared_ptr<parlane::Room> room_;
    std::shared_ptr<RoomEvents> roomEvents_;
    std::shared_ptr<SessionMessageOut> out_;
    std::shared_ptr<PictureGate> gate_;
    std::shared_ptr<ScreenTrackCounter> ownCounter_;
    std::shared_ptr<parlane::RemoteVideoTrack> videoTrack_;
    SeatWatches watches_;
    PictureReveal reveal_;
    ReceiveStageReader rx_;
    QPointer<QTimer> linkTimer_, statsTimer_, revealPoll_, rejoinTimer_;
    std::vector<QPointer<QTimer>> pointerRetryTimers_;
    viewer::NotificationCenter::Observation networkObserver_, adoptObserver_, speedProbeObserver_;
    bool outboxOpen_ = false;
    std::optional<double> lastLegMoveAt_;
    std::optional<std::string> connectedWs_;
};

template <typename T>
QCoro::Task<std::optional<T>> TarnwellController::within(double seconds, QCoro::Task<T> operation)
{
    // Both racers share one state; whichever ends first answers, the other's result is dropped.
    struct Race {
        std::optional<T> value;
        bool done = false;
    };
    auto race = std::make_shared<Race>();
    auto runner = [](std::shared_ptr<Race> r, QCoro::Task<T> op) -> QCoro::Task<void> {
        try {
            auto v = co_await std::move(op);
            if (!r->done) {
                r->value = std::move(v);
                r->done = true;
            }
        } catch (...) {
            r->done = true;
        }
    };
    auto running = runner(race, std::move(operation));
    (void)running;
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (!race->done && std::chrono::steady_clock::now() < deadline) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    race->done = true;
    co_return std::move(race->value);
}

} // namespace kovra
