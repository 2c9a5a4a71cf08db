// The host side of this machine: its published state and settings, the local media server it
// runs, the grants it needs, and how hosting stops, restarts and ends at quit.
#pragma once

#include "app/host/auto_diag.h"
#include "app/host/heal_policy.h"
#include "app/host/host_network.h"
#include "app/host/lan_join_watch.h"
#include "app/host/lan_leg_repair.h"
#include "app/host/local_server.h"
#include "app/host/mac_diag.h"
#include "app/host/relay_park.h"
#include "app/host/relay_wake_socket.h"
#include "engine/publisher/host_deaf_watch.h"
#include "parlane/types/ice_types.h"
#include "platform/defaults.h"
#include "platform/permissions.h"
#include "platform/power.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class DisplayKeepalive;
class HeadlessDisplay;
class ScreenModeKeeper;
class QuitSequence;
class WebViewerServer;
namespace platform {
class PathMonitor;
class PowerEvents;
} // namespace platform

/// The network mode chosen in the settings; raw values "Home" and "Rozeruva".
enum class NetMode { wifi, tailscale };
std::string rawValue(NetMode mode);
/// Only "Rozeruva" selects tailscale; anything else, or nothing, is wifi.
NetMode netModeFrom(const std::optional<std::string>& raw);

/// A leg's health as its publisher reports it.
/// What the person is shown of the viewer page: its link with the PIN ("<webURL>/?pin=<PIN>"),
/// the same by LAN address when there is one, and whether wrong tries just replaced the PIN.
struct WebPinShown {
    std::string link;
    std::optional<std::string> lanLink;
    std::string pin;
    bool renewed = false;
    /// While PIN tries pause for everyone: the seconds left, and the person's way to lift it
    /// (a new PIN).
    std::optional<int> pausedSeconds;
    std::function<void()> renew;
};

struct LegHealth {
    bool dropped = false; ///< out of its room
    bool stalled = false; ///< joined but not publishing
    bool healthy = false; ///< connected and publishing
    bool permissionDenied = false; ///< the server refused the publish (stale token)
    bool hasViewers = false;
    /// The shared capture's readings (a LAN leg's): the stream died, no first frame in time, and
    /// how many frames it produced.
    bool captureStalled = false;
    bool firstFrameStalled = false;
    long long frameCount = 0;
    /// The room's published chroma is full colour (4:4:4).
    bool chroma444 = false;
};

/// One hosting leg (a publisher in a room) as the controller drives it.
class HostLeg {
public:
    virtual ~HostLeg() = default;
    /// Leaves the room and releases everything; may take long.
    virtual QCoro::Task<> shutdown() = 0;
    /// Leaves the room at quit, as fast as the room allows.
    virtual QCoro::Task<> leaveRoomForQuit() = 0;
    /// Moves the running leg onto a fresh server connection (`url`, `token`) while the capture
    /// keeps running; throws what the connect throws. A leg that cannot move stays as it is.
    virtual QCoro::Task<> reconnectRoom(std::string /*url*/, std::string /*token*/) { co_return; }
    virtual LegHealth health() const { return {}; }
    /// The identities of the leg's viewers now (empty: none, or the leg cannot tell).
    virtual std::vector<std::string> viewerIds() const { return {}; }
    /// Tells the leg's viewers the host is going away ("power", "sleep"…; empty: withdrawn).
    virtual void announceHostAway(const std::string& /*kind*/) { }
    /// Tells the leg's viewers this host relaunches to install `version` in `seconds` (0: withdrawn).
    virtual void announceHostUpdate(const std::string& /*version*/, int /*seconds*/) { }
    /// The capture the leg takes its frames from (legs sharing one answer the same); null: none.
    virtual const void* captureIdentity() const { return nullptr; }
    /// Parks (true) or resumes the leg's capture while nobody watches.
    virtual void setCaptureStandby(bool /*on*/) { }
    /// Sends the leg's viewers the display list afresh (the machine's screens changed).
    virtual void resendDisplays(const std::string& /*reason*/) { }

    /// The controller's key of this leg in its viewer tallies (set when the leg is made).
    std::uint64_t tallyKey = 0;
};

/// What a leg reports to the controller. Called from any thread; the controller hops to its own.
struct LegEvents {
    std::function<void(int count)> viewersChanged;
    std::function<void(int count)> watchersChanged;
    std::function<void(const std::string& identity, bool probe)> viewerJoined;
    std::function<void(const std::string& leg, const HostDeafWatch::Verdict& verdict)> hostDeaf;
    std::function<void(const std::string& why, std::function<bool()> stillFailing)> keysNotLanding;
    /// A data packet came from a sender the leg's room does not list; `known`: those it lists.
    std::function<void(std::set<std::string> known)> unannouncedSender;
    /// A remote command or tunnel started or ended on the leg (true while either runs).
    std::function<void(bool active)> execActiveChanged;
};

