// One leg of the host ("lan", "relay", "rail", "cable"): joins the leg's media room as a
// "mac-host-…" participant, publishes the screen track fed by the shared capture, runs its publish
// watchdog and input-deaf watch, and shuts down or quits within its bounds. Admission, floor and
// roster glue of the leg run in its AdmissionLeg, to which the publisher supplies what it owns.
#pragma once

#include "engine/admission/admission_leg.h"
#include "engine/publisher/clip_relay.h"
#include "engine/publisher/codec_negotiation.h"
#include "engine/publisher/control_outbox.h"
#include "engine/publisher/focus_watcher.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/host_announcements.h"
#include "engine/publisher/host_deaf_watch.h"
#include "engine/publisher/leg_codec.h"
#include "engine/publisher/pointer_stream.h"
#include "engine/publisher/publish_ledger.h"
#include "engine/publisher/publisher_leg.h"
#include "engine/publisher/room_events.h"
#include "engine/publisher/speed_probes.h"
#include "engine/publisher/stats_loop.h"
#include "engine/publisher/viewer_microphone.h"
#include "engine/publisher/viewer_tracker.h"
#include "engine/streamer/idle_park.h"
#include "engine/streamer/policy_support.h"
#include "parlane/core/room.h"
#include "parlane/types/ice_types.h"
#include "platform/screen_capture.h"

#include <QUuid>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlane {
class BufferCapturer;
class LocalTrackPublication;
class LocalVideoTrack;
} // namespace parlane

namespace kovra {

class AgentWatch;
class CableVerbs;
class ExecResponder;
class TunnelResponder;
class ClipboardWatch;
class HostStateWatch;
class InputInjector;
class InstalledAppCatalog;
class LegControl;
struct ControlMsg;
class PublisherFit;
class ScreenStreamer;
namespace coherence {
class CoherenceAttachment;
struct CoherencePlatform;
} // namespace coherence
namespace platform {
class Workspace;
}

/// The leg's encode budget from its URL and the environment: the default of the leg (60 Mbit/s on
/// a local server, 20 on a "wss" relay, or KOVRA_SCREEN_BUDGET_MBPS), the viewer's ceiling when
/// set, and a relay override (KOVRA_RELAY_BUDGET_MBPS, 1 to 200) with its log line.
struct LegBudget {
    int64_t legDefault = 0;
    int64_t budget = 0;
    std::optional<std::string> logLine;
    static LegBudget decide(const std::string& url, const Environment& env, int64_t userBudgetMbps);
};

/// The room connect options of a leg (fixed values; extra ICE servers and the gather policy given).
parlane::ConnectOptions legConnectOptions(
    std::vector<parlane::IceServerRef> extraIceServers, bool gatherOnce);

struct PublisherOptions {
    /// The room's engine (tests: loopback ICE, the client's own codec factories).
    parlane::RoomEngineOptions engine;
    /// Makes the capture-only streamer of a publisher without a shared one.
    std::function<std::shared_ptr<ScreenStreamer>()> makeOwnStreamer;
    /// The environment read at construction and by run (default: the process's).
    std::optional<Environment> env;
    /// The admission glue's options (leg name and URL are filled in by the publisher).
    AdmissionLeg::Options admission;
    /// Also receives every line the leg logs (without the "[leg] " prefix).
    std::function<void(const std::string&)> logTap;
    /// The first-publish primer: cycles and their pause in seconds.
    int primeCycles = 40;
    double primeInterval = 0.5;
    /// The publish watchdog's period in seconds.
    double watchdogInterval = 1.0;
    /// The longest gap in seconds between two "pipe:" lines while the limit stays the same.
    double pipeLogInterval = 10.0;
    /// Makes the leg's input injector (default: on this desktop).
    std::function<std::shared_ptr<InputInjector>()> makeInjector;
    /// The running and installed applications the app verbs read (default: this desktop's, opened
    /// at first use) and the installed-application catalogue (default: built from the workspace).
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<InstalledAppCatalog> appCatalog;
    /// The clipboard watch whose copies the leg relays and whose poll the run starts (default: the
    /// desktop's, when a GUI application runs; none otherwise).
    ClipboardWatch* clipboardWatch = nullptr;
    /// The hub of coding-agent state changes the leg relays (default: AgentWatch::shared()).
    AgentWatch* agentWatch = nullptr;
    /// The accessibility reader the focus watcher follows the front application with (the host
    /// gives FocusWatcher::readerOver the desktop's caret feed); without one viewers get no
    /// text-focus or caret notices.
    FocusWatcher::Reader accessibility;
    /// Makes the capture-only streamer of one extra display of a view-all (default: one over
    /// this desktop's X11 display).
    std::function<std::shared_ptr<ScreenStreamer>()> makeSecondaryStreamer;
    /// Which application is in front (default: the desktop's watch over the leg's workspace).
    std::shared_ptr<FrontAppWatch> frontApps;
    /// The session state viewers are told about (default: HostStateWatch::shared()).
    HostStateWatch* hostState = nullptr;
    /// What window teleport runs on (default: this desktop's X11 windows and capture).
    std::function<coherence::CoherencePlatform()> coherencePlatform;
};

class Publisher : public LegPublisher, public PublisherLeg, public std::enable_shared_from_this<Publisher> {
public:
    /// Construction registers the leg as a consumer of the shared streamer (or makes its own
    /// capture-only one, which then reports this leg's viewer count). Nothing is connected yet.
    static std::shared_ptr<Publisher> create(
        std::shared_ptr<ScreenStreamer> sharedStreamer, std::string legName, PublisherOptions options = {});
    ~Publisher() override;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    /// Brings the leg to life: budget, room connect, screen track, frame sink, first
    /// announcements, the first publish. Throws the connect error, the track's start error or a
    /// start error of an owned streamer other than "no display".
    QCoro::Task<void> run(
        std::string url, std::string token, std::vector<parlane::IceServerRef> extraIceServers = {});

