// The host's messages: the sender test and the parse on the room's thread, every verb on the
// main thread, one packet at a time in arrival order.
#include "app/viewer/control/control_channel.h"
#include "app/shell/platform_words.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <cmath>

namespace kovra::viewer::control {

namespace jf = kovra::json_fields;

namespace {

std::optional<std::string> utf8Text(const QByteArray& payload)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    [[maybe_unused]] const QString text = decoder.decode(payload);
    if (decoder.hasError())
        return std::nullopt;
    return payload.toStdString();
}

int64_t roundMs(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

} // namespace

void ControlChannel::receivePacket(
    const std::optional<std::string>& senderIdentity, const QByteArray& payload)
{
    // Only host legs speak here; the servers stamp senders and refuse viewers named "mac-host…".
    if (!senderIdentity || !senderIdentity->starts_with("mac-host"))
        return;
    const double arrival = clock_.uptime();
    auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty())
        return;
    auto verb = jf::stringField(parsed, "t");
    if (!verb)
        return;
    auto alive = alive_;
    // Packets arrive on the room's threads; the channel acts on its context's thread.
    QMetaObject::invokeMethod(context_.get(),
        platform::handedOver(
            [this, alive, verb = std::move(*verb), message = std::move(parsed), arrival, payload] {
                if (*alive)
                    dispatch(verb, message, arrival, payload);
            }),
        Qt::QueuedConnection);
}

void ControlChannel::dispatch(
    const std::string& verb, const nlohmann::json& m, double arrival, const QByteArray& payload)
{
    if (verb == "speedprobeAck")
        speedProbeAck(m, arrival);
    else if (verb == "speedprobeDn")
        speedProbeDn(m, arrival);
    else if (verb == "budget" || verb == "constantFps")
        log("tarnwell: host applied " + verb + " " + echoFields(m) + " for " + p_.deviceName);
    else if (verb == "pong")
        pong(m);
    else if (verb == "hostUpdate")
        hostUpdate(m);
    else if (verb == "hostAway")
        hostAway(m);
    else if (verb == "evicted")
        evicted(m);
    else if (verb == "lease") {
        if (auto lease = Lease::parse(m))
            leaseHeard(*lease);
    } else if (verb == "openDirect") {
        const auto host = jf::stringField(m, "host");
        const auto click = jf::intField(m, "click");
        if (host && click)
            openDirectHeard(*host, *click);
    } else if (verb == "floor")
        floorNews(m);
    else if (verb == "occupants")
        occupants(m, payload);
    else if (verb == "refused")
        refused(m);
    else if (verb == "hint")
        hint(m);
    else if (verb == "linkstat")
        p_.session->linkStat(m);
    else if (verb.starts_with("coh.")) {
        static const std::set<std::string, std::less<>> windowVerbs { "coh.roster", "coh.sync.begin",
            "coh.win.new", "coh.win.meta", "coh.win.gone", "coh.shaped" };
        if (windowVerbs.contains(verb))
            applyCoherence(verb, m);
    } else if (verb == "clipnote" || verb == "clip" || verb == "chunk")
        clipVerbs(verb, m);
    else if (verb == "cableDisplay")
        p_.session->cableDisplay(m);
    else if (verb == "displays") {
        displays(m);
        if (auto text = utf8Text(payload))
            p_.session->telemetry(*text);
    } else if (verb == "app" || verb == "appsClear" || verb == "installed" || verb == "installedApp"
        || verb == "installedClear" || verb == "inputBlocked" || verb == "hoststate") {
        if (auto text = utf8Text(payload))
            p_.session->telemetry(*text);
    }
}

// --- liveness, capabilities and announcements ---

