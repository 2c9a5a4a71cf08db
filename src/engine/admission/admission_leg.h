// One leg's admission glue on its media room: joins (admission, evictions and their removal,
// take-over of the other legs, the held-display claim, warm-up, announcements, rejoin
// handshake), departures (floor and lease release, lone-seat check, grace for a device still
// present elsewhere, secondary streams), the roster report and the admission gates of the
// leg's control packets. The leg's publisher supplies what it owns through LegPublisher.
#pragma once

#include "engine/admission/admission_gate.h"
#include "engine/admission/deaf_bracket.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "parlane/core/room_delegate.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlane {
class Room;
class RemoteParticipant;
class LocalTrackPublication;
} // namespace parlane

namespace kovra {

/// What the leg's publisher owns and admission uses; every method has a harmless default so a
/// leg runs before the publisher fills them. Called on the main thread unless said otherwise.
class LegPublisher {
public:
    virtual ~LegPublisher() = default;
    /// Marks a viewer as leaving in the process-wide departing marks (any thread).
    virtual void markDeparting(const std::string&) { }
    /// Withdraws a departing mark after a failed or abandoned removal (any thread).
    virtual void unmarkDeparting(const std::string&) { }
    /// The publisher's own bookkeeping for a joiner after admission (codec, watchers, callbacks).
    virtual void noteJoined(const std::string& /*identity*/, bool /*alreadyInRoom*/) { }
    /// Sends the displays message to this leg's viewers; the reason is logged.
    virtual QCoro::Task<void> sendDisplays(std::string /*reason*/) { co_return; }
    /// Sends the host message (the Mac's name) to this leg's viewers.
    virtual QCoro::Task<void> sendHostInfo() { co_return; }
    /// Sends the current host state to this leg's viewers.
    virtual QCoro::Task<void> sendHostState() { co_return; }
    /// The streamer's size cap: long edge and crop long edge in pixels, 0 for native.
    virtual void setQuality(int /*maxDim*/, int /*cropLongEdge*/) { }
    /// Re-fits the stream to the viewers (a rejoin) without restarting capture.
    virtual void refit(const std::string& /*reason*/) { }
    /// Makes the focus watcher forget its last report, evaluate again and send the front app.
    virtual void refreshFrontApp() { }
    /// The pasteboard's change count for the clipboard snapshot note.
    virtual int64_t pasteboardChangeCount() { return 0; }
    /// True once a viewer chose a quality itself (the warm-up then leaves quality alone).
    virtual bool viewerChoseQuality() { return false; }
    /// The leg's current video codec name and the viewers that declared H.265 decoding.
    virtual std::string videoCodec() { return "h264"; }
    virtual std::set<std::string> declaredH265() { return {}; }
    /// The fitted screen held for a seat between two connections: its owner and transit
    /// generation, or none.
    struct FitTransit {
        std::string owner;
        uint64_t generation = 0;
    };
    virtual std::optional<FitTransit> fitInTransit() { return std::nullopt; }
    /// Queued as a display operation: hands the held screen to `joiner` when the transit still has
    /// `generation`; answers the previous owner, or none.
    virtual QCoro::Task<std::optional<std::string>> claimFitTransit(
        std::string /*joiner*/, uint64_t /*generation*/)
    {
        co_return std::nullopt;
    }
    /// Whether a viewer with `identity`'s device key is on any leg or in this room, except `excluding`.
    virtual bool deviceStillHere(
        const std::string& /*identity*/, const std::optional<std::string>& /*excluding*/)
    {
        return false;
    }
    /// Releases the extra or client screen held for the leaver's device (display operation);
    /// false when no leg holds one for it.
    virtual bool releaseScreenHeldFor(const std::string& /*leaver*/, const std::string& /*reason*/)
    {
        return false;
    }
    /// The disconnect handler's display-fit work for a leaver no other seat of which is present.
    virtual void releaseDepartedDeviceScreen(const std::string& /*leaver*/) { }
    /// Restores a display mode after a departure (the leaver, whether no viewer is on any leg).
    virtual void displayModeAfterDeparture(const std::string& /*leaver*/, bool /*macEmpty*/) { }
    /// The last-viewer path of the display fit (curtain, client screen, take-over, quality).
    virtual void lastViewerLeftThisLeg(const std::optional<std::string>& /*leaver*/) { }
    /// Identities of this leg whose viewer window is hidden (any leg's hidden windows count).
    virtual std::set<std::string> hiddenSeats() { return {}; }
    /// Lets go of modifier keys the injector still holds for a previous lease holder.
    virtual void releaseModifiers(const std::string& /*reason*/) { }
    /// More than one viewer across all legs: a crop that suits a single viewer goes.
    virtual void clearCropForCompany() { }
    /// Drops the curtain with the reason when it is up (main thread).
    virtual void dropCurtain(const std::string& /*reason*/) { }
    /// Runs an admitted control packet (input to the injector, a gated or plain verb).
    virtual void executeControl(const std::string& /*verb*/, const QByteArray& /*packet*/) { }
    /// True once the publisher shut down; deferred work then does nothing.
    virtual bool stopped() { return false; }
    /// The floor, lease, occupants and clipboard note of a join burst were queued; the publisher
    /// adds its own steps (counts, capture wake-up, watchers, codec).
    virtual void roomStateAnnounced() { }
};

/// One extra display stream of the leg (all displays streamed to a viewer).
struct SecondaryStream {
    std::weak_ptr<parlane::Room> room;
    std::shared_ptr<parlane::LocalTrackPublication> publication;
    /// Stops the stream's own screen streamer.
    std::function<QCoro::Task<void>()> stop;
};

class AdmissionLeg : public parlane::RoomDelegate, public std::enable_shared_from_this<AdmissionLeg> {
public:
    struct Options {
        std::string legName = "lan";
        /// The media-server URL the leg is connected to (given to the participant remover).
        std::string connectedURL;
        /// Process-wide state; tests pass their own.
        Floor* floor = nullptr;
        HostLease* lease = nullptr;
        LegRoster* roster = nullptr;
        MacSeatRegistry* seats = nullptr;
        SessionAdmission::ManualOpenLedger* ledger = nullptr;
        /// Whether the multi-device lease and multi-viewer switch are on (default: the settings).
        std::function<bool()> leaseEnabled;
        std::function<bool()> multiViewer;
        double loneSeatSettle = HostLease::loneSeatSettle;
        double departureGrace = 3.0;
        double warmupSeconds = 5.0;
        /// The leg reads the room's "control" packets itself; a publisher with its own dispatcher
        /// turns this off and calls handleControlPacket.
        bool readsControlPackets = true;
        /// Also receives every line this leg logs (without the leg prefix).
        std::function<void(const std::string&)> logTap;
        /// Posted whenever the lease moves and at every departure under the lease.
        std::function<void()> leaseChanged;
        /// The leg's ordered control outbox (payload, destinations; empty: everyone). Unset, each
        /// message is published on its own.
        std::function<void(const QByteArray&, const std::vector<std::string>&)> outbox;
    };

