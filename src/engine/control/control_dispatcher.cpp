#include "engine/control/control_dispatcher.h"

#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/coherence/coherence_responder.h"
#include "engine/control/control_host.h"
#include "engine/control/lease_notices.h"
#include "engine/control/verb_tasks.h"
#include "engine/input/input_injector.h"
#include "engine/streamer/latency_probe.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

namespace kovra {

namespace {

constexpr qsizetype pingMaxBytes = 63;
constexpr qsizetype probeMaxBytes = 4095;
constexpr qsizetype speedProbeDownMaxBytes = 199;
constexpr std::string_view speedProbePrefix = R"({"t":"speedprobe",)";
constexpr qsizetype speedProbeMinBytes = 25;
constexpr double inputSenderPause = 60.0;
constexpr double seatNoteInterval = 1.0;

bool dispatcherDebugData()
{
    static const bool on = [] {
        const char* value = std::getenv("KOVRA_DEBUG_DATA");
        return value && std::string_view(value) == "1";
    }();
    return on;
}

bool contains(std::string_view text, std::string_view fragment)
{
    return text.find(fragment) != std::string_view::npos;
}

// Whether the bytes are well-formed UTF-8 (a packet that is not has no text).
bool isUtf8Text(const QByteArray& bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char c = s[i];
        int more = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            more = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= n)
            return false;
        for (int k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000)
            || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += more + 1;
    }
    return true;
}

bool isDrivingInputPacket(std::string_view text)
{
    static constexpr std::array<std::string_view, 9> verbs
        = { R"("t":"click")", R"("t":"key")", R"("t":"text")", R"("t":"scroll")", R"("t":"move")",
              R"("t":"down")", R"("t":"up")", R"("t":"drag")", R"("t":"dragged")" };
    for (const auto verb : verbs) {
        if (contains(text, verb))
            return true;
    }
    return false;
}

// A hidden viewer that sends one of these is looking again.
bool isLookingAgainVerb(const std::string& verb)
{
    return verb == "click" || verb == "key" || verb == "text" || verb == "scroll";
}

} // namespace