/// What a leg starter needs to make and join one leg: the publisher plugs in here.
struct LegJoin {
    std::string legName; ///< "lan", "cable", "relay"
    std::string url;
    std::string token;
    std::string identity;
    std::vector<parlane::IceServerRef> iceServers;
    /// The leg whose capture this one shares; none: the leg makes its own.
    std::shared_ptr<HostLeg> shareCaptureWith;
    /// Installed into the leg before it joins.
    LegEvents events;
    /// Where a starter that fails says why (the error's description).
    std::shared_ptr<std::string> failure;
};

/// Whether `address` may be the cable server's bridge address: a plain dotted-quad IPv4 literal
/// that this machine holds (loopback addresses included). It goes into a child's argv.
bool usableBridgeAddress(const std::string& address);

/// What the running copy's signature says. Absent: it cannot be read.
struct SigningInfo {
    static constexpr std::uint32_t kAdHocFlag = 0x2;
    std::uint32_t flags = 0;
    std::optional<std::string> teamIdentifier;
};
/// True for an ad-hoc signature or one without a team identifier; false when unreadable.
bool classifySignature(const std::optional<SigningInfo>& info);

/// Runs `body` for at most `limit`: returns when the body ends or at the limit, whichever comes
/// first. A body still running at the limit is kept alive until it ends on its own.
QCoro::Task<bool> runBounded(std::chrono::milliseconds limit, std::function<QCoro::Task<>()> body);

/// Writes "<ISO time> [kovra-desktop] [host] <text>" to standard error and "[host] <text>" to the
/// engine log on the calling thread: for lines written just before the process may end.
void logSyncOnQuit(const std::string& text);

class HostController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool publishing READ publishing NOTIFY stateChanged)
    Q_PROPERTY(int viewers READ viewers WRITE setViewers NOTIFY stateChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool screenOK READ screenOK NOTIFY stateChanged)
    Q_PROPERTY(bool axOK READ axOK NOTIFY stateChanged)
    Q_PROPERTY(bool execActive READ execActive NOTIFY stateChanged)