    static std::shared_ptr<AdmissionLeg> create(
        std::shared_ptr<parlane::Room> room, std::shared_ptr<LegPublisher> publisher, Options options);
    ~AdmissionLeg() override;

    const std::string& legName() const { return o_.legName; }
    std::shared_ptr<parlane::Room> room() const { return room_; }
    /// The room is connected: admits the participants already there and reports to the roster.
    void adoptPresentParticipants();
    /// Forgets this leg in the roster for good (shutdown): later departures do not report it again.
    void retire();
    /// Sends the occupants even when they equal the last ones sent (the room reconnected, so
    /// its viewers may have missed them).
    void resendOccupants();
    /// The occupants to everyone, unless they equal the last ones sent and `always` is false.
    void broadcastOccupants(bool always = false);

    /// Admission of one control packet from `participant` (none when the room could not attribute
    /// it): floor messages, input and gated verbs go through the gates; admitted ones reach the
    /// publisher's executeControl.
    void handleControlPacket(
        const std::shared_ptr<parlane::RemoteParticipant>& participant, const QByteArray& packet);

    /// The leg's lease and floor gates (a publisher with its own control dispatcher uses them).
    AdmissionGate& gate() { return *gate_; }
    /// Sends each message: allLegs ones as announcements, the rest on this leg.
    void send(const std::vector<ControlOut>& out);
    /// Queues a control message on this leg (to everyone when `to` is empty).
    void sendControl(const QByteArray& payload, const std::vector<std::string>& to = {});
    /// Sends a control message to `to` and resumes once it is written or `bound` passed.
    QCoro::Task<void> sendControlAndWait(
        QByteArray payload, std::vector<std::string> to, std::chrono::milliseconds bound);
    /// The floor or lease notice to this leg and every other leg.
    void announce(const QByteArray& payload);