    /// Full teardown of the leg; the last leg of the shared capture stops it. Safe to call twice.
    QCoro::Task<void> shutdown();
    /// Teardown for quit: leaves the room while the common teardown runs; sets no time limit.
    QCoro::Task<void> leaveRoomForQuit();
    /// For a leg that never connected: gives back its share of the capture and leaves its room.
    QCoro::Task<void> releaseNeverConnected();
    /// Moves the leg to a fresh connection of its room; the shared capture keeps running and the
    /// screen track is published again with the next frame. Throws what the connect throws.
    QCoro::Task<void> reconnectRoom(std::string url, std::string token);

    // Callbacks to the host controller: set before run, called on the thread of the event.
    void setOnViewersChanged(std::function<void(int)> f);
    void setOnWatchersChanged(std::function<void(int)> f);
    void setOnViewerJoined(std::function<void(const std::string&, bool probe)> f);
    void setOnHostDeaf(std::function<void(const std::string& legName, const HostDeafWatch::Verdict&)> f);
    /// The injector's report that typed keys do not land, passed through unchanged.
    void setOnKeysNotLanding(
        std::function<void(const std::string& reason, std::function<bool()> stillFailing)> f);
    /// A data packet from a sender the room does not list; called with the identities it lists.
    void setOnUnannouncedSender(std::function<void(std::set<std::string> known)> f);
    /// The control channel's report of such a packet.
    void reportUnannouncedSender();
    /// Whether a remote command or tunnel runs on this leg: called with (command or tunnel active)
    /// each time either changes.
    void setOnExecActiveChanged(std::function<void(bool active)> f);
    /// The command (false: tunnel) responder's report that its work started or ended.
    void noteRemoteWorkActive(bool command, bool active);

    /// Set before run: the leg serves a remote-help session (no agent relay or catalogue warm-up;
    /// unlock, commands and tunnels refused).
    void setAssistMode(bool on) { assistMode_ = on; }
    bool assistMode() const { return assistMode_.load(); }
    /// Whether viewer input is acted on (true by default); any thread, while the leg runs.
    void setInjectionAllowed(bool on) { injectionAllowed_ = on; }
    bool injectionAllowed() const { return injectionAllowed_.load(); }

    // Read by the host controller.
    std::string legName() override { return legName_; }
    std::shared_ptr<ScreenStreamer> captureStreamer() const { return streamer_; }
    bool ownsStreamer() const { return ownsStreamer_; }
    bool permissionDenied() const { return ledger_.permissionDenied(); }
    std::string connectedURL() override;
    /// Connected, two or more publish failures in the last minute and no success for 25 s.
    bool publishStalled() const;
    bool hasViewers() const;
    std::vector<std::string> viewerIDs() const;
    static Floor& hostFloor();

    /// The leg's log line: "[<leg>] <text>".
    void plog(const std::string& text) override;

    /// A viewer's "unlock": attributes the sender and decides whether it may try (on the packet
    /// thread, briefly), then queues the attempt on the unlock's own workers; the answer goes to
    /// every participant with "to", and a fresh "hoststate" follows when the state changed.
    void handleUnlock(const ControlMsg& msg, const ControlSender& sender);