void ControlChannel::pong(const nlohmann::json& m)
{
    const double now = uptime();
    const bool counted = pongAnswers(
        jf::intField(m, "n"), p_.session->deafNonce().value_or(s_.deafNonce), s_.hostEchoesNonce);
    if (counted)
        s_.lastPongAt = now;
    s_.lastPongReceivedAt = now;
    if (p_.session->hostSilent())
        p_.session->clearHostSilence("the host answered a ping");
    if (const auto away = p_.session->hostAway(); away && now - away->at > 45.0) {
        const auto elapsed = static_cast<int64_t>(now - away->at);
        p_.session->setHostAway(std::nullopt);
        log("tarnwell: " + p_.deviceName + " announced " + away->kind + " " + std::to_string(elapsed)
            + "s ago and still answers; the card comes down");
    }
    s_.frozenPong = State::Pong { now, jf::boolField(m, "standby").value_or(false),
        jf::numberField(m, "capFps").value_or(0), jf::boolField(m, "stalled").value_or(false),
        jf::intField(m, "viewers") };
    p_.session->pongHeard(counted, *s_.frozenPong);
}

void ControlChannel::displays(const nlohmann::json& m)
{
    std::set<std::string> caps;
    if (auto list = m.find("caps"); list != m.end() && list->is_array())
        for (const auto& item : *list)
            if (item.is_string())
                caps.insert(item.get<std::string>());
    if (!s_.hostHeardThisJoin)
        s_.hostHeardAt = uptime();
    s_.hostHeardThisJoin = true;
    if (caps != s_.hostCaps) {
        s_.hostCaps = caps;
        leaseCapsChanged();
        std::string joined;
        for (const auto& c : caps)
            joined += (joined.empty() ? "" : ",") + c;
        log("tarnwell: host caps [" + joined + "]; pointer sequence "
            + (caps.contains("pointerSeq") ? "ON" : "off (legacy click/drag)") + " for " + p_.deviceName);
    }
    // The visibility report that follows is the session controller's: it reads the same message.
}