    /// The extra display streams and the view-all flag (the publisher fills them).
    std::map<uint32_t, SecondaryStream>& secondaries() { return secondaries_; }
    bool& viewingAll() { return viewingAll_; }
    /// Unpublishes and stops every extra display stream, one after another.
    QCoro::Task<void> tearDownSecondaries();

    // Room callbacks.
    void roomParticipantDidConnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&) override;
    void roomParticipantDidDisconnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&) override;
    void roomParticipantDidUpdateAttributes(parlane::Room&, const std::shared_ptr<parlane::Participant>&,
        const std::map<std::string, std::string>&) override;
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string& topic, parlane::EncryptionType) override;

    /// Since when (uptime) and in which room callback the leg is, for the deaf watch; none outside one.
    std::optional<std::pair<double, std::string>> deafCallback() const;
    /// Brackets one room callback of the leg (the leg's other room delegates call these too).
    void deafEnter(const std::string& name);
    void deafExit();
    /// The identities in the room, host legs left out.
    std::vector<std::string> viewersInRoom() const;
    /// Whether a held screen may pass to a joiner of the same Mac (pure).
    static bool claimsHeldFit(const std::string& joiner, const std::string& owner, MacSeatRegistry& seats);

private:
    AdmissionLeg(
        std::shared_ptr<parlane::Room> room, std::shared_ptr<LegPublisher> publisher, Options options);

    void plog(const std::string& text) const;
    void viewerPresent(const std::shared_ptr<parlane::RemoteParticipant>& participant, bool alreadyInRoom);
    void notePerViewer(const std::shared_ptr<parlane::RemoteParticipant>& participant, bool alreadyInRoom);
    void admit(const std::string& joiner, SessionKind kind, bool alreadyInRoom);
    void takeOverOtherLegs(
        const std::string& joiner, SessionKind kind, const std::optional<std::string>& metadata);
    void claimHeldFitOnJoin(const std::string& joiner);
    void beginQualityWarmup(const std::vector<std::string>& roster);
    void announceRoomState();
    void resendJoinHandshake();
    void reportToRoster(const std::optional<std::string>& leaving = std::nullopt);
    /// Stores this leg's viewers in the roster; false for a retired leg.
    bool updateRoster(const std::optional<std::string>& leaving);
    void participantLeft(const std::shared_ptr<parlane::RemoteParticipant>& participant);
    void floorOnDisconnect(const std::string& identity);
    /// This leg's last viewer left: the publisher's last-viewer path, the floor reset when no leg
    /// has a viewer, and the extra display streams torn down.
    void lastViewerLeft(const std::optional<std::string>& leaver);
    void scheduleLoneSeatCheck(int64_t gen);
    void loneSeatCheck(int64_t gen);
    QByteArray clipNote() const;
    bool leaseOn() const;
    bool multiViewerOn() const;

    Options o_;
    std::shared_ptr<parlane::Room> room_;
    std::shared_ptr<LegPublisher> publisher_;
    FloorRefusalLatch refusedFloor_;
    LeaseDropCount leaseDrops_;
    std::unique_ptr<AdmissionGate> gate_;

    std::mutex rejoinLock_;
    RejoinAnnounce rejoin_;
    DeafBracket deaf_;
    std::mutex warmupLock_;
    uint64_t warmupGeneration_ = 0;
    std::mutex occupantsLock_;
    std::string lastOccupants_;
    std::map<uint32_t, SecondaryStream> secondaries_;
    bool viewingAll_ = false;
    // Held from the retired check to the roster write, and while retiring: a departure on the
    // room's thread cannot put the leg back between the two.
    std::mutex rosterLock_;
    bool retired_ = false;
};

} // namespace kovra
