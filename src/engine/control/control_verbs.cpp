// The control verbs served by the channel itself: codec declarations, picture settings, pointer
// calibration, and the lease and presence verbs. Verbs of other families come through
// registerVerb.
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/control/codec_declarations.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/control/quality_warmup.h"
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/streamer/bandwidth_floor.h"
#include "engine/streamer/picture_controls.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {

namespace {

constexpr int qualityWarmupEdge = 1920;
constexpr double roadPhysicalUserWindow = 120.0;

QByteArray verbReply(const nlohmann::json& message)
{
    return QByteArray::fromStdString(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> attributedIdentity(const ControlSender& sender)
{
    if (sender.identity && !sender.identity->empty())
        return sender.identity;
    return std::nullopt;
}

bool allFinite(std::initializer_list<double> values)
{
    for (const double v : values) {
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

// Whole seconds for a log line; a value too large to print as one is shown capped.
std::string wholeSecondsText(double seconds)
{
    constexpr double cap = 1e12;
    if (!(seconds < cap))
        return ">" + std::to_string(static_cast<int64_t>(cap));
    return std::to_string(static_cast<int64_t>(std::max(0.0, seconds)));
}

} // namespace

bool ControlDispatcher::builtInVerb(const Host& host, const ControlRequest& request)
{
    using Member = void (ControlDispatcher::*)(ControlHost&, const ControlRequest&);
    static const std::map<std::string, Member, std::less<>> table = {
        { "cap", &ControlDispatcher::cap },
        { "cursor", &ControlDispatcher::cursor },
        { "cal", &ControlDispatcher::calibrate },
        { "viewport", &ControlDispatcher::viewport },
        { "budget", &ControlDispatcher::budget },
        { "constantFps", &ControlDispatcher::constantFps },
        { "fps", &ControlDispatcher::fps },
        { "viewSize", &ControlDispatcher::viewSize },
        { "quality", &ControlDispatcher::quality },
        { "roadMode", &ControlDispatcher::roadMode },
        { "claim", &ControlDispatcher::claim },
        { "leaseYield", &ControlDispatcher::leaseYield },
        { "leaseStatus", &ControlDispatcher::leaseStatus },
        { "hereIdle", &ControlDispatcher::hereIdle },
        { "watching", &ControlDispatcher::watching },
    };
    if (request.msg.t == "focus") {
        if (request.msg.id && p_.injector)
            p_.injector->focusDisplay(*request.msg.id);
        return true;
    }
    const auto it = table.find(request.msg.t);
    if (it == table.end())
        return false;
    (this->*(it->second))(*host, request);
    return true;
}

void ControlDispatcher::cap(ControlHost& host, const ControlRequest& r)
{
    if (!host.negotiatesCodec() || r.msg.h265 != true)
        return;
    // A declaration changes the codec every viewer of the leg receives: it counts only for a
    // sender the room names, never for a name the message gives itself.
    const auto key = attributedIdentity(r.sender);
    if (!key) {
        host.log("cap: h265 declaration with no attributable sender — dropping");
        return;
    }
    auto* declarations = host.codecDeclarations();
    if (!declarations)
        return;
    const auto noted = declarations->declare(*key, r.msg.chroma444, r.msg.tenBit);
    for (const auto& line : noted.lines)
        host.log(line);
    if (noted.firstH265) {
        host.log("viewer " + *key + " declared h265ok (" + std::to_string(declarations->h265().size())
            + " declared, " + std::to_string(host.remoteParticipantCount()) + " connected)");
        host.broadcastOccupants();
    }
    host.reconcileCodec();
}

void ControlDispatcher::cursor(ControlHost& host, const ControlRequest& r)
{
    const bool on = r.msg.on.value_or(true);
    const auto who = attributedIdentity(r.sender);
    host.log(std::string("cursor: verb arrived on:") + (on ? "true" : "false") + " from "
        + who.value_or("<unattributable sender>"));
    host.setShowsCursor(on, who);
    host.setCableCursor(on);
}

void ControlDispatcher::calibrate(ControlHost& host, const ControlRequest& r)
{
    const double x = r.msg.x.value_or(0.5);
    const double y = r.msg.y.value_or(0.5);
    if (!allFinite({ x, y })) {
        host.log("cal: ignored — the point is not finite");
        return;
    }
    if (!p_.injector)
        return;
    const int64_t f = r.msg.f.value_or(0);
    const bool frame = r.msg.frameAsked();
    const auto c = p_.injector->mapForCalibration(x, y, frame);
    const nlohmann::json reply = { { "t", "calResult" }, { "x", x }, { "y", y }, { "f", f },
        { "px", c.point.x }, { "py", c.point.y }, { "display", c.display }, { "dispX", c.bounds.x },
        { "dispY", c.bounds.y }, { "dispW", c.bounds.width }, { "dispH", c.bounds.height },
        { "cropX", c.crop.x }, { "cropY", c.crop.y }, { "cropW", c.crop.width }, { "cropH", c.crop.height } };
    char line[256];
    std::snprintf(line, sizeof line, "cal: (%.3f,%.3f)%s → (%.1f,%.1f) disp %u crop %.3f,%.3f,%.3f,%.3f", x,
        y, frame ? " frame" : "", c.point.x, c.point.y, c.display, c.crop.x, c.crop.y, c.crop.width,
        c.crop.height);
    host.log(line);
    host.send({ ControlOut { verbReply(reply), {}, false } });
}

void ControlDispatcher::viewport(ControlHost& host, const ControlRequest& r)
{
    if (host.everyViewerAcrossLegs().size() >= 2) {
        host.clearCropForCompany();
        return;
    }
    const double x = r.msg.x.value_or(0);
    const double y = r.msg.y.value_or(0);
    const double w = r.msg.w.value_or(1);
    const double h = r.msg.h.value_or(1);
    if (!allFinite({ x, y, w, h })) {
        host.log("viewport: ignored — the rectangle is not finite");
        return;
    }
    host.setCrop(x, y, w, h, r.msg.v.value_or(0), attributedIdentity(r.sender));
}

void ControlDispatcher::budget(ControlHost& host, const ControlRequest& r)
{
    if (!r.msg.mbps) {
        host.log("budget: verb with no mbps; ignored");
        return;
    }
    const int64_t requested = *r.msg.mbps;
    const int applied = requested > 0 ? BudgetLadder::clamp(requested) : 0;
    const int64_t legDefault = host.legDefaultBudget();
    const int64_t bps = applied > 0 ? int64_t(applied) * 1'000'000 : legDefault;
    const bool live = host.applyEncodeBudget(bps, applied);
    const std::string amount = applied != 0 ? std::to_string(applied) + "Mbps"
                                            : "default (" + std::to_string(legDefault / 1'000'000) + "Mbps)";
    host.log("budget: requested " + std::to_string(requested) + " → applied " + amount + " on the "
        + (live ? "live sender" : "next publish"));
    host.send({ ControlOut {
        verbReply({ { "t", "budget" }, { "mbps", requested }, { "applied", applied } }), {}, false } });
    if (live)
        host.seedBandwidthEstimate();
}

void ControlDispatcher::constantFps(ControlHost& host, const ControlRequest& r)
{
    if (!r.msg.on) {
        host.log("constantFps: verb with no on; ignored");
        return;
    }
    const bool on = *r.msg.on;
    host.setConstantFPS(on);
    host.log(std::string("constantFps: ") + (on ? "on" : "off") + " for "
        + attributedIdentity(r.sender).value_or("?"));
    host.send({ ControlOut { verbReply({ { "t", "constantFps" }, { "on", on } }), {}, false } });
}

void ControlDispatcher::fps(ControlHost& host, const ControlRequest& r)
{
    if (!r.msg.target) {
        host.log("fps: verb with no target; ignored");
        return;
    }
    // Clamped to 1…120 (0 withdraws the viewer's wish): a huge rate would spin the capture timer.
    if (const auto rate = ViewerRequests::frameRate(static_cast<double>(*r.msg.target)))
        host.setFPS(*rate);
}

void ControlDispatcher::viewSize(ControlHost& host, const ControlRequest& r)
{
    const std::string key = attributedIdentity(r.sender).value_or(r.msg.who.value_or(""));
    const auto asDouble = [](const std::optional<int64_t>& v) -> std::optional<double> {
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    };
    const auto edge = ViewerRequests::viewSizeEdge(
        asDouble(r.msg.pxW), asDouble(r.msg.pxH), r.msg.zoom, host.displayLongEdge());
    if (!edge) {
        if (r.msg.pxW && r.msg.pxH && *r.msg.pxW > 0 && *r.msg.pxH > 0)
            host.log("viewSize: ignored — zoom is not finite");
        else
            host.log("viewSize: ignored — no pxW/pxH in the message");
        return;
    }
    host.noteViewerSize(key, *edge);
}

void ControlDispatcher::quality(ControlHost& host, const ControlRequest& r)
{
    if (CodecNegotiation::qualityVerbIsAChoice(r.msg.maxDim))
        host.viewerChoseQuality();
    const double maxDim = double(
        CodecNegotiation::effectiveMaxDim(r.msg.maxDim, host.qualityWarmupPending(), qualityWarmupEdge));
    const auto limit = host.displayLongEdge();
    const auto edge = ViewerRequests::longEdge(maxDim, limit);
    const auto crop = ViewerRequests::longEdge(double(r.msg.cropDim.value_or(0)), limit);
    host.setQuality(edge.value_or(0), crop.value_or(0));
}

void ControlDispatcher::roadMode(ControlHost& host, const ControlRequest& r)
{
    if (r.msg.on == true) {
        if (host.physicalUserActive(roadPhysicalUserWindow)) {
            host.log("road: consolidation DECLINED — physical user active at this computer within 120s (toggle it "
                     "again once the computer is unattended)");
            return;
        }
        host.consolidateDisplays(host.capturedDisplayID());
        return;
    }
    if (host.fitActive()) {
        host.log("road: off asked while the fit screen holds the mirror; the mirror stays until the fit "
                 "screen is turned off");
        return;
    }
    host.restoreDisplays();
}

void ControlDispatcher::claim(ControlHost& host, const ControlRequest& r)
{
    const auto who = attributedIdentity(r.sender);
    if (!leaseOn() || !who || !r.msg.seq)
        return;
    const double agoMs = r.msg.ago.value_or(0);
    if (!std::isfinite(agoMs)) {
        logViewerLine(host, *who, "lease: claim from " + *who + " ignored — its age is not a finite number");
        return;
    }
    p_.lease->noteAware(*who);
    p_.lease->noteDid(*who, r.msg.did);
    const std::string device = SessionAdmission::viewingDeviceKey(*who, *p_.seats);
    const bool primary
        = SessionAdmission::kind(*who, r.sender.metadata, r.sender.attributes) == SessionKind::primary;
    const double now = uptime();
    std::vector<ControlOut> out;
    if (p_.lease->claim(
            device, *who, r.sender.name, primary, *r.msg.seq, agoMs / 1000.0, now, std::nullopt)) {
        p_.gate->leaseMoved("claim from " + *who, now, epoch(), out);
        host.send(out);
        return;
    }
    const auto n = claimDrops_.add("claim:" + *who);
    if (n == 1 || n % 20 == 0)
        host.log("lease: claim from " + *who + " did not move it (#" + std::to_string(n)
            + "): " + p_.lease->lastRefusal());
    host.send({ ControlOut { QByteArray::fromStdString(p_.lease->stateJSON()), {}, true } });
}

void ControlDispatcher::leaseYield(ControlHost& host, const ControlRequest& r)
{
    const auto who = attributedIdentity(r.sender);
    if (!leaseOn() || !who)
        return;
    const std::string key = SessionAdmission::viewingDeviceKey(*who, *p_.seats);
    p_.lease->noteYielded(key);
    const auto state = p_.lease->state();
    if (state.device != key)
        return;
    if (!p_.lease->leave(state.seat.value_or(*who)))
        return;
    host.log("lease: " + *who
        + " gave the lease up (its computer is being driven from elsewhere, rule B); free at gen "
        + std::to_string(p_.lease->state().gen));
    std::vector<ControlOut> out;
    p_.gate->leaseMoved("yielded by " + *who, uptime(), epoch(), out);
    host.send(out);
}

void ControlDispatcher::leaseStatus(ControlHost& host, const ControlRequest& r)
{
    if (!leaseOn())
        return;
    if (const auto who = attributedIdentity(r.sender)) {
        p_.lease->noteDid(*who, r.msg.did);
        if (p_.lease->noteAwareFirst(*who) && p_.leaseChanged)
            p_.leaseChanged();
    }
    host.send({ ControlOut { QByteArray::fromStdString(p_.lease->stateJSON()), {}, false } });
}

void ControlDispatcher::hereIdle(ControlHost& host, const ControlRequest& r)
{
    const auto who = attributedIdentity(r.sender);
    if (!who || !r.msg.idle)
        return;
    const double idle = *r.msg.idle;
    if (!std::isfinite(idle) || idle < 0) {
        logViewerLine(
            host, *who, "hereIdle: " + *who + " ignored — idle is not a finite, non-negative number");
        return;
    }
    const std::string key = SessionAdmission::viewingDeviceKey(*who, *p_.seats);
    SeatPresence::note(key, idle, uptime());
    const auto change = SeatPresence::reportedAwayChange(key, idle);
    if (!change)
        return;
    // A viewer that never saw hardware input reports the never-seen value, not a time.
    if (*change)
        host.log("hereIdle: " + *who + " — its computer is AWAY ("
            + (idle < HardwareInputClock::neverSeen ? "no hardware input for " + wholeSecondsText(idle) + "s"
                                                    : std::string("no hardware input seen yet"))
            + "); its seat no longer owns or blocks this computer's shape");
    else
        host.log("hereIdle: " + *who + " — its computer is in use again (hardware input " + wholeSecondsText(idle)
            + "s ago)");
}

void ControlDispatcher::watching(ControlHost& host, const ControlRequest& r)
{
    const auto who = attributedIdentity(r.sender);
    if (!who) {
        host.log("watching: verb with no attributable sender; ignored");
        return;
    }
    if (!r.msg.on) {
        host.log("watching: verb with no on; ignored");
        return;
    }
    if (*r.msg.on) {
        if (host.setHidden(*who, false)) {
            host.log("watching: " + *who + " is looking again → capture resumes");
            host.setStandby(false);
            host.announceWatchers();
        }
        return;
    }
    const bool inserted = host.setHidden(*who, true);
    const bool changed = host.setScreenSharingInFront(*who, r.msg.ss);
    const std::string suffix = !r.msg.ss ? std::string()
        : *r.msg.ss                      ? std::string("; the desktop's VNC viewer is in front on it")
                                         : std::string("; no VNC viewer is in front on it");
    if (inserted) {
        host.log("watching: " + *who + " is connected but its window is hidden ("
            + std::to_string(host.hiddenCount()) + " hidden of "
            + std::to_string(host.viewerIdentities().size()) + ")" + suffix);
        host.announceWatchers();
    } else if (changed) {
        host.log("watching: " + *who + " is still hidden" + suffix);
    }
}

} // namespace kovra