void ControlChannel::hostUpdate(const nlohmann::json& m)
{
    // Clamped before the date arithmetic: a day is already far beyond any real announcement.
    const auto in = jf::intFieldIn(m, "in", 1, 86'400);
    const auto raw = jf::intField(m, "in");
    if (raw && *raw > 0) {
        const int64_t seconds = in.value_or(86'400);
        s_.hostUpdate
            = State::Update { jf::stringField(m, "v").value_or(""), wallSeconds() + double(seconds) };
        log("tarnwell: " + p_.deviceName + " announced an update relaunch in " + std::to_string(seconds)
            + "s");
        return;
    }
    if (s_.hostUpdate) {
        s_.hostUpdate.reset();
        log("tarnwell: " + p_.deviceName + " withdrew its update relaunch");
    }
}

void ControlChannel::hostAway(const nlohmann::json& m)
{
    const auto kind = jf::stringField(m, "kind");
    const auto standing = p_.session->hostAway();
    if (!kind || !HostAwayKinds::known(*kind)) {
        if (standing) {
            p_.session->setHostAway(std::nullopt);
            log("tarnwell: " + p_.deviceName + " withdrew its going-away announcement");
        }
        return;
    }
    const auto merged
        = HostAwayKinds::merge(standing ? std::optional<std::string>(standing->kind) : std::nullopt, *kind);
    if (standing && standing->kind == merged)
        return;
    p_.session->setHostAway(ControlSession::HostAway { merged, standing ? standing->at : uptime() });
    log("tarnwell: " + p_.deviceName + " announced it " + HostAwayKinds::verb(merged)
        + "; the frame dims and says so");
}

void ControlChannel::evicted(const nlohmann::json& m)
{
    const auto reason = jf::stringField(m, "reason").value_or("evicted");
    log("tarnwell: host says this seat was evicted (" + reason + ") for " + p_.deviceName);
    endSession(evictedWords(m, p_.deviceName));
}

void ControlChannel::speedProbeAck(const nlohmann::json& m, double arrival)
{
    const auto id = jf::stringField(m, "id");
    if (!id)
        return;
    int64_t trip = -1;
    if (auto it = s_.speedProbeSentAt.find(*id); it != s_.speedProbeSentAt.end()) {
        trip = roundMs(arrival - it->second);
        s_.speedProbeSentAt.erase(it);
    }
    auto field = [&](const char* key) { return std::to_string(jf::intField(m, key).value_or(-1)); };
    log("tarnwell: speed probe " + *id + " up to " + p_.deviceName + ": host got " + field("got") + " of "
        + field("n") + ", first to last " + field("spanMs") + " ms there; its receipt reached this seat "
        + std::to_string(trip) + " ms after the first part was queued");
}

void ControlChannel::speedProbeDn(const nlohmann::json& m, double arrival)
{
    const auto id = jf::stringField(m, "id");
    const auto i = jf::intField(m, "i");
    const auto n = jf::intField(m, "n");
    if (!id || !i || !n)
        return;
    auto it = s_.speedProbeDown.find(*id);
    if (it == s_.speedProbeDown.end())
        return;
    const double now = uptime();
    auto& entry = it->second;
    if (!entry.firstWire) {
        entry.firstWire = arrival;
        entry.firstMain = now;
    }
    if (*n > INT64_MIN && *i == *n - 1) {
        log("tarnwell: speed probe " + *id + " down from " + p_.deviceName + ": " + std::to_string(*n)
            + " parts, first part " + std::to_string(roundMs(*entry.firstWire - entry.requested))
            + " ms after asking; first to last " + std::to_string(roundMs(arrival - *entry.firstWire))
            + " ms at the data handler, " + std::to_string(roundMs(now - *entry.firstMain))
            + " ms on the main thread; the last waited " + std::to_string(roundMs(now - arrival))
            + " ms for the main thread");
        s_.speedProbeDown.erase(it);
    }
}

// --- floor, refusals, hints ---

FitFloor ControlChannel::fitFloorState() const
{
    FitFloorFacts f;
    f.hostHasFloorCap = s_.hostCaps.contains("floor");
    f.floorKnown = s_.floorKnown;
    f.floorHolder = s_.floorHolder;
    f.myIdentity = myIdentity();
    f.floorUnknownSince = s_.floorUnknownSince;
    f.connectedAt = fitView.connectedAt;
    f.hostHeardAt = s_.hostHeardAt;
    return FitRules::floorState(f, uptime());
}

void ControlChannel::floorUnknown()
{
    s_.floorKnown = false;
    s_.floorUnknownSince = uptime();
    s_.fit.floorMineSince.reset();
}

void ControlChannel::floorNews(const nlohmann::json& m)
{
    const FitFloor before = fitFloorState();
    s_.floorHeardAt = uptime();
    s_.floorKnown = true;
    s_.floorHolder = jf::stringField(m, "holder");
    const FitFloor after = fitFloorState();
    if (after == FitFloor::mine) {
        if (before != FitFloor::mine)
            s_.fit.floorMineSince = uptime();
    } else {
        s_.fit.floorMineSince.reset();
    }
    if (after != before && (after == FitFloor::free || after == FitFloor::mine)) {
        auto alive = alive_;
        p_.timers->after(0, [this, alive] {
            if (*alive)
                fitTick(true);
        });
    }
    p_.session->syncRemoteCursor("floor broadcast");
    const std::string name = jf::stringField(m, "name").value_or("");
    const auto local = localIdentity();
    const bool mine = s_.floorHolder == local;
    s_.floorHolderName = name;
    p_.session->applyFollowMe(s_.floorHolder, name);
    p_.session->applyIgnored(IgnoredEvent { IgnoredEvent::Kind::floorNews, s_.floorHolder, name, {}, mine });
    nlohmann::json copy { { "t", "floor" }, { "holder", nullptr }, { "name", name }, { "mine", mine } };
    if (s_.floorHolder)
        copy["holder"] = *s_.floorHolder;
    try {
        p_.session->telemetry(copy.dump());
    } catch (const nlohmann::json::exception&) {
    }
}

void ControlChannel::refused(const nlohmann::json& m)
{
    const auto to = jf::stringField(m, "to");
    const auto holder = jf::stringField(m, "holder");
    if (!refusalIsForMe(to, holder, myIdentity()))
        return;
    const auto verb = jf::stringField(m, "verb");
    const auto reason = jf::stringField(m, "reason");
    if (verb == "coh.list" && reason == "disabled") {
        if (!s_.windowsSwitchedOffOn)
            log("tarnwell: " + p_.deviceName + " has window teleport switched off");
        s_.windowsSwitchedOffOn = p_.deviceName;
        return;
    }
    if (verb == "coh.input" && reason == "undeliverable") {
        const auto id = jf::intField(m, "windowID");
        const auto text = jf::stringField(m, "message");
        if (!id || *id <= 0 || *id > int64_t(UINT32_MAX) || !text || text->empty())
            return;
        log("tarnwell: " + p_.deviceName + " cannot deliver input to window " + std::to_string(*id) + ": "
            + *text);
        s_.inputRefusedByID[uint32_t(*id)] = { ++s_.inputRefusals, text->substr(0, 300) };
        return;
    }
    if (verb == "fitScreen" && reason == "unknownDisplay") {
        log("tarnwell: " + p_.deviceName
            + " has no saved shape for this screen; the window is measured instead");
        s_.fit.savedUnknown
            = s_.fit.savedAsk ? std::optional<std::string>(s_.fit.savedAsk->first) : std::nullopt;
        return;
    }
    if (verb == "fitScreen") {
        s_.fit.refusal = FitState::Refusal { reason.value_or("?"), uptime() };
        if (reason == "personReturned")
            s_.fit.asks = std::max(0, s_.fit.asks - 1);
        log("tarnwell: host kept its own screen (" + reason.value_or("?") + ") for " + p_.deviceName);
    }
    if (reason == "floor") {
        if (!s_.controlOn)
            return;
        log("tarnwell: host refused '" + verb.value_or("?") + "' (floor held by " + holder.value_or("nobody")
            + ") for " + p_.deviceName);
        p_.session->applyIgnored(
            IgnoredEvent { IgnoredEvent::Kind::refusal, holder, jf::stringField(m, "name"), verb, false });
    }
}

void ControlChannel::hint(const nlohmann::json& m)
{
    if (!s_.controlOn)
        return;
    // A hint names the seat it is for (the floor holder) when it names one.
    const auto hint = PromptHint::from(m, myIdentity());
    if (!hint)
        return;
    if (jf::stringField(m, "kind") == "kovraLock")
        log("tarnwell: host's lock says: " + hint->text + " (" + p_.deviceName + ")");
    else
        log("tarnwell: host says a click landed on a keyboard-only prompt ("
            + jf::stringField(m, "app").value_or("?") + ") for " + p_.deviceName);
    const uint64_t id = ++s_.promptHintId;
    s_.promptHint = hint->text;
    auto alive = alive_;
    p_.timers->after(8.0, [this, alive, id] {
        if (*alive && s_.promptHintId == id)
            s_.promptHint.reset();
    });
}

void ControlChannel::occupants(const nlohmann::json& m, const QByteArray& payload)
{
    if (auto text = utf8Text(payload))
        applyOccupants(*text);
    try {
        p_.session->telemetry(occupantsForTelemetry(m, localIdentity()).dump());
    } catch (const nlohmann::json::exception&) {
    }
}

void ControlChannel::clipVerbs(const std::string& verb, const nlohmann::json& m)
{
    auto* session = p_.session;
    if (verb == "clipnote") {
        if (!session->clipboardPresent())
            return;
        session->noteRemoteCopy(jf::boolField(m, "p").value_or(true), jf::boolField(m, "c").value_or(false),
            jf::intField(m, "n"), jf::boolField(m, "snap").value_or(false),
            jf::boolField(m, "push").value_or(false));
    } else if (verb == "clip") {
        if (auto s = jf::stringField(m, "s"); s && session->clipboardPresent())
            session->applyRemoteText(*s);
        if (auto png = jf::stringField(m, "png"); png && session->clipboardPresent())
            session->applyRemoteImage(*png);
    } else if (verb == "chunk") {
        const auto id = jf::stringField(m, "id");
        const auto i = jf::intField(m, "i");
        const auto n = jf::intField(m, "n");
        const auto b64 = jf::stringField(m, "b64");
        if (!id || !i || !n || !b64)
            return;
        const auto result = session->feedChunk(*id, *i, *n, *b64);
        if (result.complete && session->clipboardPresent())
            session->applyRemoteImage(*result.complete);
        else if (result.rejected)
            log("tarnwell: clipboard chunk REJECTED, " + *result.rejected);
    }
}

} // namespace kovra::viewer::control
