// Window verbs and the roster, the room's events, and the H.265 declaration.
#include "app/viewer/control/control_channel.h"
#include "app/viewer/control/tarn_decisions.h"
#include "app/viewer/support/json_fields.h"
#include "parlane/support/task_helpers.h"
#include "platform/thread_handover.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra::viewer::control {

namespace jf = kovra::json_fields;

namespace {

std::optional<uint32_t> windowIdOf(const nlohmann::json& obj, const char* key)
{
    auto id = jf::intFieldIn(obj, key, 0, 4'294'967'295LL);
    if (!id)
        return std::nullopt;
    // A fractional id is not a window id.
    if (auto raw = jf::numberField(obj, key); !raw || *raw != std::floor(*raw))
        return std::nullopt;
    return static_cast<uint32_t>(*id);
}

const char* stateName(H265Rules::ConnState state)
{
    switch (state) {
    case H265Rules::ConnState::disconnected:
        return "disconnected";
    case H265Rules::ConnState::connecting:
        return "connecting";
    case H265Rules::ConnState::connected:
        return "connected";
    case H265Rules::ConnState::reconnecting:
        return "reconnecting";
    case H265Rules::ConnState::disconnecting:
        return "disconnecting";
    }
    return "unknown";
}

} // namespace

// --- window verbs ---

void ControlChannel::attach(uint32_t windowID)
{
    send({ { "t", "coh.attach" }, { "windowID", windowID } }, true);
}

void ControlChannel::detach(uint32_t windowID)
{
    // A shape still waiting for its rest would reach the host after the detach, which keeps it
    // for the window's next attach; the host puts the window back, so the next ask starts afresh.
    if (auto it = shapeTimers_.find(windowID); it != shapeTimers_.end()) {
        p_.timers->cancel(it->second);
        shapeTimers_.erase(it);
    }
    s_.lastShapeAsked.erase(windowID);
    send({ { "t", "coh.detach" }, { "windowID", windowID } }, true);
}

void ControlChannel::requestShape(
    uint32_t windowID, double w, double h, double scale, const std::string& name)
{
    if (w <= 40 || h <= 40)
        return;
    if (auto it = shapeTimers_.find(windowID); it != shapeTimers_.end())
        p_.timers->cancel(it->second);
    auto alive = alive_;
    shapeTimers_[windowID] = p_.timers->after(0.3, [this, alive, windowID, w, h, scale, name] {
        if (!*alive)
            return;
        shapeTimers_.erase(windowID);
        if (auto it = s_.lastShapeAsked.find(windowID); it != s_.lastShapeAsked.end()
            && std::fabs(it->second.w - w) <= 12 && std::fabs(it->second.h - h) <= 12)
            return;
        s_.lastShapeAsked[windowID] = { w, h, scale, name };
        reshape(windowID, w, h, scale, name);
    });
}

void ControlChannel::reshape(uint32_t windowID, double w, double h, double scale, const std::string& name)
{
    if (!(w > 0) || !(h > 0))
        return;
    send({ { "t", "coh.reshape" }, { "windowID", windowID },
             { "device",
                 { { "name", name }, { "logical", { { "w", w }, { "h", h } } }, { "scale", scale },
                     { "reportedByDevice", true } } },
             { "useVirtualDisplay", true }, { "fit", "ratio" } },
        true);
}

void ControlChannel::reattachOpenWindows(const std::string& reason)
{
    const auto open = p_.session->openWindowIds();
    if (open.empty())
        return;
    log("tarnwell: re-attaching " + std::to_string(open.size()) + " torn-off window(s) after " + reason);
    for (auto id : open) {
        attach(id);
        // Asked again as the window last asked it: its screen's scale and this computer's name.
        if (auto it = s_.lastShapeAsked.find(id); it != s_.lastShapeAsked.end())
            reshape(id, it->second.w, it->second.h, it->second.scale, it->second.name);
    }
}

void ControlChannel::sendWindowInput(const nlohmann::json& input, uint32_t windowID, bool pointerMove,
    std::optional<double> x, std::optional<double> y, size_t packetCount)
{
    // `input` is one per-window input object; a click's first press is logged once.
    const auto kind = jf::stringField(input, "kind").value_or("?");
    if (kind == "down" && packetCount > 1) {
        char line[160];
        std::snprintf(line, sizeof line, "tarnwell: click → window %u norm(%.3f,%.3f) as %zu packet(s)",
            windowID, x.value_or(0), y.value_or(0), packetCount);
        log(line);
    }
    send({ { "t", "coh.input" }, { "input", input } }, !(pointerMove || kind == "move" || kind == "drag"));
}

void ControlChannel::noteAttention(const teleport::TarnWindow& window)
{
    if (window.windowClass != "sheet" || !window.ownerWindowID || *window.ownerWindowID == window.windowID)
        return;
    const auto anchor = teleport::TarnwellAttention::openAnchor(
        *window.ownerWindowID, p_.session->openWindowIds(), s_.remoteWindows);
    if (anchor && window.width > 0 && window.height > 0)
        p_.session->raiseSheetAlert(window, *anchor);
}

void ControlChannel::applyCoherence(const std::string& verb, const nlohmann::json& obj)
{
    auto removeId = [this](uint32_t id) {
        std::erase_if(s_.remoteWindows, [id](const teleport::TarnWindow& w) { return w.windowID == id; });
    };
    if (verb == "coh.sync.begin") {
        s_.remoteWindows.clear();
    } else if (verb == "coh.roster") {
        auto list = obj.find("windows");
        if (list == obj.end() || !list->is_array())
            return;
        std::vector<teleport::TarnWindow> roster;
        for (const auto& item : *list)
            if (auto w = teleport::TarnWindow::json(item))
                roster.push_back(*w);
        s_.remoteWindows = roster;
        ++s_.rosterGeneration;
        for (const auto& w : roster) {
            s_.goneWindowIDs.erase(w.windowID);
            s_.goneReasonByID.erase(w.windowID);
        }
        for (const auto& w : roster)
            noteAttention(w);
    } else if (verb == "coh.win.new" || verb == "coh.win.meta") {
        auto item = obj.find("window");
        if (item == obj.end())
            return;
        auto w = teleport::TarnWindow::json(*item);
        if (!w)
            return;
        if (verb == "coh.win.meta" && s_.goneWindowIDs.contains(w->windowID))
            return; // late metadata cannot bring a closed window back
        removeId(w->windowID);
        s_.remoteWindows.push_back(*w);
        if (verb == "coh.win.new") {
            s_.goneWindowIDs.erase(w->windowID);
            s_.goneReasonByID.erase(w->windowID);
        }
        noteAttention(*w);
    } else if (verb == "coh.win.gone") {
        auto id = windowIdOf(obj, "windowID");
        if (!id)
            return;
        removeId(*id);
        const std::string suffix = ":" + std::to_string(*id);
        std::erase_if(s_.windowTracks, [&](const std::string& name) { return name.ends_with(suffix); });
        s_.goneWindowIDs.insert(*id);
        if (auto reason = jf::stringField(obj, "reason"))
            s_.goneReasonByID[*id] = *reason;
        p_.session->clearSheetAlerts(*id);
    } else if (verb == "coh.shaped") {
        auto id = windowIdOf(obj, "windowID");
        if (!id)
            return;
        auto shaped = obj.find("shaped");
        if (shaped == obj.end())
            return;
        auto result = teleport::TarnShapeResult::json(*shaped);
        if (!result)
            return; // an answer without complete sizes is ignored
        s_.shapeResults[*id] = *result;
        log("tarnwell: window " + std::to_string(*id) + " shaped — " + result->summary());
    }
}

// --- room events ---

void ControlChannel::participantJoined(const std::string& identity)
{
    if (!identity.starts_with("mac-host"))
        return;
    log("tarnwell: host generation joined (" + identity + ") for " + p_.deviceName
        + " — re-declaring h265 + floor");
    if (s_.hostUpdate && s_.hostUpdate->at < wallSeconds())
        s_.hostUpdate.reset();
    rearmH265("host generation");
    floorUnknown();
    p_.session->floorHello();
    p_.session->syncRemoteCursorWithRetries("host generation");
}

void ControlChannel::connectionChanged(
    H265Rules::ConnState from, H265Rules::ConnState to, const std::string& errorText)
{
    log(std::string("tarnwell: connection ") + stateName(from) + " → " + stateName(to) + " for "
        + p_.deviceName + " (disconnectError: " + errorText + ")");
    if (!H265Rules::rearms(from, to))
        return;
    log(std::string("tarnwell: connection connected again from ") + stateName(from) + " for " + p_.deviceName
        + " — re-declaring h265, floor and cursor");
    rearmH265("reconnect");
    resetFitForNewSeat();
    floorUnknown();
    p_.session->floorHello();
    p_.session->syncRemoteCursorWithRetries("reconnect");
}

void ControlChannel::endSession(const std::string& reason)
{
    if (s_.endedReason)
        return;
    log("tarnwell: session ENDED by the server for " + p_.deviceName + " — " + reason);
    s_.endedReason = reason;
    p_.session->setHostAway(std::nullopt);
    p_.session->sessionEnded(reason);
}

// --- codec declaration ---

void ControlChannel::rearmH265(const std::string& trigger)
{
    if (h265Timer_)
        p_.timers->cancel(*h265Timer_);
    h265Timer_.reset();
    s_.h265 = {};
    s_.h265ExhaustedLogged = false;
    s_.codecFaultLogged = false;
    s_.h265ArmedAt = uptime();
    s_.hostCodec.reset();
    scheduleH265Send(trigger, 0.5);
}

void ControlChannel::scheduleH265Send(const std::string& trigger, double after)
{
    if (h265Timer_)
        p_.timers->cancel(*h265Timer_);
    auto alive = alive_;
    h265Timer_ = p_.timers->after(after, [this, alive, trigger] {
        if (!*alive)
            return;
        h265Timer_.reset();
        declareH265(trigger);
    });
}

void ControlChannel::declareH265(const std::string& trigger)
{
    if (stopped_ || p_.session->stopped() || !room_)
        return;
    if (room_->connectionState() != H265Rules::ConnState::connected)
        return; // the next change into connected re-arms
    const double now = uptime();
    auto& progress = s_.h265;
    if (progress.acknowledged)
        return;
    if (progress.sends >= H265Rules::maxSends) {
        if (!s_.h265ExhaustedLogged) {
            s_.h265ExhaustedLogged = true;
            log("tarnwell: h265 declaration UNANSWERED after " + std::to_string(progress.sends)
                + " attempts for " + p_.deviceName
                + " — the host has not acknowledged it in its occupants broadcast; this session may be "
                  "paying for "
                  "h264");
        }
        return;
    }
    if (progress.lastSentAt && !(now - *progress.lastSentAt >= 2.4))
        return;
    const int n = ++progress.sends;
    progress.lastSentAt = now;
    const std::string who = myIdentity();
    log(std::string("tarnwell: declaring h265 (chroma444 ") + (s_.chroma444Wanted ? "true" : "false")
        + ") for " + p_.deviceName + " — attempt " + std::to_string(n) + "/"
        + std::to_string(H265Rules::maxSends) + ", trigger=" + trigger);
    const nlohmann::json cap { { "t", "cap" }, { "h265", true }, { "chroma444", s_.chroma444Wanted },
        { "who", who } };
    // Published outside the outbox, straight on the room.
    std::string text;
    try {
        text = cap.dump();
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    if (!text.empty()) {
        auto room = room_;
        auto alive = alive_;
        auto* session = p_.session;
        QPointer<QObject> context = context_.get();
        parlane::detachedDiscarding([room, text, who, n, alive, session, context](
                                        parlane::CancelToken) -> QCoro::Task<void> {
            std::string line;
            try {
                co_await room->publish(QByteArray(text.data(), static_cast<qsizetype>(text.size())), true);
                line = "tarnwell: declared h265ok (who=" + who + ", attempt " + std::to_string(n) + ")";
            } catch (const std::exception& e) {
                line = "tarnwell: h265 declaration attempt " + std::to_string(n)
                    + " failed to send: " + e.what();
            }
            if (context)
                QMetaObject::invokeMethod(context.data(), platform::handedOver([alive, session, line] {
                    if (*alive)
                        session->log(line);
                }),
                    Qt::QueuedConnection);
        });
    }
    scheduleH265Send(trigger, 2.5);
}

void ControlChannel::applyOccupants(const std::string& json)
{
    if (auto codec = H265Rules::codec(json); codec && codec != s_.hostCodec) {
        s_.hostCodec = codec;
        log("tarnwell: host is publishing " + *codec + " for " + p_.deviceName);
    }
    auto& progress = s_.h265;
    switch (H265Rules::ack(json, localIdentity())) {
    case H265Rules::Ack::acknowledged:
        if (progress.sends > 0 && !progress.acknowledged) {
            progress.acknowledged = true;
            if (h265Timer_)
                p_.timers->cancel(*h265Timer_);
            h265Timer_.reset();
            log("tarnwell: h265 declaration ACKNOWLEDGED by the host after " + std::to_string(progress.sends)
                + " attempt(s) for " + p_.deviceName);
        }
        break;
    case H265Rules::Ack::notAcknowledged:
        if (progress.acknowledged || (progress.sends == 0 && !h265Timer_)) {
            const bool forgot = progress.acknowledged;
            log("tarnwell: the host lists this seat as h264-only for " + p_.deviceName + " — re-declaring");
            rearmH265(forgot ? "the host forgot the declaration" : "host says undeclared");
        }
        break;
    case H265Rules::Ack::notListed:
        break;
    }
}

H265Rules::Verdict ControlChannel::codecVerdict(bool framesFlowing, int longEdge) const
{
    H265Rules::Reading r;
    r.connected = p_.session->live();
    r.framesFlowing = framesFlowing;
    r.longEdge = longEdge;
    r.codec = s_.hostCodec;
    r.declaredH265 = s_.h265.sends > 0;
    r.acknowledged = s_.h265.acknowledged;
    r.secondsSinceConnected = s_.h265ArmedAt ? uptime() - *s_.h265ArmedAt : 0;
    return H265Rules::verdict(r);
}

void ControlChannel::codecCheck(bool framesFlowing, int longEdge)
{
    if (s_.codecFaultLogged)
        return;
    const auto verdict = codecVerdict(framesFlowing, longEdge);
    if (verdict.kind != H265Rules::Verdict::Kind::fault)
        return;
    s_.codecFaultLogged = true;
    log("tarnwell: CODEC FAULT for " + p_.deviceName + " \u2014 " + verdict.text);
}

} // namespace kovra::viewer::control
