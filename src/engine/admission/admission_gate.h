// The admission side of a leg's control packets: the lease and floor gates for input and gated
// verbs, floor messages, and the moves that follow. It decides and says what to send; the leg
// sends it. Only the identity the media server stamped on a packet counts: a "who" a message
// declares for itself is never consulted, and a packet without a sender is view-only.
#pragma once

#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/session_admission.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class LegRoster;
class MacSeatRegistry;

/// The sender as the room attributes it; identity none when the room cannot attribute the packet.
struct ControlSender {
    std::optional<std::string> identity;
    std::string name;
    std::optional<std::string> metadata;
    ParticipantAttributes attributes;
};

/// One control message to send reliably on topic "control".
struct ControlOut {
    QByteArray payload;
    /// Empty: every viewer of this leg; otherwise only these identities.
    std::vector<std::string> to;
    /// Also hand the payload to every other leg (floor and lease notices).
    bool allLegs = false;
    bool operator==(const ControlOut&) const = default;
};

class AdmissionGate {
public:
    struct Context {
        Floor& floor;
        HostLease& lease;
        FloorRefusalLatch& refusedFloor;
        LeaseDropCount& leaseDrops;
        MacSeatRegistry& seats;
        /// Whether the multi-device lease is on (read at each packet).
        std::function<bool()> leaseEnabled;
        /// Viewing devices across all legs (greeting takes watch while more than one).
        std::function<int()> devicesAcrossLegs;
        /// Writes one line to the leg's log (the leg adds its prefix).
        std::function<void(const std::string&)> log;
        /// Posted whenever the lease moves.
        std::function<void()> leaseChanged;
        /// Releases modifier keys the leg's injector still holds.
        std::function<void(const std::string& reason)> releaseModifiers;
    };
    struct Result {
        bool execute = false;
        std::vector<ControlOut> out;
    };

    static constexpr std::string_view floorRefusalMessage
        = "Someone else has control right now. Ask for control to drive this computer.";

    explicit AdmissionGate(Context context);

    /// One input packet: the lease gate (while on), then the floor gate.
    Result input(const ControlSender& sender, const QByteArray& packet, double now, int64_t epoch);
    /// One control verb: verbs outside the gated set pass; gated ones go through the floor.
    Result verb(const ControlSender& sender, const std::string& verb, double now, int64_t epoch);
    /// The floor gate for a verb outside the gated set that still only the holder may use
    /// (window-teleport verbs).
    Result floorOnly(const ControlSender& sender, const std::string& verb, double now, int64_t epoch);
    /// A floor message (Floor::parseAction not none); execute is false for any other packet.
    Result floorMessage(const ControlSender& sender, const QByteArray& packet, double now, int64_t epoch);
    /// After any move of the lease: modifiers released, the floor follows the new seat, notices
    /// to every leg, the change posted.
    void leaseMoved(const std::string& reason, double now, int64_t epoch, std::vector<ControlOut>& out);

    /// The "refused" message for a floor refusal, addressed to the asker alone.
    static ControlOut floorRefusal(const std::string& asker, const std::string& verb,
        const std::optional<std::string>& holder, const std::string& holderName);

private:
    /// A sender the room names as a host leg ("mac-host-…"): never a driver nor a floor holder.
    static bool isHostConnection(const ControlSender& sender);
    bool floorAdmits(const ControlSender& sender, const std::string& verb, double now, int64_t epoch,
        std::vector<ControlOut>& out);
    bool leaseAdmits(const ControlSender& sender, const QByteArray& packet, double now, int64_t epoch,
        std::vector<ControlOut>& out);
    ControlOut floorNotice() const;
    ControlOut leaseNotice() const;

    Context c_;
};

} // namespace kovra
