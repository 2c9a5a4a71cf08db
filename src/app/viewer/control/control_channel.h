// The native session's control channel: everything the session says to the viewed Mac and
// everything it does with what the Mac says back. One per session, owned by the session
// controller and used on the main thread, except receivePacket(), which the room calls on its
// delegate thread: the sender test and the parse run there, the rest on the main thread.
#pragma once

#include "app/viewer/control/control_outbox.h"
#include "app/viewer/control/control_room.h"
#include "app/viewer/control/control_rules.h"
#include "app/viewer/control/control_session.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/control/fit_screen.h"
#include "app/viewer/control/lease_arrivals.h"
#include "app/viewer/control/tarn_records.h"
#include "app/viewer/support/viewer_clock.h"

#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer::control {

/// Process-wide registers shared by every session window.
struct ControlRegisters {
    ClickRegister clicks;
    int64_t claimSeq = 0;
    static ControlRegisters& shared();
};

class ControlChannel {
public:
    struct Parts {
        ControlSession* session = nullptr; // outlives the channel
        const Clock* clock = nullptr; // default: the system's
        std::unique_ptr<ControlTimers> timers; // default: the main loop's
        ControlRegisters* registers = nullptr; // default: the process's
        std::string deviceName;
        std::optional<std::string> deviceId;
        /// The pure fit decision (the picture's), and the per-host size memory.
        FitDecide fitDecide;
        FitSizeMemory* fitMemory = nullptr; // default: none (nothing remembered)
        /// Starts watching hands, wake and unlock arrivals once the host advertises the lease
        /// (default: the input clock and logind).
        std::function<std::unique_ptr<LeaseArrivalWatch>(LeaseArrivalWatch::Arrived)> arrivalWatch;
    };

    explicit ControlChannel(Parts parts);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // --- room and outbox ---
    /// The session's first join succeeded: a new outbox draining into `room`, lease state cleared.
    void startOutbox(std::shared_ptr<ControlRoom> room);
    /// The session stops: the outbox finishes what it holds; timers stop.
    void stop();
    const std::shared_ptr<ControlOutbox>& outbox() const { return outbox_; }

    // --- sending ---
    /// The send path every sender follows: the app switcher's check, then transmit().
    void send(nlohmann::json message, bool reliable);
    /// The one writer: lease, follow-me and floor rules, then the outbox.
    void transmit(nlohmann::json message, bool reliable);

    // --- lease and follow-me ---
    LeasePresentation leasePresentation() const;
    void applyLease();
    void leaseCapsChanged();
    void arrived(Arrival arrival, double at);
    void sendClaim(double ago, bool forward, const std::string& why);
    void leaseHeard(const Lease& lease);
    void leaseTick();
    void unparkForLocalHands(const std::string& verb);
    /// Whether secure keyboard input is on (a come-forward then never activates); set by the owner.
    std::function<bool()> secureInputOn;
    /// Whether the lease may follow the person to this Mac ("lease_follow_here").
    std::function<bool()> followHere;

    // --- floor, card, open-direct ---
    void takeFloorIfFree(const std::string& verb);
    void noteInputSwallowed();
    void takeControlFromCard();
    void openDirectFromPanel();
    void openDirectHeard(const std::string& host, int64_t click);

    // --- app switcher ---
    void appSwitcherEvent(AppSwitcherHold::Event event);
    bool appSwitcherIntercept(nlohmann::json& message);
    void appSwitcherForget(const std::string& reason);
    /// Closes an open hold with Escape and Command up while the channel can still send: before a
    /// stop, a leg change or a window close.
    void releaseAppSwitcher(const std::string& reason);
    std::function<void(bool)> appSwitcherChanged;

    // --- clipboard and speed probe ---
    bool sendClipJSON(const std::string& text);
    void runSpeedProbe(int parts, int size);
    /// The speed-probe notification: ignored while this seat's last probe is unanswered or young.
    void speedProbeAsked();