    // Screen-track publishing.
    /// The frame sink: the feed gate, then a chance to publish.
    void onFrame(const platform::CaptureSample& sample);
    void maybePublish();
    /// Resets an attempt in flight for over 20 s without a publication (the watchdog).
    void reapStalledPublish(const std::string& reason);
    int recentPublishFailures() const { return ledger_.recentPublishFailures(); }
    bool published() const { return ledger_.published(); }
    bool feedGateClosed() const { return ledger_.feedGateClosed(); }
    int64_t screenEncodeBudget() const { return screenEncodeBudget_.load(); }
    int64_t legDefaultBudget() const { return legDefaultBudget_.load(); }
    /// The viewer's ceiling in Mbit/s (0: none), applied at the next run or publish.
    void setUserBudgetMbps(int64_t mbps) { userBudgetMbps_ = mbps; }
    /// A reconnect with a fresh token: publishing may start again.
    void clearPermissionDenied() { ledger_.clearPermissionDenied(); }
    /// Keeps a sink id for retirement at shutdown; after it, removes the sink at once.
    void keepSink(const QUuid& id);
    void retireSinks();

    std::shared_ptr<parlane::Room> room() const { return room_; }
    std::shared_ptr<AdmissionLeg> admission() const;
    std::shared_ptr<parlane::LocalVideoTrack> track() const;
    const std::shared_ptr<InputInjector>& injector() const { return injector_; }

    const std::shared_ptr<ControlOutbox>& outbox() const { return outbox_; }
    /// The leg's "cableDisplay" verbs (cable_verbs.h).
    const std::shared_ptr<CableVerbs>& cable() const { return cable_; }
    const std::shared_ptr<ViewerTracker>& viewers() const { return viewers_; }
    /// The leg's part of a screen shaped for one of its viewers (publisher_fit.h).
    const std::shared_ptr<PublisherFit>& fit() const { return fit_; }
    /// The leg's control channel (its dispatcher reads every data packet of the room).
    const std::shared_ptr<LegControl>& control() const { return control_; }
    std::shared_ptr<platform::Workspace> workspace();
    /// The catalogue the options give, else one over the workspace the options give, else the
    /// desktop's catalogue kept warm and ranked by use (made by the run).
    std::shared_ptr<InstalledAppCatalog> appCatalog();

    // Both leg interfaces (admission's and the messaging parts').
    bool stopped() override { return stopped_.load(); }
    void releaseModifiers(const std::string& reason) override;
    void clearCropForCompany() override { streamer_->clearCropForCompany(); }
    std::string videoCodec() override;
    std::set<std::string> declaredH265() override { return codec_.declarations().h265(); }
    std::vector<std::string> advertisedCaps() override;
    /// Re-decides the codec from the viewers' declarations (without `excluding`, a leaver) and
    /// swaps the track when it differs from what is published; a fall back to H.264 waits up to
    /// 3 s for a just-joined viewer's declaration.
    void reconcileCodec(const std::optional<std::string>& excluding) override;
    void forgetViewerCodec(const std::string& identity) override { codec_.forget(identity); }
    /// The viewers' "cap" declarations, recorded by the control channel.
    CodecDeclarations& codecDeclarations() { return codec_.declarations(); }
    CodecMode codecMode() const { return codecMode_; }
    /// Whether the leg's track was last published with 4:4:4 and 10-bit wishes.
    LegCodec::Published publishedCodec() const { return codec_.current(); }
    /// A room reconnect forgets the codec state and takes this leg's wishes back from the arbiter.
    void resetCodecForReconnect();
    // LegPublisher.
    void noteJoined(const std::string& identity, bool alreadyInRoom) override;
    void markDeparting(const std::string& identity) override { viewers_->markDeparting(identity); }
    void unmarkDeparting(const std::string& identity) override { viewers_->unmarkDeparting(identity); }
    QCoro::Task<void> sendDisplays(std::string reason) override;
    /// With viewers present: the display list read afresh and sent.
    QCoro::Task<void> resendDisplays(std::string reason)
    {
        return announcements_->resendDisplays(std::move(reason));
    }
    QCoro::Task<void> sendHostInfo() override;
    QCoro::Task<void> sendHostState() override;
    void roomStateAnnounced() override { announcements_->roomStateAnnounced(); }
    /// "hostAway" on the outbox: the host goes down ("power"), to sleep ("sleep") or is back ("").
    void announceHostAway(const std::string& kind) { announcements_->announceHostAway(kind); }
    /// "hostUpdate" on the outbox: relaunching to install `version` in `inSeconds` (0: withdrawn).
    void announceHostUpdate(const std::string& version, int inSeconds)
    {
        announcements_->announceHostUpdate(version, inSeconds);
    }
    void setQuality(int maxDim, int cropLongEdge) override;
    bool viewerChoseQuality() override;
    // PublisherLeg.
    std::shared_ptr<parlane::Room> legRoom() override { return room_; }
    std::shared_ptr<ScreenStreamer> sharedStreamer() override { return streamer_; }
    std::shared_ptr<AdmissionLeg> admissionLeg() override { return admission(); }
    void markUnpublished() override { ledger_.withdraw(); }
    void reportCongestion(int audience) override;
    void recallCongestion(int audience) override;
    void refit(const std::string& reason) override { streamer_->refit(reason); }
    void viewerLeftCapture(const std::string& leaver, const std::optional<std::string>& seat) override;
    /// Parks the track's statistics while nobody watches and no publish or swap is in flight.
    void reconcileStatsPark(const std::optional<std::string>& excluding, const std::string& why) override;

