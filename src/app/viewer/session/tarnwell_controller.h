// The native viewer session of one viewed Mac: joins the host's room with one leg's URL and token,
// takes the host's screen track for the picture, keeps the join marked as the person's or
// automatic, and recovers from link trouble on a ladder of rejoins without closing the window.
// Lives on the main thread; its timers are its children, and every coroutine re-checks that the
// controller still exists after each suspension, so closing the window mid-join is safe.
#pragma once

#include "app/shell/notification_center.h"
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/picture/auto_sharp_driver.h"
#include "app/viewer/picture/dead_path_watch.h"
#include "app/viewer/picture/picture_reveal.h"
#include "app/viewer/picture/watch_report.h"
#include "app/viewer/session/frozen_picture_watch.h"
#include "app/viewer/session/host_back_rules.h"
#include "app/viewer/session/pause_evidence.h"
#include "app/viewer/session/recovery_rules.h"
#include "app/viewer/session/road_link_verdict.h"
#include "app/viewer/session/rx_stages.h"
#include "app/viewer/session/seat_watches.h"
#include "app/viewer/session/session_message_out.h"
#include "app/viewer/session/tarnwell_screen.h"
#include "app/viewer/support/published.h"
#include "app/viewer/support/viewer_clock.h"
#include "parlane/core/room.h"
#include "parlane/support/parlane_error.h"
#include "platform/defaults.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <coroutine>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace parlane {
class RemoteVideoTrack;
class TrackStatistics;
} // namespace parlane

namespace kovra {

namespace viewer {
class PointerAfterimage;
class QualityStore;
class TarnwellFrameGate;
} // namespace viewer
class KovraMicrophoneSource;
class RebuildLedger;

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
        /// The pointer afterimage setting; default: the shared one.
        const viewer::PointerAfterimage* afterimage = nullptr;
        /// Idle times of this Mac's person (`hands`: the hands-only list); default: the hardware input clock.
        std::function<std::optional<std::vector<double>>(bool hands)> idles;
        /// Uniform in [0, 1); default: a seeded generator.
        std::function<double()> random01;
        /// Peer-connection options of the room (tests: loopback only).
        parlane::Room::EngineOptions engineOptions;
        /// The display's name and EDID for the screen key; default: none known.
        std::function<std::optional<ScreenFacts>(std::uint32_t displayId)> screenFacts;
        /// The host's media endpoint when `ws` is on this Mac's home LAN; default: plain private
        /// IPv4 addresses (tests let loopback stand in for the LAN).
        std::function<std::optional<TarnwellReresolve::Endpoint>(const std::string& ws)> lanEndpoint;
        /// Whether the host's media port takes a TCP connection; default: two loopback-safe probes.
        std::function<QCoro::Task<bool>(TarnwellReresolve::Endpoint)> portAnswers;
        /// Starts the room's quick reconnect; default: the room's simulated quick reconnect.
        std::function<QCoro::Task<void>()> quickReconnect;
        /// The per-device quality tier and road memory; default: the shared store.
        const viewer::QualityStore* quality = nullptr;
        /// Where the automatic quality's findings are kept; default: the app's standard settings.
        std::optional<platform::Defaults> defaults;
        /// Where the frame-grab request is looked for; default: the app's support folder.
        std::optional<std::filesystem::path> supportFolder;
        /// Whether the host lock is up on this Mac; default: never.
        std::function<bool()> hostLockEngaged;
        /// Whether somebody views this Mac as a host (its display keep-alive runs), asked only
        /// while the host lock is up; default: no.
        std::function<bool()> hostKeepaliveRunning;
        /// Whether the system's own screen-sharing viewer is the frontmost application; default: no.
        std::function<bool()> screenSharingInFront;
        /// Where the session's rebuilds are counted for the session bar; default: the shared ledger.
        RebuildLedger* rebuilds = nullptr;
        /// Seconds a rebuild waits after leaving a room that held its seat, so the host sees the
        /// leave before the seat rejoins; default 4 (tests whose host needs no such time shorten it).
        double leavePause = 4.0;
        /// The session's control channel reads the host's pongs and going-away announcements and
        /// tells this controller (`hostPong`, `hostAway`); without one the controller reads the
        /// pongs itself and announcements reach nobody.
        bool hostReadByChannel = false;
    };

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
    /// Whether the video view holds a frame to show; absent while no view says (the frames alone
    /// reveal then). The connect card stays until the view has a picture to put in its place.
    std::optional<bool> viewHoldsPicture;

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
    /// The end the other side decides (eviction, a room deleted, this seat taken over): the session
    /// stops rejoining and shows `reason`; the room stays until the window closes (`stop`).
    void endSession(const std::string& reason);
    /// Leaves the room (after a join in flight ends); skipped when a Reconnect has taken the
    /// session up again by then.
    void leaveRoom();
    void networkChanged(const std::string& summary);
    /// While a rejoin waits out its back-off, looks (at most once a second) whether the host's LAN
    /// endpoint answers again after it did not, and if so retries at once.
    void hostBackTick();
    void armAdoptCreds();
    /// Applies credentials handed over for this device (at most one leg move per minute).
    void adoptCreds(const NativeSeatCreds& creds, bool legSwitch);
    /// Picks up a token the server refreshed; re-mints in the background when under 15 min remain.
    void tokenTick();
    QCoro::Task<void> prepareJoinMark();
    QCoro::Task<std::optional<std::string>> fullReconnectToken(QUrl url, std::string held);
    /// The fresh join a scheduled rejoin runs: leave, make the credentials worth presenting,
    /// check a LAN address still answers, wait for the host to see the leave, join again.
    void hardResubscribe(const std::string& reason);
    /// Runs `operation` for at most `seconds`; none when the limit passes first.
    template <typename T>
    static QCoro::Task<std::optional<T>> within(double seconds, QCoro::Task<T> operation);

    // ---- join-time signals ----
    /// Tells this session's window that the host heard nothing of the seat yet (a fresh join, a
    /// new host generation, a connection back in the connected state): it says the remembered
    /// quality again ("kovraSeatRejoined" with the device name).
    void seatRejoined();
    void floorHello();
    void syncRemoteCursor(bool force, const std::string& trigger, int attempt);
    void syncRemoteCursorWithRetries(const std::string& trigger);
    /// Tells the host at once how long this computer's person has been idle (before a fit ask,
    /// so the host knows a person is here).
    void sayHandsNow();
    /// Sends one control message (reliable unless told).
    void transmit(const nlohmann::json& message, bool reliable = true);

    // ---- ticks (public for the session window and tests) ----
    void startRevealPoll();
    void revealTick();
    void statsTick();
    /// Whether the host takes the presence report now, and this computer's idle times for it.
    std::pair<bool, std::optional<std::vector<double>>> presenceFacts() const;
    /// The automatic quality's step of one diagnostics round (only under the "autoSharp" tier).
    void autoQualityTick(const viewer::DiagSample& sample);
    void linkTick();
    void roadTick();
    void hostAwayTick();
    void clearHostSilence(const std::string& why);
    /// A pong from the host (its facts stamped on arrival); `counted`: it answers this seat's
    /// current ping, so the input-deaf watch hears it.
    void hostPong(bool counted, const FrozenPictureWatch::Pong& pong);
    void deadPathTick();
    /// Without a reason the periodic check; with one, the check a dead path asks for first.
    void addressWatchTick(const std::optional<std::string>& deadPathWhy);
    void deadPathReconnect(const std::string& why);
    bool deadPathOutageCurrent(const std::string& heldWs) const;
    void frozenPictureTick();
    /// Notes the host leaving the room and coming back; a leave missed while this seat's room was
    /// down counts once the room is back without the host for `kMissedLeaveGrace`.
    void hostLeftStep(bool hostPresent);
    void cableDisplayTick();
    /// The host's cable address for `ws` when this Mac reaches it over a bridge link (memo 5 s).
    std::optional<std::string> cableVia(const std::optional<std::string>& ws);
    /// The cable picture view appeared (true) or ended (false).
    void cablePictureChanged(bool shown);
    /// A "cableDisplay" message from the host.
    void cableDisplayMessage(const nlohmann::json& message);

    // ---- the window's visibility, told to the host ----
    /// The session window became visible or hidden on this Mac's screen.
    void windowVisibilityChanged(bool visible);
    /// Follow-me parked this window (the person drives the host from another of their computers)
    /// or let it go: the watching report counts a parked window as unseen, and reports it hidden
    /// on the next link tick.
    void followMeParked(bool parked);
    /// Sends what a visibility report action says ("watching") and notes its effects.
    void applyWatch(viewer::WatchReport::Action action);
    /// Once per join, tells a host that takes the report that this seat is watching.
    void introduceWatching();
    /// The packet counts of one statistics report of the screen track; none without transport or pair.
    static std::optional<viewer::DeadPathWatch::Sample> deadPathSample(const parlane::TrackStatistics& stats);
    /// Whether `endpoint` takes a TCP connection (400 ms, then 800 ms).
    static QCoro::Task<bool> answers(TarnwellReresolve::Endpoint endpoint);
    RxFields readReceiveStages();

    // ---- screen events ----
    void viewScreenEvent(TarnwellScreen::Event event);
    std::optional<TarnwellScreen::Key> viewScreenKey() const;
    std::uint32_t viewScreenDisplayID = 0;
    bool viewWindowFullScreen = false;
    /// The fit tick the screen events re-run (the control channel installs it).
    std::function<void(bool extra)> fitTick;
    /// The lease's per-second step, run by the statistics tick (the control channel installs it).
    std::function<void()> leaseTick;
    /// The codec check of the statistics tick's diagnostics round, on a watched and settled
    /// picture: whether frames flow (the last under 2 s old) and the picture's long edge (the
    /// control channel installs it and logs a fault).
    std::function<void(bool framesFlowing, int longEdge)> codecCheck;
    /// Tells the control channel's app switcher the link went ("reconnect", "disconnected"), so a
    /// held switcher does not outlive it (the session hosting the channel installs it). Every
    /// message the controller sends goes out through `Dependencies::messageOut`, which in a hosted
    /// session is the channel's send path: the app switcher's check first, then its writer.
    std::function<void(const std::string& reason)> appSwitcherForget;
    /// Whether the lease's shade covers the picture (the channel installs it); none: never.
    std::function<bool()> leaseShadeShown;

    // ---- observable ----
    viewer::Published<Phase> phase;
    viewer::Published<bool> revealed { false };
    viewer::Published<int> connectStage { 1 };
    viewer::Published<bool> hostInRoom { false };
    viewer::Published<int> waitedSeconds { 0 };
    viewer::Published<std::optional<int>> linkTroubleAttempt; ///< `reconnecting(attempt:)` while set
    /// Uptime the scheduled rejoin fires at; none while no rejoin waits.
    viewer::Published<std::optional<double>> nextTryAt;
    /// What a Reconnect press waits for now (the card says it); empty when none is under way.
    viewer::Published<std::string> pressStep;
    viewer::Published<std::optional<std::string>> endedReason;
    viewer::Published<int> linkTroubleSeconds { 0 };
    struct HostAway {
        std::string kind; ///< "restart", "shutdown", "logout", "sleep", "power"
        double at = 0; ///< uptime of the first announcement
        bool operator==(const HostAway&) const = default;
    };
    viewer::Published<std::optional<HostAway>> hostAway;
    viewer::Published<std::optional<double>> hostSilentSince; ///< uptime
    /// Uptime when the host left the room while this seat's room stayed connected; cleared when
    /// it is back.
    viewer::Published<std::optional<double>> hostLeftAt;
    /// Set while a silence of the host is this computer's own link being down (no route to it).
    viewer::Published<bool> ownLinkDown { false };
    /// Set from the host's return to the room after it left until its picture is back.
    viewer::Published<bool> hostBack { false };
    /// Set from a Reconnect press that reopened an ended session until the picture is back.
    viewer::Published<bool> reopened { false };
    /// Set from the host's first word or track after it stopped answering (while its picture is
    /// still away) until the picture is back.
    viewer::Published<bool> hostAnswersAgain { false };
    /// Set from this computer's own link coming back during a silence of the host until the host,
    /// asked at once, has had its chance to answer (or answers).
    viewer::Published<bool> ownLinkBack { false };
    std::shared_ptr<parlane::RemoteVideoTrack> videoTrack() const { return videoTrack_; }
    /// The host's single-window tracks by publication name ("window:<bundle>:<id>"), for
    /// torn-off windows; they never replace the screen track.
    std::map<std::string, std::shared_ptr<parlane::RemoteVideoTrack>> windowTracks;

    /// "lan-viewer" when the room's local participant has no identity.
    std::string myIdentity() const;
    const std::shared_ptr<parlane::Room>& room() const { return room_; }
    SeatWatches& watches() { return watches_; }
    const PictureReveal& reveal() const { return reveal_; }
    ReceiveStageReader& receiveStages() { return rx_; }
    const PictureGate& pictureGate() const { return *gate_; }

    // ---- state read by the session's helpers (bar, seams, watches) and tests ----
    std::string ws, token, deviceName;
    bool started = false, stopped = false, rejoining = false;
    int rejoinAttempts = 0;
    std::optional<double> regeneratingSince; ///< uptime; set through markRegenerating()
    std::optional<double> connectStartedAt, firstConnectSince, connectedAt, lastRejoinAt, manualIntentAt;
    std::optional<double> subscribedAt; ///< when the host's screen track was last subscribed
    /// The address that last showed a picture, and failed joins counted per address.
    std::optional<std::string> pictureWs;
    std::optional<std::string> connectedWs; ///< the URL of the last join attempt
    TarnwellRecovery::FailureCount joinFailures;
    /// Joins the server refused (HTTP 401/403) since a join last went through; the second ends the
    /// retries with the cause on the session's card.
    int refusedSinceJoined = 0;
    bool hiddenWordOwed = false;
    struct HostUpdate {
        std::string version;
        double at = 0; ///< seconds since 1970
    };
    std::optional<HostUpdate> hostUpdate;
    /// The pause its hidden window caused (fed by the watch reports; read by the reopen list).
    PauseEvidence pause;
    /// Seconds the picture has been paused by the hidden window; none when it is not.
    std::optional<double> pausedByHiddenFor() const;
    /// Seconds since the last frame; none before the first.
    std::optional<double> secondsSinceFrame() const;
    /// Re-announces the remote windows after a fresh join (the window verbs install it).
    std::function<void(const std::string& reason)> reattachOpenWindows;
    // credential adoption and renewal
    std::optional<double> lastLegSwitchRejoin;
    bool tokenRefreshing = false;
    std::optional<double> tokenRefreshLastAt;
    // host away and silence
    std::optional<double> hostAwayInterruptedAt, hostAwayLastPingAt, hostSilentFrameMark, lastPongReceivedAt;
    /// When this computer's own link came back in this silence, and when the host was first asked since.
    std::optional<double> ownLinkBackAt_, ownLinkBackAskedAt_;
    /// The host has echoed a ping's nonce at least once (pongs read by the controller itself).
    bool hostEchoesNonce = false;
    // dead path and address watch
    viewer::DeadPathRoads deadPath;
    std::optional<double> deadPathActedAt, addressWatchAt;
    std::optional<std::string> deadPathUnmeasuredLogged, pendingDeadPathWhy, addressWatchUnresolvedWs;
    bool addressWatchInFlight = false;
    FrozenPictureWatch frozen;
    /// What the host was told about this window's visibility (the window's report keeps it).
    viewer::WatchReport watch;
    // link tick and picture loss
    bool neverConnectedReported = false;
    std::optional<double> noPublisherReportedFor, noPublisherReportedAt, lastGrabAt;
    std::optional<double> returnedFromAwayAt, trackLossReportedFor;
    bool awayHoldLogged = false;
    std::vector<double> roadDrops; ///< seconds since 1970
    std::optional<double> roadLastActionAt;
    std::set<std::string> hostCaps;
    bool hostHeardThisJoin = false;
    bool hostWasPresent_ = false; ///< the host was in the room at the last look over a connected room
    bool presenceLookedAway_ = false; ///< a look since then found this seat's room down
    std::optional<double> hostMissingSince_; ///< uptime the room came back without the host
    /// How long a room back from an outage may lack the host before it counts as gone: a host
    /// whose server restarted rejoins within its own first reconnect attempts.
    static constexpr double kMissedLeaveGrace = 10;
    std::optional<double> hostHeardAt;
    int hostIntroAsks = 0;
    std::optional<double> hostIntroAskedAt;
    bool floorKnown = false;
    std::optional<std::string> floorHolder;
    std::optional<double> floorUnknownSince;
    int floorHelloAttempts = 0;
    bool controlOn = true;
    std::optional<bool> pointerHideAsked;
    std::optional<TarnwellScreen::Change> fitScreenChange;
    std::optional<std::string> fitEventScreen, fitLastAskScreen;
    std::optional<double> fitDisplaysChangedAt;
    bool fitAsked = false; ///< a fit ask went out this seat (the fit tick sets it)
    viewer::CableDisplayClient cableDisplay;
    /// Shows the cable picture's view in the session window (null: the encoded picture again).
    std::function<void(QWidget* view)> showCablePicture;
    struct CableViaMemo {
        std::string ws;
        std::optional<std::string> via;
        double at = 0; ///< uptime
    };
    std::optional<CableViaMemo> cableViaMemo;
    /// The last statistics object handed to the session telemetry (one line of JSON).
    std::string lastTelemetryLine;
    int lastStatFrames = 0, diagTick = 0;
    std::optional<double> lastDiagAt;
    /// The road step asked last, checked 2 s later against the quality store.
    struct RoadPending {
        std::string tier;
        bool parked = false; ///< a pre-step tier was parked when asked
        double at = 0; ///< seconds since 1970
    };
    std::optional<RoadPending> roadPending;
    bool roadStoodDownLogged = false;
    // What the automatic quality learned on this Mac's LAN link, kept across sessions.
    viewer::AutoSharpDriver autoDriver;
    bool autoSharedHostLogged = false;
    std::optional<std::string> autoFindingLeg;
    std::optional<viewer::AutoSharpDriver::Finding> autoFindingSaved;
    /// "autosharp_finding_v1_<device>_lan" for the LAN leg of a known device; none otherwise.
    std::optional<std::string> autoFindingKey(const std::optional<std::string>& leg) const;
    std::optional<viewer::AutoSharpDriver::Finding> storedAutoFinding(const std::string& key) const;
    /// Loads the leg's finding into the driver when the leg changed (`now`: seconds since 1970).
    void restoreAutoFindingIfNeeded(const std::optional<std::string>& leg, double now);
    void saveAutoFindingIfChanged(const std::optional<std::string>& leg);
    /// Teardown of pieces that live beside the session (lease, app switcher, window shapes):
    /// `stop` runs each once, so none of their timers or observers outlives the session.
    std::vector<std::function<void()>> stopWork;
    /// The microphone this session lends the host, when one was made for it; `stop` ends it.
    std::unique_ptr<KovraMicrophoneSource> micSource;

    /// The app opened this session itself (update reopen, auto-start: `AutomaticOpens`).
    bool openedByApp_ = false;

    /// Sets `regeneratingSince` (to `at`, default now) when absent, opening one picture gap.
    /// Opens the picture gap at `at`, else at the last frame shown (when within the reach below),
    /// else now.
    void markRegenerating(std::optional<double> at = std::nullopt);
    static constexpr double kLastFrameReach = 600; ///< seconds; an older frame starts no gap
    /// The picture-back line's cause for a gap the host's leaving opened (not a lost link).
    static constexpr const char* kHostLeftCause = "the host left, and came back";
    /// ... for a gap of a host that stopped answering (a kill, a crash, a cut link on its side).
    static constexpr const char* kHostSilentCause = "the host stopped answering";
    /// ... for a gap of a session the other side ended, which only a press opens again.
    static constexpr const char* kReopenedCause = "the session ended, and a press opened it again";

    /// The wanted join mark: automatic unless the person pressed within 15 s.
    bool wantsAutomaticJoin() const;
    /// The session's key in the rebuild ledger: its room name ("kovra-" + device id), else its name.
    std::string rebuildKey() const;

private:
    class RoomEvents;
    friend class RoomEvents;

    /// Counts one connect as under way for as long as it lives.
    class JoinInFlight {
    public:
        explicit JoinInFlight(std::shared_ptr<int> count)
            : count_(std::move(count))
        {
            ++*count_;
        }
        ~JoinInFlight() { --*count_; }
        JoinInFlight(const JoinInFlight&) = delete;
        JoinInFlight& operator=(const JoinInFlight&) = delete;

    private:
        std::shared_ptr<int> count_;
    };

    void log(const std::string& line) const;
    std::optional<TarnwellReresolve::Endpoint> lanEndpoint(const std::string& url) const
    {
        return deps_.lanEndpoint ? deps_.lanEndpoint(url) : TarnwellReresolve::homeLANEndpoint(url);
    }
    double now() const { return clock_->uptime(); }
    double wallSeconds() const;
    QTimer* repeating(double seconds, void (TarnwellController::*tick)());
    void afterConnect();
    void perJoinSignals(const std::string& trigger);
    void clearRejoinTimer();
    /// One look at the host's LAN endpoint for `hostBackTick`.
    QCoro::Task<void> lookForHost(TarnwellReresolve::Endpoint endpoint);
    QCoro::Task<void> firstJoin();
    QCoro::Task<void> freshJoin(double leavePause);
    /// The failure rungs of a fresh join whose connect threw `error` on `url`.
    QCoro::Task<void> failedJoin(std::string error, std::string url, Remint reladderHook, Remint remintHook);
    void finishFailedJoin(const std::string& error, bool immediate);
    QCoro::Task<void> addressCheck(TarnwellReresolve::Endpoint endpoint, std::optional<std::string> why,
        std::string heldWs, double startedAt);
    void pictureLossSteps();
    void takeFrameGrabRequest();
    bool sendPing(bool noFrame);
    /// Ends the link-back reading of a silence (the host answered, or the link went down again).
    void forgetOwnLinkBack();
    QCoro::Task<bool> joinRoom(std::string url, std::string tokenNow);
    bool hostSeen(const std::string& identity) const;

    // room callbacks, on the main thread
    /// `errorText`: the room's disconnect error as read with the change ("none" without one).
    void onConnectionState(parlane::ConnectionState state, const std::string& errorText);
    void onScreenTrack(std::shared_ptr<parlane::RemoteVideoTrack> track);
    void onScreenTrackGone();
    /// Before the reveal, the frame gate forgets the frames of a track that goes.
    void forgetUnseenFrames();
    void onHostData(const std::string& identity, const std::string& data);
    void onDisconnectedWithError(std::optional<parlane::ParlaneErrorType> kind, const std::string& text);
    /// The link tick's visibility steps: the host lock's cover, then the screen-sharing viewer.
    void visibilityLockStep();
    void screenSharingStep();

    Dependencies deps_;
    const viewer::Clock* clock_;
    viewer::NotificationCenter* notices_;
    std::shared_ptr<parlane::Room> room_;
    std::shared_ptr<RoomEvents> roomEvents_;
    std::shared_ptr<SessionMessageOut> out_;
    std::shared_ptr<PictureGate> gate_;
    std::shared_ptr<viewer::TarnwellFrameGate> ownCounter_;
    std::shared_ptr<parlane::RemoteVideoTrack> videoTrack_;
    std::shared_ptr<const parlane::TrackStatistics> lastPathReport_; ///< the dead-path watch's last read
    std::optional<double> lastOutageEndedAt_; ///< uptime the last silence of the host ended
    bool outageAtLastRound_ = false; ///< the host was silent, gone or being rejoined at the last round
    std::uint64_t pongsHeard_ = 0; ///< the host's answers to pings: what arrived where no counters say
    bool deadPathPictureAskLogged_ = false; ///< the picture road's ping ask was logged
    std::vector<QPointer<QTimer>> deferredMoves_;
    SeatWatches watches_;
    HostBack::Watch hostBack_; ///< the looks at the host's LAN endpoint in this outage
    PictureReveal reveal_;
    ReceiveStageReader rx_;
    QPointer<QTimer> linkTimer_, statsTimer_, revealPoll_, rejoinTimer_;
    std::vector<QPointer<QTimer>> pointerRetryTimers_;
    viewer::NotificationCenter::Observation networkObserver_, pathObserver_, adoptObserver_,
        speedProbeObserver_, afterimageObserver_;
    bool outboxOpen_ = false;
    /// The queued rejoin is the person's press: a frame of the room it leaves does not cancel it.
    bool pressQueued_ = false;
    bool ladderOwed_ = false; ///< the next fresh join walks the connect ladder first (a press)
    int rebuildsNoted_ = 0;
    /// Connects under way (first join or fresh join); shared with the work that outlives a stop.
    std::shared_ptr<int> joinsInFlight_ = std::make_shared<int>(0);
};

template <typename T>
QCoro::Task<std::optional<T>> TarnwellController::within(double seconds, QCoro::Task<T> operation)
{
    // One gate: whichever of the work and the limit claims it first answers, exactly once; the
    // other's outcome is dropped. The caller is resumed from the event loop, never from inside
    // the racer that claimed the gate.
    struct Race {
        std::optional<T> value;
        bool done = false;
        std::coroutine_handle<> waiter;
        void claim()
        {
            done = true;
            if (auto h = std::exchange(waiter, {}))
                QTimer::singleShot(0, [h] { h.resume(); });
        }
    };
    auto race = std::make_shared<Race>();
    auto runner = [](std::shared_ptr<Race> r, QCoro::Task<T> op) -> QCoro::Task<void> {
        std::optional<T> answer;
        try {
            answer = co_await std::move(op);
        } catch (...) {
        }
        if (!r->done) {
            r->value = std::move(answer);
            r->claim();
        }
    };
    auto running = runner(race, std::move(operation));
    (void)running; // runs on; a late answer finds the gate claimed
    if (!race->done)
        QTimer::singleShot(
            std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000)), [race] {
                if (!race->done)
                    race->claim();
            });
    struct Claimed {
        std::shared_ptr<Race> race;
        bool await_ready() const noexcept { return race->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { race->waiter = h; }
        void await_resume() const noexcept { }
    };
    Claimed claimed { race };
    co_await claimed;
    co_return std::move(race->value);
}

} // namespace kovra