    // --- incoming ---
    /// One data packet of the room, on the delivering thread.
    void receivePacket(const std::optional<std::string>& senderIdentity, const QByteArray& payload);
    /// The main-thread half (tests call it directly).
    void dispatch(
        const std::string& verb, const nlohmann::json& message, double arrival, const QByteArray& payload);

    // --- fit screen ---
    void fitTick(bool extra);
    /// A new seat (a rejoin or a reconnect): the last asked size is carried while a fitted screen
    /// may be up, the rest of the per-seat fit state starts over.
    void resetFitForNewSeat();
    /// The size to ask for first in this seat: the one carried from the last seat, else the one
    /// remembered for this host on the window's screen; none once an ask went out, or when the
    /// window is more than 8 % away from it (full screen only, for a remembered size).
    std::optional<std::pair<FitSize, std::string>> fitOpening() const;
    /// The person switched the fit preference: on, the next tick asks afresh; off, a fit that is
    /// up or asked for is taken down on the host.
    void fitPreferenceChanged(bool enabled);
    /// The facts the owner keeps up to date for the fit tick.
    FitView fitView;

    // --- window verbs ---
    void attach(uint32_t windowID);
    void detach(uint32_t windowID);
    void requestShape(uint32_t windowID, double w, double h, double scale, const std::string& name);
    void reshape(uint32_t windowID, double w, double h, double scale, const std::string& name);
    void reattachOpenWindows(const std::string& reason);
    void sendWindowInput(const nlohmann::json& input, uint32_t windowID, bool pointerMove,
        std::optional<double> x, std::optional<double> y, size_t packetCount);
    void applyCoherence(const std::string& verb, const nlohmann::json& obj);

    // --- room events ---
    void participantJoined(const std::string& identity);
    void connectionChanged(H265Rules::ConnState from, H265Rules::ConnState to, const std::string& errorText);
    void endSession(const std::string& reason);

    // --- codec declaration ---
    void rearmH265(const std::string& trigger);
    void scheduleH265Send(const std::string& trigger, double after);
    void declareH265(const std::string& trigger);
    void applyOccupants(const std::string& json);
    H265Rules::Verdict codecVerdict(bool framesFlowing, int longEdge) const;
    /// The statistics tick's codec check: logs a codec fault, at most once per arming.
    void codecCheck(bool framesFlowing, int longEdge);

    // --- state others read (main thread) ---
    struct State {
        std::set<std::string> hostCaps;
        std::optional<Lease> lease;
        std::optional<LeaseShade> leaseShade;
        std::optional<double> claimSentAt;
        bool claimWantsForward = false;
        int unansweredClaims = 0;
        bool leaseFailedOpen = false;
        Driven drivenState = Driven::normal;
        int64_t ruleBDropsLogged = 0;
        std::optional<double> lastInputSentAt; // uptime
        std::optional<double> lastReliableInputAt;
        std::optional<double> lastFrameAt; // uptime of the picture's last frame (kept by the owner)

        bool controlOn = true;
        bool floorKnown = false;
        std::optional<std::string> floorHolder;
        std::optional<std::string> floorHolderName;
        std::optional<double> floorHeardAt;
        std::optional<double> floorUnknownSince;
        std::optional<double> lastFreeTakeAt;
        std::optional<std::string> promptHint; // text
        uint64_t promptHintId = 0;

        bool hostEchoesNonce = false;
        int64_t deafNonce = 0;
        std::optional<double> lastPongAt;
        std::optional<double> lastPongReceivedAt;
        /// The going-away announcement is the session's (`ControlSession::hostAway`).
        using Pong = ControlSession::PongFacts;
        std::optional<Pong> frozenPong;
        struct Update {
            std::string version;
            double at = 0; // wall seconds
        };
        std::optional<Update> hostUpdate;
        bool hostHeardThisJoin = false;
        std::optional<double> hostHeardAt;

        std::map<std::string, double> speedProbeSentAt;
        struct Down {
            double requested = 0;
            std::optional<double> firstWire;
            std::optional<double> firstMain;
        };
        std::map<std::string, Down> speedProbeDown;
        std::optional<double> lastSpeedProbeAt;
        bool chroma444Wanted = false;