    // Departures and seat moves of the host screen's owner (publisher_seat_moves.cpp).
    bool deviceStillHere(const std::string& identity, const std::optional<std::string>& excluding) override;
    /// A Mac viewer's fit screen is kept for its seat move; any other screen of the leaver's
    /// device is put back.
    void releaseDepartedDeviceScreen(const std::string& leaver) override;
    bool releaseScreenHeldFor(const std::string& leaver, const std::string& reason) override;
    void lastViewerLeftThisLeg(const std::optional<std::string>& leaver) override;
    void displayModeAfterDeparture(const std::string& leaver, bool macEmpty) override;
    std::set<std::string> hiddenSeats() override;
    /// The curtain over the host's own screens comes down (when it is up).
    void dropCurtain(const std::string& reason) override;
    /// Who drives, for the curtain: the room's display name of that viewer, else its identity
    /// in words.
    std::string curtainName(const std::string& identity);

    // Window teleport (publisher_coherence.cpp): the leg's attachment, made at its first window
    // packet; a departed viewer's teleports end, and all of them with the leg's last viewer.
    std::shared_ptr<coherence::CoherenceAttachment> coherenceAttachment();
    void coherenceParticipantLeft(const std::string& identity) override;
    void noViewersLeft() override;
    int64_t pasteboardChangeCount() override;
    std::optional<nlohmann::json> hostStatePayload() override;
    void refreshFrontApp() override;
    std::optional<FitTransit> fitInTransit() override;
    QCoro::Task<std::optional<std::string>> claimFitTransit(std::string joiner, uint64_t generation) override;

    // Remote commands and tunnels (publisher_remote.cpp): the leg's responders, made at their
    // first packet; replies go to the viewer that asked.
    std::shared_ptr<ExecResponder> execResponder();
    std::shared_ptr<TunnelResponder> tunnelResponder();
    /// Every command of the leg is ended and every tunnel closed ("host-shutdown").
    void endRemoteWork(const std::string& why);
    /// Every tunnel of the leg is closed ("host-shutdown"); commands are left running.
    void closeTunnels();

    // Clipboard and agent relays (publisher_relays.cpp).
    /// A clipboard message to every participant, or under the multi-device lease to the viewers
    /// the lease counts (nobody when it counts none of several). Any thread.
    void enqueueClip(const nlohmann::json& message);
    /// An agent's state change to every participant. Any thread.
    void relayAgentEvent(const AgentStateEvent& event);
    /// Adds this leg's clipboard sinks to the watch; they hold the leg weakly.
    void installClipboardRelay(ClipboardWatch& watch);
    /// The injector's paste notes, app catalogue and launchers (before packets flow).
    void installInjectorHooks();
    /// Adds this leg's agent sink (holding the leg weakly) to the hub.
    void installAgentRelay(AgentWatch& watch);

    // Extra displays (publisher_displays.cpp).
    /// View-all: a capture and a "display:<id>" track for every display the shared capture does not
    /// show, each published after its second frame. Once per view-all; main thread.
    QCoro::Task<void> enterViewAll();

