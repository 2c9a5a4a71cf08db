#include "engine/admission/admission_gate.h"

#include "engine/admission/mac_seat_registry.h"
#include "platform/utf8_cut.h"

#include <nlohmann/json.hpp>

namespace kovra {

namespace {

QByteArray bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// A viewer-chosen word in a log line: control bytes shown as '?', at most 32 bytes.
std::string printableAction(const std::string& action)
{
    std::string out = platform::cutUtf8(action, 32);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return action.size() > 32 ? out + "…" : out;
}

bool countWorthLogging(std::uint64_t n, std::uint64_t every)
{
    return n == 1 || n % every == 0;
}

} // namespace

AdmissionGate::AdmissionGate(Context context)
    : c_(std::move(context))
{
}

bool AdmissionGate::isHostConnection(const ControlSender& sender)
{
    return sender.identity && SessionAdmission::isHostLeg(*sender.identity);
}

ControlOut AdmissionGate::floorNotice() const
{
    return ControlOut { bytes(c_.floor.stateJSON()), {}, true };
}

ControlOut AdmissionGate::leaseNotice() const
{
    return ControlOut { bytes(c_.lease.stateJSON()), {}, true };
}

ControlOut AdmissionGate::floorRefusal(const std::string& asker, const std::string& verb,
    const std::optional<std::string>& holder, const std::string& holderName)
{
    nlohmann::json message = { { "t", "refused" }, { "verb", verb }, { "reason", "floor" },
        { "message", std::string(floorRefusalMessage) } };
    if (!asker.empty())
        message["to"] = asker;
    if (holder)
        message["holder"] = *holder;
    if (!holderName.empty())
        message["name"] = holderName;
    // The holder's identity and name go to the refused asker only, not to every viewer of the leg.
    return ControlOut { bytes(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
        { asker }, false };
}

bool AdmissionGate::floorAdmits(const ControlSender& sender, const std::string& verb, double now,
    int64_t epoch, std::vector<ControlOut>& out)
{
    if (isHostConnection(sender))
        return false;
    const auto& who = sender.identity;
    const bool attributed = who && !who->empty();
    auto mayTake = [&] {
        return verb == "input" && attributed
            && SessionAdmission::kind(*who, sender.metadata, sender.attributes) == SessionKind::primary;
    };
    const auto verdict = c_.floor.admit(who, sender.name, mayTake, now, [epoch] { return epoch; });
    const std::string label = attributed ? *who : "?";
    switch (verdict) {
    case Floor::Admit::execute:
        if (attributed)
            c_.refusedFloor.admitted(*who);
        return true;
    case Floor::Admit::executeTook:
        c_.refusedFloor.admitted(*who);
        c_.log("floor: free floor taken by " + label + " on its first '" + verb
            + "' (holder: " + c_.floor.holder().value_or("none") + ")");
        out.push_back(floorNotice());
        return true;
    case Floor::Admit::drop:
        break;
    }
    const auto holder = c_.floor.holder();
    if (!attributed) {
        c_.log("floor: dropped '" + verb
            + "' from a sender the room cannot name (holder: " + holder.value_or("none") + ")");
        return false;
    }
    const auto n = c_.floor.droppedFor(*who);
    if (countWorthLogging(n, 60))
        c_.log("floor: dropped '" + verb + "' from view-only " + label + " (#" + std::to_string(n)
            + "; holder: " + holder.value_or("none") + ")");
    if (c_.refusedFloor.shouldTell(*who, verb, holder))
        out.push_back(floorRefusal(*who, verb, holder, c_.floor.holderLabel()));
    return false;
}

bool AdmissionGate::leaseAdmits(const ControlSender& sender, const QByteArray& packet, double now,
    int64_t epoch, std::vector<ControlOut>& out)
{
    if (!c_.leaseEnabled || !c_.leaseEnabled())
        return true;
    const auto& who = sender.identity;
    if (!who || who->empty()) {
        // Under the lease only a device the room can name drives.
        c_.log("lease: dropped input from a sender the room cannot name");
        return false;
    }
    const bool primary
        = SessionAdmission::kind(*who, sender.metadata, sender.attributes) == SessionKind::primary;
    const std::string device = SessionAdmission::viewingDeviceKey(*who, c_.seats);
    const auto gen = HostLease::generation(packet);
    if (gen)
        c_.lease.noteAware(*who);
    switch (c_.lease.input(device, *who, sender.name, primary, gen, now, std::nullopt)) {
    case HostLease::InputVerdict::execute:
        return true;
    case HostLease::InputVerdict::transfer:
        leaseMoved("input from " + *who, now, epoch, out);
        return true;
    case HostLease::InputVerdict::drop:
        break;
    }
    const auto n = c_.leaseDrops.add(*who);
    if (countWorthLogging(n, 60)) {
        const auto state = c_.lease.state();
        c_.log("lease: dropped input from " + *who + " (#" + std::to_string(n)
            + "; holder: " + state.seat.value_or("none") + ", gen " + std::to_string(state.gen) + ")");
    }
    return false;
}

void AdmissionGate::leaseMoved(
    const std::string& reason, double now, int64_t epoch, std::vector<ControlOut>& out)
{
    const auto state = c_.lease.state();
    if (c_.releaseModifiers)
        c_.releaseModifiers("lease moved to " + state.seat.value_or("none"));
    if (state.seat && c_.floor.followLease(*state.seat, state.name, now, epoch))
        out.push_back(floorNotice());
    const std::string label = !state.name.empty() ? state.name : state.device.value_or("-");
    c_.log("lease: gen " + std::to_string(state.gen) + " → " + state.seat.value_or("free") + " (" + label
        + "), " + reason);
    out.push_back(leaseNotice());
    if (c_.leaseChanged)
        c_.leaseChanged();
}

AdmissionGate::Result AdmissionGate::input(
    const ControlSender& sender, const QByteArray& packet, double now, int64_t epoch)
{
    Result result;
    // Another host connection in the room (this host's other leg, a generation starting) never
    // drives: what it sends its own viewers is no input here, nor does it move the lease.
    if (isHostConnection(sender))
        return result;
    result.execute = leaseAdmits(sender, packet, now, epoch, result.out)
        && floorAdmits(sender, "input", now, epoch, result.out);
    return result;
}

AdmissionGate::Result AdmissionGate::verb(
    const ControlSender& sender, const std::string& verb, double now, int64_t epoch)
{
    Result result;
    result.execute = !Floor::gatedVerbs().contains(verb) || floorAdmits(sender, verb, now, epoch, result.out);
    return result;
}

AdmissionGate::Result AdmissionGate::floorOnly(
    const ControlSender& sender, const std::string& verb, double now, int64_t epoch)
{
    Result result;
    result.execute = floorAdmits(sender, verb, now, epoch, result.out);
    return result;
}

AdmissionGate::Result AdmissionGate::floorMessage(
    const ControlSender& sender, const QByteArray& packet, double now, int64_t epoch)
{
    Result result;
    const auto parsed = Floor::parseAction(packet);
    if (!parsed)
        return result;
    result.execute = true;
    const auto& who = sender.identity;
    if (isHostConnection(sender))
        return result; // its floor notices to its own viewers: neither a take nor a release here
    if (!who || who->empty()) {
        // A sender the room cannot name neither takes nor releases the floor; it may still learn
        // the state, which every viewer receives anyway.
        c_.log("floor: '" + printableAction(*parsed) + "' from a sender the room cannot name ignored");
        return result;
    }
    const int devices = c_.devicesAcrossLegs ? c_.devicesAcrossLegs() : 1;
    const std::string action = Floor::effectiveAction(*parsed, packet, devices);
    if (action != *parsed)
        c_.log("floor: hello from " + *who + ", " + std::to_string(devices)
            + " devices connected; it watches until it drives");
    const bool primary
        = SessionAdmission::kind(*who, sender.metadata, sender.attributes) == SessionKind::primary;
    const std::string name = sender.name.empty() ? *who : sender.name;
    const auto outcome = c_.floor.handle(*who, name, action, now, epoch, primary);
    static constexpr const char* outcomeNames[] = { "changed", "unchanged", "refused", "announce" };
    c_.log("floor: '" + printableAction(action) + "' from " + *who + " → "
        + outcomeNames[static_cast<int>(outcome)] + " (holder: " + c_.floor.holder().value_or("none") + ")");
    if (outcome == Floor::Outcome::changed && c_.floor.holder() == *who)
        c_.refusedFloor.admitted(*who);
    if (outcome != Floor::Outcome::unchanged)
        result.out.push_back(floorNotice());
    return result;
}

} // namespace kovra