        std::vector<teleport::TarnWindow> remoteWindows;
        /// The host's name once it answered the window list with window teleport switched off there.
        std::optional<std::string> windowsSwitchedOffOn;
        int rosterGeneration = 0;
        std::set<std::string> windowTracks;
        std::set<uint32_t> goneWindowIDs;
        std::map<uint32_t, std::string> goneReasonByID;
        /// Per window: the host's sentence when the input sent to it cannot reach it, numbered.
        std::map<uint32_t, std::pair<uint64_t, std::string>> inputRefusedByID;
        uint64_t inputRefusals = 0;
        std::map<uint32_t, teleport::TarnShapeResult> shapeResults;
        /// The last shape asked for each window, which a re-attach asks again.
        struct ShapeAsk {
            double w = 0, h = 0;
            double scale = 0; ///< this computer's screen scale the window was on
            std::string name; ///< this computer's name as the host shows it
        };
        std::map<uint32_t, ShapeAsk> lastShapeAsked;

        struct H265Progress {
            int sends = 0;
            bool acknowledged = false;
            std::optional<double> lastSentAt;
        };
        H265Progress h265;
        bool h265ExhaustedLogged = false;
        bool codecFaultLogged = false;
        std::optional<double> h265ArmedAt;
        std::optional<std::string> hostCodec;
        std::optional<std::string> endedReason;

        FitState fit;
    };
    State& state() { return s_; }
    const State& state() const { return s_; }
    const std::string& deviceName() const { return p_.deviceName; }

private:
    void log(const std::string& line) const;
    std::string myIdentity() const;
    std::optional<std::string> localIdentity() const;
    double uptime() const;
    double wallSeconds() const;
    void enqueue(const nlohmann::json& message, bool reliable, std::optional<OutTag> tag = std::nullopt);
    void enqueueText(const std::string& text, bool reliable, std::optional<OutTag> tag);
    void armSwitcherTick();
    bool ruleBHeld(const std::string& t, const char* area, const std::string& tail);

    // Incoming branches.
    void pong(const nlohmann::json& m);
    void displays(const nlohmann::json& m);
    void hostUpdate(const nlohmann::json& m);
    void hostAway(const nlohmann::json& m);
    void evicted(const nlohmann::json& m);
    void speedProbeAck(const nlohmann::json& m, double arrival);
    void speedProbeDn(const nlohmann::json& m, double arrival);
    void floorNews(const nlohmann::json& m);
    void refused(const nlohmann::json& m);
    void hint(const nlohmann::json& m);
    void occupants(const nlohmann::json& m, const QByteArray& payload);
    void clipVerbs(const std::string& verb, const nlohmann::json& m);
    void noteAttention(const teleport::TarnWindow& window);
    FitFloor fitFloorState() const;
    /// Forgets who holds the floor (until the host says again).
    void floorUnknown();

    // Fit ask half.
    void fitAsk(const FitTickFacts& facts);

    Parts p_;
    const Clock& clock_;
    ControlRegisters& registers_;
    State s_;
    std::shared_ptr<ControlRoom> room_;
    std::shared_ptr<ControlOutbox> outbox_;
    AppSwitcherHold switcher_;
    std::optional<ControlTimers::Id> switcherTimer_;
    std::set<int64_t> switcherHeldKeys_;
    std::map<uint32_t, ControlTimers::Id> shapeTimers_;
    std::optional<ControlTimers::Id> h265Timer_;
    std::unique_ptr<LeaseArrivalWatch> arrivals_;
    bool arrivalsStarted_ = false;
    bool stopped_ = false;
    /// Main-thread hops from the room's thread; gone with the channel, so queued work is dropped.
    std::unique_ptr<QObject> context_;
    /// A destroyed channel turns this false for queued work that outlives it.
    std::shared_ptr<bool> alive_;
};

} // namespace kovra::viewer::control