    // Focus and caret (publisher_focus.cpp).
    /// Someone used this desktop's own keyboard or pointer within `seconds`, not explained by
    /// remote input or by the capture's keep-alive. Records the presence detail.
    bool physicalUserActive(double seconds);
    std::string lastPresenceDetail() const;
    /// The rectangle (desktop points) in fractions of the captured display, clipped to it.
    std::optional<FocusRect> normalizedFocusRect(const FocusRect& rect) const;
    /// The leg's focus watcher; none while the leg has no accessibility reader or before the run.
    std::shared_ptr<FocusWatcher> focusWatcher() const;

    // Statistics and probes (publisher_stats.cpp).
    StatsLoop& statsLoop() { return *statsLoop_; }
    SpeedProbes& speedProbes() { return *speedProbes_; }
    /// Answers a ping with the capture's state, directly to every participant.
    QCoro::Task<void> sendPong(std::optional<int64_t> nonce);
    /// A viewer arrived: the pointer stream goes back to its watched period at once.
    void wakePointerStream();
    /// Whether the run started the pointer stream (never in assist mode). Main thread.
    bool pointerStreamRuns() const;
    /// Connected with no reconnect under way, and published.
    bool isHealthy() const;
    void viewersChanged(int count) override;
    void watchersChanged(int count) override;

private:
    friend class LegControl;
    Publisher(std::shared_ptr<ScreenStreamer> sharedStreamer, std::string legName, PublisherOptions options);
    void feedIfWatched(const platform::CaptureSample& sample);
    QCoro::Task<void> publishAttempt(
        int64_t attempt, std::shared_ptr<parlane::LocalVideoTrack> track, parlane::CancelToken token);
    void primeFirstPublish();
    void startWatchdog();
    /// Posts this leg's lease changes to every leg and recounts on any leg's (from create).
    void watchLease();
    /// A lease change on any leg: with the lease on, the watchers and the codec are counted again.
    void leaseChanged();
    /// The leg's cable display verbs over its log, room, capture and outbox (publisher_cable.cpp).
    void makeCableVerbs();
    /// The leg's part of a shaped screen over its log, capture, injector and room (publisher_seat_moves.cpp).
    void makeFit();
    QCoro::Task<void> beginShutdown();
    QCoro::Task<void> releaseCapture();
    void dropAdmission();
    std::vector<std::string> remoteIdentities() const;
    /// Keeps the fit screen `leaver` owned for its seat move; puts it back when nobody claims it.
    void holdFitForSeatMove(const std::string& leaver, const std::string& reason);
    /// Tells every viewer that the prompt `app` shows takes only the keyboard.
    void sendConsentHint(const std::string& app);

    // Codec choice at each publish (publisher_codec.cpp).
    struct CodecChoice {
        std::string codec = "h264";
        bool c444 = false;
        bool ten = false;
    };
    /// Decides the codec and wishes, declares them to the host-wide arbiter and sets the
    /// capture's chroma from its verdict.
    CodecChoice chooseCodecForPublish();
    void codecPublished(const CodecChoice& choice);
    void codecPublishFailed(const CodecChoice& choice, int code);
    std::vector<std::string> countedViewers(const std::optional<std::string>& excluding) const;
    struct ViewAllStream;
    void maybePublishSecondary(const std::shared_ptr<ViewAllStream>& stream);
    /// A view-all line without the leg prefix (also to the log tap).
    void viewAllLog(const std::string& line);
    /// Hooks the focus watcher to this leg and follows the front application (main thread).
    void startFocusWatcher();
    /// The options' host-state watch, else the shared one.
    HostStateWatch& hostStateWatch() const;
    void textFocusChanged(bool isText, std::optional<FocusRect> rect, bool secure);
    void caretMoved(const FocusRect& caret);
    void caretFieldOnly(const FocusRect& field);
    std::optional<FocusRect> capturedDisplayBounds() const;
    /// The statistics loop, speed probes and microphone routing of the leg.
    void makeLegExtras();
    /// Starts the pointer stream and registers the crop echo (after the room is joined).
    void startPointerAndCropEcho();
    /// The statistics loop follows the leg's screen track.
    void watchTrackStatistics(const std::shared_ptr<parlane::LocalVideoTrack>& track);
    QCoro::Task<void> swapCodecTrack(std::shared_ptr<parlane::LocalTrackPublication> publication);
    void scheduleCodecRecheck();