public:
    enum class Phase { off, ready, viewed };

    /// Hooks into parts of the host built elsewhere; an unset hook does nothing.
    struct Hooks {
        std::function<void()> start; ///< the start sequence
        std::function<void()> startHealWatchdog;
        /// Starts the agent interface on 127.0.0.1 (once per process; the app's: AgentInterface).
        std::function<void()> startAgentInterface;
        /// Replace the controller's own display keep-alive when set.
        std::function<void()> displayKeepaliveStart;
        std::function<void()> displayKeepaliveStop;
        std::function<void()> schedulePostSessionUpload;
        std::function<void(const std::string& reason)> armUpdateWhenIdle;
        std::function<void()> registerDevice;
        /// One registration, awaited (its HTTP status); the first relay mint of a run waits for it.
        std::function<QCoro::Task<int>()> registerAwaiting;
        std::function<void()> restoreViewerChanges; ///< take-over, road displays, phone shape
        std::function<void()> stopAutoDiag;
        /// Keeps the "Kovra Mic" device present while hosting (true at start, false at stop).
        std::function<void(bool hosting)> keepMicDevice;
        /// Makes and joins the LAN leg into the local server; null when it failed to come up.
        std::function<QCoro::Task<std::shared_ptr<HostLeg>>()> publishLanLeg;
        /// Makes and joins another leg (the cable leg); null when it failed to come up.
        std::function<QCoro::Task<std::shared_ptr<HostLeg>>(LegJoin)> joinLeg;
        /// Sends the LAN hint (this machine's LAN addresses and the server's port).
        std::function<void(const std::vector<std::string>& ips, int port)> publishLanHint;
        std::function<void()> probeLanPresence;
        std::function<void(const std::string& reason)> autoSendDiagnostics;
        std::function<void()> checkForUpdateNow;
        /// A copy that cannot keep its grants says so once (the unsigned-copy notice).
        std::function<void()> armUnsignedBuildNotice;
        /// Starts the app again (default: AppRelaunch::relaunch).
        std::function<bool(const std::string& reason)> relaunchApp;
        /// Republishes the relay leg (fresh publisher and token; default: the controller's own).
        std::function<void()> republishRelay;
        /// Tells the person that grants are missing (the permission concierge).
        std::function<void()> needsPermissions;
        /// Shows the person the viewer page's link and PIN (default: the PIN card; nothing
        /// without a widget application).
        std::function<void(const WebPinShown&)> showWebPin;
    };

    struct Timings {
        std::chrono::milliseconds permissionPollPass { 3000 };
        int permissionPollPasses = 60;
        std::chrono::milliseconds restartFailsafe { 25000 };
        std::chrono::milliseconds restartPause { 300 };
        std::chrono::milliseconds teardownBound { 4000 };
        std::chrono::milliseconds serverStopGrace { 3000 };
        std::chrono::milliseconds reapPause { 500 };
        std::chrono::milliseconds lazyStartWait { 1200 };
        /// After the LAN leg's move to a relaunched server: its time to publish again.
        std::chrono::milliseconds lanReconnectSettle { 800 };
        std::chrono::milliseconds lazyTick { 60000 };
        std::chrono::milliseconds lazyIdleLimit { 600000 };
        std::chrono::milliseconds healTick { 8000 };
        std::chrono::milliseconds cableWarmup { 1200 };
        std::chrono::milliseconds cableHealWarmup { 300 };
        /// How long the cable leg waits, after its warmup, for its fresh server to listen: it
        /// joins as soon as the server does (a loaded machine has taken longer than the warmup).
        std::chrono::milliseconds cableListen { 20000 };
        std::chrono::milliseconds wakeAssertion { 60000 };
        std::chrono::milliseconds serverSettle { 2500 }; ///< a fresh server's time to listen
        std::chrono::milliseconds keepaliveTick { 20000 };
        std::chrono::milliseconds displaysResendDelay { 1000 };
        std::chrono::milliseconds nudgeLaneTick { 120000 };
        /// No "/register" or "/lanhint" answer for longer: the nudge lane forces a registration.
        std::chrono::milliseconds nudgeLaneSilence { 300000 };
        /// The registration repeats this often while publishing.
        std::chrono::milliseconds registerEvery { 1800000 };
        /// The automatic diagnostics heartbeat while publishing.
        std::chrono::milliseconds diagHeartbeat { 21600000 };
        /// The last viewer gone this long (none came back): the session's upload.
        std::chrono::milliseconds postSessionCheck { 5000 };
    };

    struct Services {
        explicit Services(platform::Defaults settings)
            : defaults(std::move(settings))
        {
        }
        platform::Defaults defaults;
        HostLogLine log;
        /// The quit lines, written synchronously (logSyncOnQuit unless set).
        HostLogLine quitLog;
        std::shared_ptr<platform::Permissions> permissions;
        /// Counts the displays capture can see (off the main thread); negative on failure.
        std::function<int()> countDisplays;
        /// Where "zadivur-server" is looked for first (beside the running executable).
        std::filesystem::path serverDirectory;
        /// The installed server (<prefix>/libexec/kovra-desktop/zadivur-server), used only when safe.
        std::filesystem::path fallbackServer;
        /// The server's environment base (the app's environment).
        platform::Environment environment;
        std::string deviceId;
        std::optional<SigningInfo> signing;
        bool heroShotActive = false;
        /// Sweeps orphaned servers of the LAN server's port (`serverPort`) before a launch; true
        /// when it ended one.
        std::function<bool(std::uint16_t serverPort)> reapOrphans;
        /// Why pointer input is yielded to the local person now (none while it flows).
        std::function<std::optional<std::string>()> yieldReason;
        /// This machine's IPv4 interfaces (absent: unreadable).
        std::function<std::optional<std::vector<InterfaceAddress>>()> interfaces;
        /// Display wake and the power source.
        std::shared_ptr<platform::Power> power;
        /// The substitute-screen rules (none: this host never makes a screen of its own).
        std::shared_ptr<HeadlessDisplay> headless;
        /// Puts the screens' modes back when screens come and go (none: nothing kept).
        std::shared_ptr<ScreenModeKeeper> screenModes;
        /// The relay service's endpoint; empty turns the relay leg off.
        std::string relayEndpoint;
        /// The LAN media server's signal port and the gateway's port (settings "host.serverPort"
        /// and "host.gatewayPort"; the defaults are what viewers expect).
        std::uint16_t serverPort = 7880;
        std::uint16_t gatewayPort = 7883;
        /// The cable leg's media server: its signal and ICE-TCP ports (settings "cable.serverPort"
        /// and "cable.rtcTcpPort"; the defaults are what viewers expect).
        std::uint16_t cablePort = 7890;
        std::uint16_t cableRtcPort = 7891;
        /// Setting "host.loopbackOnly" (tests and one-machine demos): the LAN leg lives on
        /// 127.0.0.1 alone, server bound there and media kept on loopback.
        bool loopbackOnly = false;
        /// The process's arguments (launch switches that never host are read from them).
        std::vector<std::string> arguments;
        /// The LAN server's log the join nudges follow (empty: the standard one).
        std::filesystem::path serverLog;
        /// Seconds since boot (the fresh-login settle window is read from it).
        std::function<double()> bootUptime;
        std::string version = "?";
        /// When the device registration last answered (none: never).
        std::function<std::optional<std::chrono::steady_clock::time_point>()> lastRegisterAt;
        /// Seconds of uptime for the relay park's rules (default: the monotonic clock).
        std::function<double()> uptime;
        /// The wake line's pings, staleness and back-off.
        RelayWakeSocket::Timings wakeLineTimings;
        /// The diagnostics ring's lines for reports (none: no ring).
        std::function<std::vector<std::string>()> ringLines;
        Hooks hooks;
        Timings timings;
    };
    /// The app's real services (standard settings, the diagnostics log, this machine).
    static Services standardServices();
    /// The process's controller, made on first use.
    static HostController& shared();
    /// The hooks the app fills once its parts exist (the updater's, the notice's); main thread.
    Hooks& hooks() { return services_.hooks; }

    explicit HostController(Services services, QObject* parent = nullptr);
    ~HostController() override;

    // Published state.
    bool publishing() const { return publishing_; }
    void setPublishing(bool value);
    int viewers() const { return viewers_; }
    void setViewers(int value);
    const std::string& status() const { return status_; }
    /// Why the last start left the host with no leg ("no network address and no relay"); empty
    /// while publishing, after a stop, and before any start.
    const std::string& notPublishingReason() const { return notPublishingReason_; }
    /// What the person can do about that reason (one sentence); empty with no reason or no remedy.
    const std::string& notPublishingAdvice() const { return notPublishingAdvice_; }
    /// Setting "host.loopbackOnly": every listener on 127.0.0.1, so only this computer reaches it.
    bool loopbackOnly() const { return services_.loopbackOnly; }
    QString statusText() const { return QString::fromStdString(status_); }
    void setStatus(std::string value);
    /// Why the host cannot share, for the person (a part of the install is missing); empty when
    /// nothing is known to be missing.
    const std::string& missingPart() const { return missingPart_; }
    bool screenOK() const { return screenOK_; }
    bool axOK() const { return axOK_; }
    /// A remote command or tunnel runs on any leg (the LAN side's or the relay leg's).
    bool execActive() const { return localExecActive_ || relayExecActive_; }
    /// Why pointer input is being yielded to the local person, as the last heal tick saw it.
    const std::optional<std::string>& glideYield() const { return glideYield_; }
    const std::optional<std::string>& lanIP() const { return lanIP_; }
    void setLanIP(std::optional<std::string> value);
    NetMode mode() const { return mode_; }
    void setMode(NetMode value);
    bool lanEnabled() const { return lanEnabled_; }
    void setLanEnabled(bool value);
    bool hostShareable() const { return hostShareable_; }
    void setHostShareable(bool value);
    bool hostIsolated() const { return hostIsolated_; }
    void setHostIsolated(bool value);
    bool accountPairing() const { return accountPairing_; }
    void setAccountPairing(bool value);
    const QUuid& pairingID() const { return pairingID_; }
    const std::string& room() const { return room_; }
    const std::string& relayLaunchTag() const { return relayLaunchTag_; }
    bool sessionActive() const { return sessionActive_; }
    bool isRestarting() const { return isRestarting_; }
    std::uint32_t virtualDisplayID() const { return virtualDisplayID_; }

    Phase phase() const;
    /// "ws://<lanIP or 127.0.0.1>:7880".
    std::string phoneURL() const;
    bool signatureCannotHoldGrants() const { return cannotHoldGrants_; }

    // The host screen.
    /// A screen for the capture: the permanent screen of a machine with nothing to show, else a
    /// substitute when one is needed (isolated asked, or nothing attached); its id, 0 for none.
    std::uint32_t ensureHostScreen();
    /// The capture found no display: makes a stand-in screen when hosting a shareable machine
    /// with nothing showable online; true when one was made.
    bool makeScreenForCapture();
    /// The grant button for screen capture: reads the content once, shows the settings pane and
    /// polls the grants.
    void requestScreen();
    /// The machine's screens changed: resends the display lists and brings the substitute screen
    /// in line (removed when a real one is back, the permanent one made when none is left).
    void screensChanged();
    /// Sends every leg's display list once, `displaysResendDelay` after the last call.
    void resendDisplaysSoon(const std::string& reason);
    /// Installs the process-wide hooks: the capture's screen-when-none and the screen-change
    /// watch (the process's controller only).
    void installScreenHooks();
    HeadlessDisplay* headless() const { return services_.headless.get(); }
    DisplayKeepalive& displayKeepalive() { return *keepalive_; }

    // Starting.
    /// The launch entry: checks the grants, tells the person when they are missing, and starts
    /// hosting now or after a bounded run of retries while a fresh login settles.
    void autoStartRetrying(bool enabled);
    /// Starts hosting: the host screen, the LAN services and one start task bringing up the LAN
    /// leg, then the relay leg. Returns at once; a second call replaces the running start task.
    void start();
    /// The start task is still bringing the legs up.
    bool starting() const { return startJoining_; }
    std::uint16_t serverPort() const { return services_.serverPort; }

    // Legs (the publishers).
    void setLanLeg(std::shared_ptr<HostLeg> leg) { publisher_ = std::move(leg); }
    void setRelayLeg(std::shared_ptr<HostLeg> leg) { relayPublisher_ = std::move(leg); }
    bool hasLanLeg() const { return publisher_ != nullptr; }
    bool hasRelayLeg() const { return relayPublisher_ != nullptr; }
    /// The LAN, relay and cable legs that exist, in that order.
    std::vector<std::shared_ptr<HostLeg>> allPublishers() const;
    /// The events a new leg reports through, keyed to `key` in the tallies.
    LegEvents legEvents(std::uint64_t key, bool isRelay);
    /// Viewers on the relay leg (relay) or on every other live leg.
    int legViewers(bool relay) const;
    /// The Wi-Fi repair policy's facts now: LAN address, room chroma, viewers per leg.
    LanLegRepairPolicy::Facts lanRepairFacts() const;
    /// The viewers of the relay and cable legs, as the repair policy writes them.
    std::vector<std::string> otherLegViewers() const;
    /// Takes a LAN leg that came up after start (lazily or with a new address) as the publishing leg.
    void adoptLanLeg(std::shared_ptr<HostLeg> lan);
    /// Sums the legs' last reported counts over the legs the host holds now into `viewers_`.
    void retallyViewers();
    /// Viewers that say they watch the picture, over the live legs.
    int watchingViewers() const;
    /// Parks every distinct capture while nobody watches and resumes it when someone does.
    void applyStandby();
    /// A session with someone watching (or idle under 600 s) holds an update back.
    bool roomHoldsUpdate() const;
    /// A fresh relay leg with a fresh token, replacing the old one.
    void republishRelay();
    /// A leg's deaf-input verdict asked for a rebuild: the LAN leg restarts the host, the relay
    /// leg republishes; a report from a replaced leg changes nothing.
    void rebuildDeafLeg(const std::string& leg, const HostLeg* reporter);

    // The local media server.
    /// Launches the LAN server when none is held. After a stale server was reaped the launch waits
    /// `reapPause` on the main loop (the port comes free meanwhile) instead of holding the thread.
    void startServer();
    /// Takes the server out and returns once it has ended (SIGTERM, SIGKILL after the grace).
    QCoro::Task<> stopServerAwaiting();
    bool hasServer() const { return server_ != nullptr; }
    pid_t serverPid() const { return server_ ? server_->pid() : 0; }
    const std::optional<std::string>& serverNodeIP() const { return serverNodeIP_; }
    bool onDemandMode() const;
    /// In on-demand mode: notes viewer activity and brings the server and the LAN leg up.
    void ensureLocalServerRunning(const std::string& reason);
    void checkLazyIdleStop();
    /// How many other live legs take their frames from the LAN leg's capture.
    int legsSharingLanCapture() const;
    void setLocalViewers(int count) { localViewers_ = count; }
    void setBatteryDormant(bool value) { batteryDormant_ = value; }

    // Addresses, the gateway and the path monitor.
    const std::vector<std::string>& localLANIPs() const { return localLANIPs_; }
    const std::optional<std::string>& tailscaleIP() const { return tailscaleIP_; }
    /// Re-reads the interfaces: LAN address, usable LAN addresses, overlay address.
    void refreshIPs();
    /// The drift check: restarts the LAN leg when the server's node address is no longer the one
    /// to advertise.
    void checkForIPDrift();
    /// Restarts the LAN leg alone when another leg is live, else the whole host.
    void restartLAN();
    /// Brings the LAN side (gateway, hint, server, LAN leg) up on an address that appeared while
    /// no LAN server ran; the other legs are left as they are.
    void bringUpLANLeg(const std::string& address, const std::string& reason);
    /// The LAN address the LAN side was last brought up on by the LAN return (none after teardown).
    const std::optional<std::string>& lanSurfacesUpOn() const { return lanSurfacesUpOn_; }
    /// (Re)starts the host gateway and wires it to the controller.
    void startWebViewer();
    /// Publishes the gateway's PIN again and shows the person the link (see WebPinShown).
    void showWebPin(bool renewed);
    WebViewerServer* webViewer() const { return webViewer_.get(); }
    /// The viewer page's address ("http://<name>.local:<port>") and PIN while the gateway runs.
    const std::optional<std::string>& webURL() const { return webURL_; }
    const std::optional<std::string>& webPIN() const { return webPIN_; }
    /// The viewer page's links with the PIN while the gateway runs: by name, then by the LAN
    /// address where that differs (a ".local" name resolves only where multicast DNS runs).
    std::vector<std::string> webLinks() const;
    /// How long PIN tries on the viewer page stay paused; none when they are not.
    std::optional<std::chrono::seconds> webPinPause() const;
    /// The person's "New PIN": a new viewer-page PIN, published and shown; it lifts a pause.
    void renewWebPin();
    /// (Re)starts the path monitor (default: the netlink one); each change runs the drift check.
    void startPathMonitor(std::unique_ptr<platform::PathMonitor> monitor = {});

    // The cable leg: a second server on the bridge address and its publisher.
    void ensureCableLeg(const std::string& localCableIP);
    void stopCableLeg();
    void healCablePublisher(const std::string& why);
    bool hasCableServer() const { return cableServer_ != nullptr; }
    pid_t cableServerPid() const { return cableServer_ ? cableServer_->pid() : 0; }
    const std::optional<std::string>& cableNodeIP() const { return cableNodeIP_; }
    bool hasCableLeg() const { return cablePublisher_ != nullptr; }

    // The heal watchdog and the relay park.
    void startHealWatchdog();
    void stopHealWatchdog();
    bool healWatchdogRunning() const { return healWatchdog_ != nullptr; }
    /// One heal tick now.
    void healTickNow();
    /// The first start's legs are still joining (the LAN leg is not missing yet).
    void setStartJoining(bool joining) { startJoining_ = joining; }
    void setLanPresenceLost(bool lost) { lanPresenceLost_ = lost; }
    bool lanPresenceLost() const { return lanPresenceLost_; }
    /// Asks the local server whether the host's LAN participant is still in its room (at most
    /// once a minute, while the LAN leg believes it is connected).
    void probeLanPresence();
    const HealState& healState() const { return healState_; }
    void relayParkTick();
    const RelayParkPolicy::State& relayParkState() const { return relayParkState_; }
    /// The wake line, while it is wanted or the relay leg is parked (null otherwise).
    RelayWakeSocket* relayWake() const { return relayWake_; }
    /// A wake from the line: unparks a parked relay leg, else holds off its next park.
    void relayWoken();
    bool batteryDormant() const { return batteryDormant_; }
    bool serverStoppedByDormancy() const { return serverStoppedByDormancy_; }
    /// One battery-dormancy evaluation.
    void batteryDormancyTick();

    // LAN join nudges.
    /// Follows the LAN server's log for the room's joins (one watch, replaced when the room changes).
    void installJoinNudge(const std::string& room);
    /// A join line of the server's log: asks the server to announce that viewer again.
    void nudgeFromServerLog(const LanServerJoinWatch::Join& join, const std::string& room, bool retry);
    /// A packet from a sender the LAN room does not list (`known`: the identities it does list):
    /// asks the server's roster and announces the viewers the room is missing.
    void nudgeUnannouncedSender(std::set<std::string> known, const std::string& room);
    /// One room-service call (admin token for the room): the answer's body and HTTP status (0:
    /// no answer).
    QCoro::Task<std::pair<QByteArray, int>> lanAdminCall(std::string room, std::string base,
        std::string method, std::string body, std::chrono::milliseconds timeout);

    // Going away.
    /// Announces power-off and sleep to the viewers, and withdraws it on wake (default source:
    /// logind, simulated without a system bus).
    void watchForGoingAway(std::unique_ptr<platform::PowerEvents> source = {});
    /// Sends the going-away kind ("power", "sleep"; empty: withdrawn) on every live leg.
    void announceHostAway(const std::string& kind, const std::string& why);

    // Diagnostics.
    MacDiagSnapshot diagSnapshot();
    /// An automatic upload, spaced and held per kind of reason.
    void autoSendDiagnostics(const std::string& reason);
    /// Hosting came up: the "host-start" upload, and the heartbeat upload every `diagHeartbeat`
    /// while publishing (one timer however many starts).
    void startAutoDiag();
    /// Hosting stopped: the heartbeat and a pending post-session check end, and the session with them.
    void stopAutoDiag();
    /// The last viewer left: `postSessionCheck` later, unless one came back, the session ends and
    /// its upload goes ("session-short"/"session-end"), unless only health probes looked in.
    void schedulePostSessionUpload();
    /// A viewer joined a leg: a probe is noted by identity, anyone else as a person.
    void noteViewerJoined(const std::string& identity, bool probe);
    bool diagHeartbeatRunning() const { return diagHeartbeat_ != nullptr; }
    /// The person's upload with a note; the service's support code lands in supportCode().
    void sendDiagnostics(const std::string& note);
    bool diagSending() const { return diagSending_; }
    const std::optional<std::string>& supportCode() const { return supportCode_; }

    // Remote nudges.
    /// Runs one nudge verb; answers (ok, note) at once, the work goes on by itself.
    std::pair<bool, std::string> performNudge(const std::string& action);
    /// Keeps the lane the nudges arrive on alive: every tick, a registration is forced when
    /// neither the registration nor the LAN hint answered for a while (a heartbeat line otherwise).
    void startNudgeLaneWatchdog();
    /// Registers the device now and, once per controller, every `registerEvery` while publishing.
    void startDeviceRegistration();
    void nudgeLaneTick();
    int nudgeLaneTicks() const { return nudgeLaneTicks_; }
    /// A fresh LAN secret and pairing id; while hosting, or while a media server of this host runs,
    /// the host restarts on the new secret.
    void resetPairing();
    /// Declares user activity for the wake assertion's time, one assertion however many wakes.
    void wakeDisplay();
    platform::PowerAssertionId wakeAssertion() const { return wakeAssertionId_; }

    // Grants.
    void refreshPermissions(bool cannotHoldGrants);
    void refreshPermissions() { refreshPermissions(cannotHoldGrants_); }
    /// Re-reads the grants every pass for a while; starts hosting once screen capture is allowed.
    void pollPermissions();

    // Stop, restart and quit.
    void stop();
    void restart();
    QCoro::Task<> teardownAsync();
    bool beginRestartGuard(const std::string& label);
    /// Blocks the calling (main) thread at most `timeout` in a nested event loop while both legs
    /// leave their rooms; the legs' own work runs in that loop. True when they left in time.
    bool leaveRoomsOnQuit(std::chrono::milliseconds timeout);
    /// SIGTERM to the LAN and the cable server, SIGKILL to those still running after `grace`.
    void stopServerOnQuit(std::chrono::milliseconds grace);
    /// Fills the host's quit steps (leave the rooms, stop the servers) once.
    void installQuitSteps(QuitSequence& quit);
    /// At launch: puts back road mode and a screen mode a run that died left behind, and takes
    /// down the virtual screens it left up.
    void healDisplaysAtLaunch();