ControlDispatcher::ControlDispatcher(Parts parts)
    : p_(std::move(parts))
{
    if (!p_.floor)
        p_.floor = &Floor::shared();
    if (!p_.lease)
        p_.lease = &HostLease::shared();
    if (!p_.seats)
        p_.seats = &MacSeatRegistry::shared();
    if (!p_.latencyProbe)
        p_.latencyProbe = &LatencyProbe::shared();
    if (!p_.clicks)
        p_.clicks = &ClickMemory::shared();
    if (!p_.uptime)
        p_.uptime = uptimeNow;
    if (!p_.wallClock)
        p_.wallClock = unixNow;
    if (!p_.mediaClockMs) {
        p_.mediaClockMs = [] {
            return std::chrono::duration<double, std::milli>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

ControlDispatcher::~ControlDispatcher() = default;

void ControlDispatcher::registerVerb(const std::string& verb, VerbHandler handler)
{
    verbs_[verb] = std::move(handler);
}

void ControlDispatcher::registerResponder(ResponderFamily family, PacketResponder responder)
{
    responders_[family] = std::move(responder);
}

bool ControlDispatcher::leaseOn() const
{
    return p_.leaseEnabled ? p_.leaseEnabled() : HostLease::enabled();
}

double ControlDispatcher::uptime() const
{
    return p_.uptime();
}

int64_t ControlDispatcher::epoch() const
{
    return static_cast<int64_t>(p_.wallClock());
}

void ControlDispatcher::logViewerLine(ControlHost& host, const std::string& identity, const std::string& line)
{
    const auto verdict = viewerLines_.admit(identity, uptime());
    if (!verdict.log)
        return;
    std::string text = ViewerText::clean(line);
    if (verdict.heldBack > 0)
        text += " (" + std::to_string(verdict.heldBack) + " similar lines held back)";
    host.log(text);
}

std::optional<std::pair<std::string, double>> ControlDispatcher::focusAttribution() const
{
    std::lock_guard guard(focusAttrLock_);
    return focusAttr_;
}

bool ControlDispatcher::isControlCandidate(std::string_view text)
{
    static constexpr std::array<std::string_view, 40> words = { "display", "viewAll", "focus", "audio",
        "listApps", "appIcon", "viewport", "listDisplays", "cableDisplay", "openApp", "capture", "Token",
        "quality", "fps", "constantFps", "cursor", "curtain", "laEnded", "roadMode", R"("cal")", "h265",
        "claude", "clientScreen", "dropViewer", R"("watching")", "hereIdle", R"("claim")", "leaseStatus",
        "leaseYield", "extendScreen", "kovraLock", "viewSize", "dmode", "fitScreen", "budget", "tenBit",
        "chroma444", R"("coh.)", R"("unlock")", "" };
    for (const auto word : words) {
        if (!word.empty() && contains(text, word))
            return true;
    }
    return false;
}

bool ControlDispatcher::actsOnMachine(const ControlMsg& msg)
{
    const std::string_view t = msg.t;
    if (t == "openApp" || t == "unlock" || t == "dropViewer" || t == "kovraLock")
        return true;
    if (t == "curtain" || t == "roadMode")
        return msg.on == true;
    if (t == "fitScreen" || t == "extendScreen" || t == "clientScreen")
        return msg.on != false;
    if (t == "dmode")
        return msg.op != "restore" && msg.op != "list";
    if (t == "captureApp")
        return msg.takeoverAsked() || msg.shape == "phone";
    return false;
}

void ControlDispatcher::handlePacket(const ControlSender& sender, const QByteArray& packet)
{
    const Host host = p_.host.lock();
    if (!host)
        return;
    const bool attributed = sender.identity && !sender.identity->empty();
    if (dispatcherDebugData())
        host->log("data: " + std::to_string(packet.size()) + "B from " + sender.identity.value_or("?"));
    const bool text = isUtf8Text(packet);
    const std::string_view view = text
        ? std::string_view(packet.constData(), static_cast<size_t>(packet.size()))
        : std::string_view();

    if (!sender.identity) {
        host->noteUnannouncedSender();
    } else {
        if (attributed && packet.size() <= probeMaxBytes && isDrivingInputPacket(view))
            host->noteDrivingInput(*sender.identity);
        wakeForSender(*host, *sender.identity, packet);
    }
    if (text && probes(host, sender, packet, view))
        return;
    if (responders(*host, sender, packet, view))
        return;
    if (text && Floor::parseAction(packet)) {
        auto result = p_.gate->floorMessage(sender, packet, uptime(), epoch());
        host->send(result.out);
        return;
    }
    if (text && controlVerb(host, sender, packet, view))
        return;
    if (packet.size() >= speedProbeMinBytes
        && std::string_view(packet.constData(), speedProbePrefix.size()) == speedProbePrefix) {
        host->handleSpeedProbe(packet);
        return;
    }
    if (packet.size() <= speedProbeDownMaxBytes && packet.contains(R"("speedprobeDown")")) {
        host->handleSpeedProbeDown(packet, sender.identity);
        return;
    }
    input(host, sender, packet);
}

void ControlDispatcher::wakeForSender(
    ControlHost& host, const std::string& identity, const QByteArray& packet)
{
    if (host.isHidden(identity)) {
        const auto verb = VerbPeek::verb(packet);
        if (verb && isLookingAgainVerb(*verb) && host.setHidden(identity, false)) {
            host.log(
                "watching: " + identity + " sent '" + *verb + "', so it is looking again → capture resumes");
            host.setStandby(false);
            host.announceWatchers();
        }
    }
    if (SessionAdmission::isHostLeg(identity))
        return;
    if (host.isStandby() && !host.isCableParked() && !host.isHidden(identity)
        && !VerbPeek::isWatchingVerb(packet)) {
        host.log("standby: a packet from " + (identity.empty() ? std::string("a viewer") : identity)
            + " arrived while capture was idle for no viewer — restarting capture");
        host.setStandby(false);
    }
}

bool ControlDispatcher::responders(
    ControlHost& host, const ControlSender& sender, const QByteArray& packet, std::string_view text)
{
    if (text.empty())
        return false;
    if (assistMode_) {
        // A remote-help session drives the screen alone: no commands, tunnels or window teleports.
        const bool family
            = contains(text, "exec.") || contains(text, "tunnel.") || contains(text, R"("coh.)");
        const std::string verb = family ? VerbPeek::unboundedVerb(packet) : std::string();
        if (verb.starts_with("exec.") || verb.starts_with("tunnel.") || verb.starts_with("coh.")) {
            refuseUnsupported(host, sender, verb, "Not available in a remote-help session.");
            return true;
        }
        return false;
    }
    if (contains(text, "exec.") || contains(text, "tunnel.")) {
        const std::string verb = VerbPeek::unboundedVerb(packet);
        const bool exec = verb.starts_with("exec.");
        if (exec || verb.starts_with("tunnel.")) {
            const auto family = exec ? ResponderFamily::exec : ResponderFamily::tunnel;
            const std::string what = exec ? "exec" : "tunnel";
            const auto it = responders_.find(family);
            if (it == responders_.end()) {
                refuseUnsupported(host, sender, verb,
                    exec ? "Running commands is not available on this host."
                         : "Tunnels are not available on this host.");
                return true;
            }
            // Commands and tunnels reach this Mac's shell and network: only the person driving it,
            // as the room names them, may use them.
            const bool attributed = sender.identity && !sender.identity->empty();
            const bool primary = attributed
                && SessionAdmission::kind(*sender.identity, sender.metadata, sender.attributes)
                    == SessionKind::primary
                && !SessionAdmission::isProbe(*sender.identity, sender.attributes)
                && !SessionAdmission::isHostLeg(*sender.identity);
            if (!primary || p_.floor->holder() != sender.identity) {
                refuseUnsupported(host, sender, verb, "Only the device driving this computer can do that.");
                return true;
            }
            logViewerLine(host, *sender.identity, what + ": '" + verb + "' from " + *sender.identity);
            return it->second(packet, sender);
        }
    }
    if (contains(text, R"("coh.)")) {
        const std::string verb = VerbPeek::unboundedVerb(packet);
        if (coherence::CoherenceResponder::gatedVerbs().contains(verb)) {
            auto result = p_.gate->floorOnly(sender, verb, uptime(), epoch());
            host.send(result.out);
            if (!result.execute) {
                host.log("coherence: '" + verb + "' refused, floor is held by "
                    + p_.floor->holder().value_or("nobody"));
                return true;
            }
        }
        const auto it = responders_.find(ResponderFamily::coherence);
        if (it != responders_.end() && it->second(packet, sender))
            return true;
    }
    return false;
}

void ControlDispatcher::refuseUnsupported(
    ControlHost& host, const ControlSender& sender, const std::string& verb, const std::string& message)
{
    const bool attributed = sender.identity && !sender.identity->empty();
    const std::string who = attributed ? *sender.identity : "?";
    // The request's payload is never logged: it may carry commands or data.
    logViewerLine(host, who, "control: '" + verb + "' from " + who + " refused: " + message);
    if (!attributed)
        return;
    const nlohmann::json reply = { { "t", "refused" }, { "verb", verb }, { "reason", "unsupported" },
        { "message", message }, { "to", *sender.identity } };
    host.send({ ControlOut {
        QByteArray::fromStdString(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
        { *sender.identity }, false } });
}

bool ControlDispatcher::controlVerb(
    const Host& host, const ControlSender& sender, const QByteArray& packet, std::string_view text)
{
    if (!isControlCandidate(text))
        return false;
    const auto msg = ControlMsg::decode(text);
    if (!msg)
        return false;
    const ControlRequest request { *msg, sender, packet };
    if (!host->injectionAllowed() && actsOnMachine(*msg)) {
        // Whoever may not drive this machine now may not act on it through a verb either.
        const bool attributed = sender.identity && !sender.identity->empty();
        const std::string who = attributed ? *sender.identity : "?";
        logViewerLine(*host, who,
            "gate: '" + msg->t + "' withheld from " + who + ": input is not allowed on this leg now");
        return true;
    }
    if (msg->t == "unlock") {
        const auto it = verbs_.find("unlock");
        if (it == verbs_.end())
            return false;
        it->second(request);
        return true;
    }
    auto gate = p_.gate->verb(sender, msg->t, uptime(), epoch());
    host->send(gate.out);
    if (!gate.execute) {
        const bool attributed = sender.identity && !sender.identity->empty();
        host->log("gate: '" + msg->t + "' REFUSED from "
            + (attributed ? *sender.identity : std::string("<unattributable sender>"))
            + " (floor holder: " + p_.floor->holder().value_or("none") + ")");
        return true;
    }
    if (const auto it = verbs_.find(msg->t); it != verbs_.end()) {
        it->second(request);
        return true;
    }
    return builtInVerb(host, request);
}

void ControlDispatcher::input(const Host& host, const ControlSender& sender, const QByteArray& packet)
{
    if (!host->injectionAllowed())
        return;
    const double now = uptime();
    auto result = p_.gate->input(sender, packet, now, epoch());
    host->send(result.out);
    if (!result.execute)
        return;
    const bool attributed = sender.identity && !sender.identity->empty();
    if (attributed && leaseOn()) {
        if (const auto number = HostLease::number("cn", packet))
            p_.clicks->noteClick(*sender.identity, *number, now, p_.host);
    }
    const std::string name = attributed ? *sender.identity : std::string("unknown seat");
    if (!lastInputSender_ || *lastInputSender_ != name || now - lastInputAt_ > inputSenderPause) {
        host->log("input: from " + name);
        lastInputSender_ = name;
    }
    lastInputAt_ = now;
    {
        std::lock_guard guard(focusAttrLock_);
        focusAttr_ = std::make_pair(name, now);
    }
    const auto noted = seatInputNotedAt_.find(name);
    if (noted == seatInputNotedAt_.end() || now - noted->second >= seatNoteInterval) {
        seatInputNotedAt_[name] = now;
        SeatPresence::note(SessionAdmission::viewingDeviceKey(name, *p_.seats), 0, now);
    }
    if (p_.injector)
        p_.injector->enqueue(packet.toStdString(), attributed ? *sender.identity : std::string());
    if (VerbTasks::wantsCaretRefresh(packet))
        host->refreshCaretSoon();
}

} // namespace kovra