    const std::string legName_;
    PublisherOptions options_;
    /// The leg reads the desktop's own applications (no workspace or catalogue in the options).
    const bool desktopApps_;
    const Environment env_;
    const CodecMode codecMode_;
    const bool feedUngated_;
    std::shared_ptr<ScreenStreamer> streamer_;
    bool ownsStreamer_ = false;
    std::shared_ptr<parlane::Room> room_;
    PublishLedger ledger_;
    std::shared_ptr<DeafWatch> deafWatch_;
    const std::shared_ptr<ControlOutbox> outbox_ = ControlOutbox::create();
    std::shared_ptr<ViewerTracker> viewers_;
    std::shared_ptr<HostAnnouncements> announcements_;
    std::shared_ptr<RoomEvents> roomEvents_;
    std::shared_ptr<LegControl> control_;
    std::shared_ptr<PublisherFit> fit_;
    std::shared_ptr<CableVerbs> cable_;
    const std::shared_ptr<InputInjector> injector_;
    std::mutex facilitiesLock_;

    std::atomic<bool> stopped_ { false };
    std::atomic<bool> assistMode_ { false };
    std::atomic<bool> injectionAllowed_ { true };
    LegCodec codec_;
    std::shared_ptr<StatsLoop> statsLoop_;
    std::unique_ptr<StatsParkLatch> statsPark_;
    std::unique_ptr<SpeedProbes> speedProbes_;
    std::unique_ptr<PointerStream> pointer_;
    std::shared_ptr<ViewerMicRouter> micRouter_;
    /// Crop echoes go out reliably and in the order the capture reported them.
    const std::shared_ptr<ControlOutbox> cropEchoes_ = ControlOutbox::create();
    std::atomic<int64_t> screenEncodeBudget_ { 8'000'000 };
    std::atomic<int64_t> legDefaultBudget_ { 0 };
    std::atomic<int64_t> userBudgetMbps_ { 0 };

    // The track, its capturer, the codec, the admission glue and the URL: read from the frame
    // thread, the attempt tasks and the host controller.
    mutable std::mutex stateLock_;
    std::shared_ptr<parlane::LocalVideoTrack> track_;
    std::shared_ptr<parlane::BufferCapturer> capturer_;
    std::shared_ptr<AdmissionLeg> admission_;
    /// The publish attempt in flight and its token: the watchdog cancels an attempt it resets, so
    /// the republish is not queued behind it (the room publishes one track at a time).
    std::optional<std::pair<int64_t, parlane::CancelToken>> attemptInFlight_;
    std::string connectedURL_;
    std::vector<parlane::IceServerRef> connectExtraIceServers_;

    std::mutex viewAllLock_;
    std::map<uint32_t, std::shared_ptr<ViewAllStream>> viewAll_;

    std::mutex coherenceLock_;
    std::shared_ptr<coherence::CoherenceAttachment> coherence_;

    std::mutex remoteLock_;
    std::shared_ptr<ExecResponder> exec_;
    std::shared_ptr<TunnelResponder> tunnels_;

    // Focus watching: made by the run, used on the main thread.
    std::shared_ptr<FocusWatcher> focusWatcher_;
    std::shared_ptr<FrontAppWatch> frontApps_;
    int frontListener_ = 0;
    /// The clipboard watch the leg relays (none without one), set as the run starts.
    std::atomic<ClipboardWatch*> clipboard_ { nullptr };
    /// The leg's sink in the host-state watch (0: none).
    int hostStateSink_ = 0;
    std::shared_ptr<void> lockBridgeToken_; // host state again at every lock change
    uint64_t lockToldSent_ = 0; ///< the lock's last told line sent to viewers (main thread)
    std::shared_ptr<void> curtainToken_; // and at every curtain change
    std::shared_ptr<void> leaseToken_; // watchers and codec again at every lease change
    mutable std::mutex presenceLock_;
    std::string lastPresenceDetail_;
    std::atomic<double> lastCaretLogAt_ { 0 };

    std::mutex sinkIDsLock_;
    std::vector<QUuid> streamerSinkIDs_;
    bool sinkIDsRetired_ = false;

    std::mutex releaseLock_;
    bool releasedStreamer_ = false;

    mutable std::mutex callbackLock_;
    std::function<void(int)> onViewersChanged_;
    std::function<void(int)> onWatchersChanged_;
    std::function<void(const std::string&, bool)> onViewerJoined_;
    std::function<void(const std::string&, const HostDeafWatch::Verdict&)> onHostDeaf_;
    std::function<void(const std::string&, std::function<bool()>)> onKeysNotLanding_;
    std::function<void(std::set<std::string>)> onUnannouncedSender_;
    std::function<void(bool)> onExecActiveChanged_;
    bool execActiveNow_ = false; // under callbackLock_
    bool tunnelActiveNow_ = false; // under callbackLock_
};

} // namespace kovra