Q_SIGNALS:
    void stateChanged();

private:
    void log(const std::string& line) const;
    void startCableServer(const std::string& nodeIP);
    void startCablePublisher(const std::string& localCableIP, std::chrono::milliseconds warmup);
    QCoro::Task<> cablePublisherTask(std::string localCableIP, std::chrono::milliseconds warmup);
    QCoro::Task<> cableLiveWatch(std::shared_ptr<HostLeg> leg);
    void setCableLive(bool live);
    QCoro::Task<> restartLanTask();
    QCoro::Task<> bringUpLanLegTask(std::string address, std::string reason);
    /// The last LAN address went: the LAN leg and its server stop, other legs stay.
    void takeLanDown(const std::string& node);
    QCoro::Task<> takeLanDownTask();
    std::string legsText(bool withLan) const;
    void quitLog(const std::string& line) const;
    void handleViewerTransition(int from, int to);
    void guardedRestartForSetting();
    void armLazyIdleWatchdog();
    QCoro::Task<> restartTask(std::optional<std::string> cableNodeIP);
    QCoro::Task<> lazyBringUp(std::string reason);
    /// Until the fresh media server listens on its port, at most `ceiling`: the LAN leg joins as
    /// soon as the child can take it, and a child that never listens is joined at the ceiling.
    QCoro::Task<> waitForServerToListen(std::chrono::milliseconds ceiling);
    /// The same for the server held in `which` on `port` (read again at each look, so a stopped or
    /// replaced server ends the wait), its log lines named `label`.
    QCoro::Task<> waitToListen(std::unique_ptr<LocalServerProcess> HostController::*which, uint16_t port,
        std::string label, std::chrono::milliseconds ceiling);
    QCoro::Task<> lazyIdleStop();
    QCoro::Task<> permissionPoll(std::uint64_t generation);
    /// Launches the LAN server now (startServer's second half).
    void launchServer();
    /// The LAN server `ended` has ended: a heal tick at once while it is still the one held (an
    /// end the host did not ask for) and the watchdog runs.
    void serverEndedUnasked(const LocalServerProcess* ended);
    void stopOneServerOnQuit(std::unique_ptr<LocalServerProcess> server, std::chrono::milliseconds grace);
    QCoro::Task<> startTask(std::uint64_t generation, bool lanOn, bool relayOn,
        std::optional<std::chrono::steady_clock::time_point> attempt);
    QCoro::Task<> autoStartRetryTask(std::vector<double> delays, int covered);
    QCoro::Task<> republishRelayTask(std::uint64_t generation);
    /// Mints and joins the LAN leg into the local server; null when it did not come up (why in
    /// `failure`).
    QCoro::Task<std::shared_ptr<HostLeg>> joinLanLeg(
        std::shared_ptr<HostLeg> shareCaptureWith, std::shared_ptr<std::string> failure = {});
    /// Fetches a relay token for the next relay identity and joins the relay leg.
    QCoro::Task<std::shared_ptr<HostLeg>> joinRelayLeg(
        std::shared_ptr<HostLeg> shareCaptureWith, std::shared_ptr<std::string> failure);
    /// Joins one leg through the leg starter, its events keyed to a fresh tally key.
    QCoro::Task<std::shared_ptr<HostLeg>> joinLegKeyed(LegJoin join, bool isRelay);
    /// Runs `work` on the controller's thread later, unless the controller is gone.
    void later(std::function<void(HostController&)> work);
    double uptimeNow() const;
    void dropWakeLine();
    void startLegs();
    std::string publishingStatus() const;
    std::string lanURL() const;
    std::string lanServerBase() const;
    bool joinNudgeOn() const;
    /// The LAN hint when the LAN toggle is on: stamps lastLanHintAt and calls the hook.
    void publishLanHint();
    QCoro::Task<> nudgeLanJoins(
        std::set<std::string> known, std::string room, bool retry, std::shared_ptr<HostLeg> leg);

    Services services_;
    bool cannotHoldGrants_ = false;

    bool publishing_ = false;
    int viewers_ = 0;
    std::string status_ = "Stopped";
    std::string notPublishingReason_;
    std::string notPublishingAdvice_;
    std::string missingPart_;
    bool screenOK_ = false;
    bool axOK_ = false;
    std::optional<std::string> glideYield_;
    std::optional<std::string> lanIP_;
    NetMode mode_ = NetMode::wifi;
    bool lanEnabled_ = true;
    bool hostShareable_ = true;
    bool hostIsolated_ = false;
    bool accountPairing_ = true;
    QUuid pairingID_;

    std::uint32_t virtualDisplayID_ = 0;
    std::unique_ptr<LocalServerProcess> server_;
    /// A launch waits out the pause after reaping; a stop cancels it by moving the generation.
    bool serverLaunchPending_ = false;
    std::uint64_t serverLaunchGeneration_ = 0;
    std::optional<std::string> serverNodeIP_;
    std::unique_ptr<LocalServerProcess> cableServer_;
    std::optional<std::string> cableNodeIP_;
    std::shared_ptr<HostLeg> publisher_;
    std::shared_ptr<HostLeg> relayPublisher_;
    int localViewers_ = 0;
    int relayViewers_ = 0;
    bool batteryDormant_ = false;
    bool serverStoppedByDormancy_ = false;
    bool sessionActive_ = false;
    std::optional<std::chrono::system_clock::time_point> sessionStart_;
    bool sessionSawPerson_ = false;
    std::vector<std::string> sessionProbeIDs_;
    QPointer<QTimer> postSessionWork_;
    std::optional<std::chrono::steady_clock::time_point> lastLocalViewerSignal_;
    std::optional<std::chrono::steady_clock::time_point> noneWatchingSince_;
    QPointer<QTimer> lazyIdleTimer_;
    bool isRestarting_ = false;
    std::string room_;
    std::string relayLaunchTag_;

    std::optional<std::string> tailscaleIP_;
    std::vector<std::string> localLANIPs_;
    std::chrono::steady_clock::time_point lastIPHeal_ {};
    bool everHealedIP_ = false;
    std::optional<std::string> lanSurfacesUpOn_;
    /// When the last LAN address went (none while one is held).
    std::optional<std::chrono::steady_clock::time_point> lanGoneSince_;
    bool lanDownKeptLogged_ = false;
    std::unique_ptr<WebViewerServer> webViewer_;
    std::optional<std::string> webURL_;
    bool registeredForMint_ = false;
    std::optional<std::string> webPIN_;
    std::unique_ptr<platform::PathMonitor> pathMonitor_;

    std::shared_ptr<HostLeg> cablePublisher_;
    bool cablePublisherStarting_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastCableHeal_;

    QPointer<QTimer> healWatchdog_;
    HealState healState_;
    /// The Wi-Fi repair policy's state (monotonic seconds), replaced at every LAN-only restart.
    LanLegRepairPolicy::State lanRepair_;
    bool startJoining_ = false;
    bool lanStartFailed_ = false;
    std::uint64_t startGeneration_ = 0;
    std::optional<std::chrono::steady_clock::time_point> autoStartedAt_;
    bool autoStartRetryArmed_ = false;
    bool permSurfacedThisLaunch_ = false;
    int relayGen_ = 0;
    std::uint64_t relayGeneration_ = 0;
    std::uint64_t nextTallyKey_ = 1;
    std::map<std::uint64_t, int> viewersByLeg_;
    std::map<std::uint64_t, int> watchersByLeg_;
    bool localExecActive_ = false;
    bool relayExecActive_ = false;
    std::unique_ptr<LanServerJoinWatch> joinWatch_;
    std::map<std::string, double> logNudged_;
    double joinNudgeAt_ = 0;
    bool joinNudgeInFlight_ = false;
    bool lanPresenceLost_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastLanHintAt_;
    std::optional<std::chrono::steady_clock::time_point> lastPresenceProbe_;
    RelayParkPolicy::State relayParkState_;
    std::optional<std::chrono::steady_clock::time_point> relayAttemptStarted_;
    QPointer<RelayWakeSocket> relayWake_;

    std::unique_ptr<platform::PowerEvents> goingAway_;
    std::unique_ptr<AutoDiag> autoDiag_;
    QPointer<QTimer> diagHeartbeat_;
    std::unique_ptr<DisplayKeepalive> keepalive_;
    QPointer<QTimer> displaysResend_;
    std::string displaysResendReason_;
    bool diagSending_ = false;
    std::optional<std::string> supportCode_;

    platform::PowerAssertionId wakeAssertionId_ = 0;
    QPointer<QTimer> nudgeLaneWatchdog_;
    QPointer<QTimer> registerTimer_;
    int nudgeLaneTicks_ = 0;
    /// Before any LAN hint or registration, the nudge lane's silence counts from here.
    const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
    std::uint64_t wakeGeneration_ = 0;

    bool confirmedScreenAccess_ = false;
    bool confirmedAXAccess_ = false;
    bool loggedScreenProbeSuppression_ = false;
    std::uint64_t permissionPollGeneration_ = 0;
    bool quitStepsInstalled_ = false;
    /// Set while the object lives; tasks holding a copy stop once it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra
