// The session's once-a-second heartbeat: the window's visibility report, the cable display, reports
// to the leg failover, the frame-grab request, the dead-path, address, frozen-picture, road, token,
// host-back and host-away watches, and the accounting of a lost picture, always in this order.
#include "app/host/peer_path.h"
#include "app/viewer/picture/frame_grab_request.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "cable/cable_ports.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/types/track_statistics.h"
#include "platform/network_interfaces.h"
#include "platform/paths.h"

#include <cstdio>

namespace kovra {

namespace {

std::string linkWhole(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

// The cable leg is the one on the cable media server's port (the settings' when they name one).
bool onCableLeg(const std::string& ws, const std::optional<platform::Defaults>& defaults)
{
    const QUrl url(QString::fromStdString(ws));
    return url.isValid()
        && url.port() == cable::serverPort(defaults ? *defaults : platform::Defaults::standard());
}

} // namespace

void TarnwellController::linkTick()
{
    if (stopped)
        return;
    visibilityLockStep();
    cableDisplayTick();

    // The first connect never reached the media: the failover may find a better leg.
    if (phase->kind == PhaseKind::connecting && !connectedAt && !neverConnectedReported && connectStartedAt
        && now() - *connectStartedAt > 12.0) {
        neverConnectedReported = true;
        log("tarnwell: NEVER CONNECTED — " + linkWhole(now() - *connectStartedAt) + "s connecting for "
            + deviceName
            + " (signaling may have joined, media never did) — asking the failover to move legs");
        notices_->post("kovra.seatNeverConnected", deviceName);
    }
    takeFrameGrabRequest();

    if (noPublisherReportedFor && connectedAt && *noPublisherReportedFor == *connectedAt
        && noPublisherReportedAt && now() - *noPublisherReportedAt > 30)
        noPublisherReportedFor.reset();
    // Settling: the host was told the window is hidden, or the cable carries the picture, or either
    // came back under 10 s ago. Read where used: the visibility report below may change it.
    auto settlingNow = [this] {
        return watch.reportedHidden || watch.cablePicture
            || (watch.resumedAt && now() - *watch.resumedAt < 10)
            || (watch.cableEndedAt && now() - *watch.cableEndedAt < 10);
    };
    const bool settling = settlingNow();
    const bool hidden = !watch.visible && (watch.unsureAfterRejoin || watch.reportedHidden);
    if (!settling && !hidden && onCableLeg(ws, deps_.defaults) && connectedAt
        && (!noPublisherReportedFor || *noPublisherReportedFor != *connectedAt)
        && (!subscribedAt || *subscribedAt < *connectedAt) && now() - *connectedAt > 15) {
        noPublisherReportedFor = connectedAt;
        noPublisherReportedAt = now();
        log("tarnwell: NO PUBLISHER on the cable for " + deviceName + ": the room joined "
            + linkWhole(now() - *connectedAt)
            + "s ago and no screen track arrived; asking the failover to leave the cable");
        nlohmann::json info = nlohmann::json::object();
        if (deviceId)
            info["deviceId"] = *deviceId;
        notices_->post("kovra.seatNoPublisher", deviceName, info);
    }

    bool present = false;
    for (const auto& [identity, participant] : room_->remoteParticipants())
        if (identity.stringValue().rfind("mac-host", 0) == 0)
            present = true;
    SeatWatches::PresenceFacts facts;
    facts.hostPresent = present;
    facts.live = phase->kind == PhaseKind::live;
    facts.connectStage = *connectStage;
    facts.connectedAt = connectedAt;
    facts.hostLastSeen = hostLastSeen;
    facts.wallNow = wallSeconds();
    const auto result = watches_.measureHostPresence(facts, now());
    hostInRoom.set(result.hostInRoom);
    hostLeftStep(present);
    if (result.waitedSeconds)
        waitedSeconds.set(*result.waitedSeconds);

    screenSharingStep();
    const bool hostTakesReport = hostHeardThisJoin && hostCaps.count("watching") > 0;
    applyWatch(watch.tick(now(), hostTakesReport, phase->kind == PhaseKind::live));
    introduceWatching();
    deadPathTick();
    if (!settlingNow()) {
        addressWatchTick(std::nullopt);
        frozenPictureTick();
        SeatWatches::DeafFacts deaf;
        deaf.live = phase->kind == PhaseKind::live;
        deaf.busy = regeneratingSince.has_value() || rejoining || rejoinTimer_;
        deaf.lastFrameAt = gate_->snapshot().last;
        watches_.inputDeafTick(deaf, now());
    }
    roadTick();
    tokenTick();
    hostBackTick();
    pictureLossSteps();
}

// ---- frame grab -------------------------------------------------------------------------------

void TarnwellController::takeFrameGrabRequest()
{
    if (phase->kind != PhaseKind::live)
        return;
    // One grab per spacing: a request inside it waits in place for the next tick after it.
    if (lastGrabAt && now() - *lastGrabAt < FrameGrabRequest::kSpacingSeconds)
        return;
    const auto folder = deps_.supportFolder ? *deps_.supportFolder : platform::Paths::applicationSupport();
    const auto taken = FrameGrabRequest::take(folder, deviceName, static_cast<long long>(wallSeconds()));
    if (!taken.requested)
        return;
    if (taken.target.empty()) {
        log("tarnwell: frame grab request for " + deviceName + " refused: " + taken.refusal);
        return;
    }
    lastGrabAt = now();
    if (!gate_->requestGrab(taken.target))
        log("tarnwell: frame grab FAILED (this picture cannot be grabbed)");
}

// ---- road link --------------------------------------------------------------------------------

void TarnwellController::roadTick()
{
    const auto& quality = deps_.quality ? *deps_.quality : viewer::QualityStore::shared();
    const std::string device = deviceId.value_or("");
    const std::string tier = quality.resolve(device);
    if (tier == "autoSharp") {
        if (!roadStoodDownLogged) {
            roadStoodDownLogged = true;
            log("roadlink: standing down for " + deviceName + "; Auto (Full Sharpness) owns the picture");
        }
        return;
    }
    roadStoodDownLogged = false;
    const double wall = wallSeconds();
    if (roadPending && wall - roadPending->at >= 2.0) {
        if (tier == roadPending->tier && quality.roadBefore(device).has_value() == roadPending->parked)
            log("roadlink: the window declined the step for " + deviceName + "; tier still " + tier);
        roadPending.reset();
    }
    auto& samples = rx_.roadSamples();
    std::erase_if(samples, [wall](const RoadLinkVerdict::Sample& s) { return wall - s.at > 185; });
    std::erase_if(roadDrops, [wall](double d) { return wall - d > 305; });
    const bool parked = quality.roadBefore(device).has_value();
    const auto verdict
        = RoadLinkVerdict::decide(samples, roadDrops, wall, parked, tier == "fast", roadLastActionAt);
    if (verdict.kind == RoadLinkVerdict::Kind::hold)
        return;
    roadLastActionAt = wall;
    roadPending = RoadPending { tier, parked, wall };
    if (verdict.kind == RoadLinkVerdict::Kind::stepUp) {
        log("roadlink: " + deviceName
            + "'s link has been clean for 3 minutes; asking the window to step the stream back up");
        notices_->post("kovraRoadStep", deviceName, { { "step", "up" } });
    } else {
        log("roadlink: " + deviceName + "'s link is bad (" + verdict.reason
            + "); asking the window to step the stream down");
        notices_->post("kovraRoadStep", deviceName, { { "step", "down" }, { "why", verdict.reason } });
    }
}

// ---- automatic quality findings ---------------------------------------------------------------

std::optional<std::string> TarnwellController::autoFindingKey(const std::optional<std::string>& leg) const
{
    if (!deviceId || deviceId->empty() || !leg || *leg != "lan")
        return std::nullopt;
    const std::string id = deviceId->rfind("kovra-", 0) == 0 ? deviceId->substr(6) : *deviceId;
    return "autosharp_finding_v1_" + id + "_lan";
}

std::optional<viewer::AutoSharpDriver::Finding> TarnwellController::storedAutoFinding(
    const std::string& key) const
{
    const auto stored = (deps_.defaults ? *deps_.defaults : platform::Defaults::standard()).data(key);
    return stored ? viewer::AutoSharpDriver::Finding::fromJson(stored->toStdString()) : std::nullopt;
}

void TarnwellController::restoreAutoFindingIfNeeded(const std::optional<std::string>& leg, double wallNow)
{
    if (!leg || leg == autoFindingLeg)
        return;
    if (autoFindingLeg) {
        // Another link: what was learned on the old one does not hold here.
        autoDriver.state.ineffectiveRounds = 0;
        autoDriver.state.lastIneffectiveAt.reset();
    }
    autoFindingLeg = leg;
    autoFindingSaved.reset();
    const auto key = autoFindingKey(leg);
    const auto finding = key ? storedAutoFinding(*key) : std::nullopt;
    if (!finding || !autoDriver.restore(*finding, wallNow))
        return;
    const auto& state = autoDriver.state;
    if (!state.lastIneffectiveAt) {
        autoFindingSaved.reset();
        return;
    }
    if (state.ineffectiveRounds > 0)
        autoFindingSaved
            = viewer::AutoSharpDriver::Finding { *state.lastIneffectiveAt, state.ineffectiveRounds };
    const double remaining = state.ineffectiveCooldown(wallNow) - (wallNow - *state.lastIneffectiveAt);
    if (remaining > 0) {
        char text[400];
        std::snprintf(text, sizeof text,
            "autoquality: remembered that smaller pictures did not stop the freezing on this link %.0f min "
            "ago; "
            "freezes alone will not shrink the picture for %.0f more min, loss still will (%s)",
            (wallNow - finding->at) / 60, remaining / 60, deviceName.c_str());
        log(text);
    }
}

void TarnwellController::saveAutoFindingIfChanged(const std::optional<std::string>& leg)
{
    const auto& state = autoDriver.state;
    if (!state.lastIneffectiveAt || state.ineffectiveRounds <= 0)
        return;
    const viewer::AutoSharpDriver::Finding now { *state.lastIneffectiveAt, state.ineffectiveRounds };
    if (autoFindingSaved == now)
        return;
    const auto key = autoFindingKey(leg);
    if (!key)
        return;
    // A newer finding another session stored stays; this one only counts as saved.
    if (const auto stored = storedAutoFinding(*key); stored && stored->at > now.at) {
        autoFindingSaved = now;
        return;
    }
    (deps_.defaults ? *deps_.defaults : platform::Defaults::standard())
        .setData(*key, QByteArray::fromStdString(now.toJson()));
    autoFindingSaved = now;
}

// ---- host away and silence --------------------------------------------------------------------

bool TarnwellController::sendPing(bool noFrame)
{
    nlohmann::json ping { { "t", "ping" } };
    if (noFrame)
        ping["noFrame"] = true;
    transmit(ping, true);
    return true;
}

void TarnwellController::clearHostSilence(const std::string& why)
{
    if (!*hostSilentSince)
        return;
    const double since = **hostSilentSince;
    // A word or a track of the host with no frame since it went quiet: it answers again, and until
    // its picture is back the card says so rather than falling to a dropped link's words.
    const auto last = gate_->snapshot().last;
    if (!last || (hostSilentFrameMark && *last <= *hostSilentFrameMark))
        hostAnswersAgain.set(true);
    hostSilentSince.set(std::nullopt);
    hostSilentFrameMark.reset();
    ownLinkDown.set(false);
    forgetOwnLinkBack();
    lastOutageEndedAt_ = now();
    log("tarnwell: " + deviceName + " is answering again " + linkWhole(now() - since)
        + "s after it went quiet (" + why + ")");
}

void TarnwellController::hostAwayTick()
{
    const double t = now();
    const auto last = gate_->snapshot().last;
    if (*hostSilentSince && last && (!hostSilentFrameMark || *last > *hostSilentFrameMark))
        clearHostSilence("a new frame arrived");
    if (*ownLinkDown)
        if (const auto endpoint = lanEndpoint(ws); !endpoint || platform::routeInterfaceTo(endpoint->host)) {
            ownLinkDown.set(false);
            // The host was never asked while the link was down: it is asked now, and is not said
            // to be silent before it has had its chance to answer.
            ownLinkBackAt_ = t;
            ownLinkBackAskedAt_.reset();
            log("tarnwell: this computer has a route to " + deviceName + " again (its own link is back)");
        }
    if (*hostAway) {
        const auto away = **hostAway;
        if (!hostAwayInterruptedAt && (regeneratingSince || *hostSilentSince))
            hostAwayInterruptedAt = t;
        if (hostAwayInterruptedAt
            && ((last && *last > *hostAwayInterruptedAt)
                || (lastPongReceivedAt && *lastPongReceivedAt > *hostAwayInterruptedAt))) {
            hostAway.set(std::nullopt);
            hostAwayInterruptedAt.reset();
            log("tarnwell: " + deviceName + " is back " + linkWhole(t - away.at) + "s after announcing "
                + away.kind + " (it answered after the picture went away)");
        } else if (last && t - away.at >= 45 && t - *last < 2) {
            hostAway.set(std::nullopt);
            hostAwayInterruptedAt.reset();
            log("tarnwell: " + deviceName + " announced " + away.kind + " and is still sending pictures "
                + linkWhole(t - away.at) + "s later; the notice comes down");
        }
    }
    const bool wanted = (*hostSilentSince && !regeneratingSince) || (*hostAway && t - (*hostAway)->at > 45);
    if (wanted && !stopped && room_->connectionState() == parlane::ConnectionState::connected
        && TarnwellRecovery::silentPingDue(hostAwayLastPingAt, ownLinkBackAt_, t)) {
        if (ownLinkBackAt_ && !ownLinkBackAskedAt_) {
            ownLinkBackAskedAt_ = t;
            log("tarnwell: asking " + deviceName + " for a pong at once, this computer's link being back");
        }
        hostAwayLastPingAt = t;
        sendPing(false);
    }
    ownLinkBack.set(*hostSilentSince
        && TarnwellRecovery::linkBackHolds(ownLinkBackAt_, ownLinkBackAskedAt_, **hostSilentSince, t));
}

void TarnwellController::forgetOwnLinkBack()
{
    ownLinkBackAt_.reset();
    ownLinkBackAskedAt_.reset();
    ownLinkBack.set(false);
}

// ---- dead path and address watch --------------------------------------------------------------

std::optional<viewer::DeadPathWatch::Sample> TarnwellController::deadPathSample(
    const parlane::TrackStatistics& stats)
{
    using parlane::IceCandidatePairState;
    const auto& transport = stats.transportStats;
    std::shared_ptr<const parlane::IceCandidatePairStatistics> pair;
    if (transport && transport->selectedCandidatePairId)
        for (const auto& p : stats.iceCandidatePair)
            if (p && p->id() == *transport->selectedCandidatePairId) {
                pair = p;
                break;
            }
    for (int pass = 0; !pair && pass < 2; ++pass)
        for (const auto& p : stats.iceCandidatePair)
            if (p && p->state == IceCandidatePairState::succeeded
                && (pass == 1 || p->nominated.value_or(false))) {
                pair = p;
                break;
            }
    if (!transport && !pair)
        return std::nullopt;
    viewer::DeadPathWatch::Sample sample;
    // The sum names what it was read from: a report that leaves the transport out (its stream's
    // entry stood in for) or a counter out sums less, which is no packet arrived.
    std::string source;
    auto add = [&](const std::optional<std::uint64_t>& counter, const std::string& name) {
        if (!counter)
            return;
        sample.rx = sample.rx.value_or(0) + *counter; // wraps, as counters do
        source += " " + name;
    };
    if (transport)
        add(transport->packetsReceived, transport->id() + ".packetsReceived");
    if (pair) {
        add(pair->packetsReceived, "packetsReceived");
        add(pair->requestsReceived, "requestsReceived");
        add(pair->responsesReceived, "responsesReceived");
        for (const auto& sent : { pair->requestsSent, pair->consentRequestsSent })
            if (sent)
                sample.tx = std::max(sample.tx.value_or(0), *sent);
    }
    sample.pairID = (pair ? pair->id() : std::string("no pair")) + ":" + source;
    sample.at = (transport ? transport->timestamp() : pair->timestamp()) / 1'000'000.0;
    return sample;
}

QCoro::Task<bool> TarnwellController::answers(TarnwellReresolve::Endpoint endpoint)
{
    for (int timeoutMs : { 400, 800 }) {
        auto probing = PeerPath::probeOnceRaw(endpoint.host, endpoint.port, "", timeoutMs);
        const auto outcome = co_await probing;
        if (outcome.rttMs)
            co_return true;
    }
    co_return false;
}

void TarnwellController::deadPathTick()
{
    const bool armed = !stopped && phase->kind == PhaseKind::live
        && room_->connectionState() == parlane::ConnectionState::connected && !regeneratingSince && !rejoining
        && !rejoinTimer_ && !watch.reportedHidden && !watch.cablePicture
        && (!watch.resumedAt || now() - *watch.resumedAt >= 10)
        && (!watch.cableEndedAt || now() - *watch.cableEndedAt >= 10);
    std::optional<viewer::DeadPathWatch::Sample> sample;
    bool arrived = true;
    if (videoTrack_) {
        // Each statistics report is a new object: the same one again is no new reading.
        const auto stats = videoTrack_->statistics();
        arrived = stats != lastPathReport_;
        lastPathReport_ = stats;
        if (stats)
            sample = deadPathSample(*stats);
    }
    // Beside the counters (which the LAN leg's media stack may not give, or stops advancing in an
    // outage), what arrived of the host at all: the pictures shown and the answers to pings.
    const auto picture = gate_->snapshot();
    const auto heard = std::uint64_t(std::max(picture.frames, 0)) + pongsHeard_;
    // When the last of them arrived, on the watch's wall clock: a silence counts from there, as
    // the pill that tells it does.
    std::optional<double> heardAt = picture.last;
    if (lastPongReceivedAt)
        heardAt = std::max(heardAt.value_or(*lastPongReceivedAt), *lastPongReceivedAt);
    const double wall = wallSeconds();
    if (heardAt)
        heardAt = wall - (now() - *heardAt);
    const auto verdict = deadPath.tick(wall, armed, sample, arrived, heard, heardAt);
    using Kind = viewer::DeadPathWatch::Verdict::Kind;
    switch (verdict.kind) {
    case Kind::disarmed:
        return;
    case Kind::alive:
        // A path the watch holds alive is a word of the host for the picture gap: a still screen
        // sends no frame, and moving counters then ask no ping.
        SessionTelemetry::shared().hostHeard(false);
        deadPathUnmeasuredLogged.reset();
        return;
    case Kind::waiting:
        deadPathUnmeasuredLogged.reset();
        return;
    case Kind::answered:
        SessionTelemetry::shared().hostHeard(false);
        deadPathUnmeasuredLogged.reset();
        // On the LAN the media server is the host's own: its packets are the host's machine
        // answering. Elsewhere they are the relay's, and the host answers with a frame or a pong.
        if (*hostSilentSince && lanEndpoint(ws))
            clearHostSilence("packets of it arrive on the media path again");
        else
            log("tarnwell: packets arrive on the media path to " + deviceName + " again");
        return;
    case Kind::askPing:
        deadPathUnmeasuredLogged.reset();
        // Read from the picture, a still screen asks every few seconds: said once until the
        // counters ask.
        if (verdict.why != "picture" || !deadPathPictureAskLogged_)
            log("tarnwell: no packet of any kind from " + deviceName
                + (verdict.why == "picture" ? " for 3s (no picture and no answer)"
                                            : " for 3s and no unanswered checks to read")
                + "; asking the host for a pong");
        deadPathPictureAskLogged_ = verdict.why == "picture";
        sendPing(false);
        return;
    case Kind::unmeasured:
        if (deadPathUnmeasuredLogged != verdict.why) {
            deadPathUnmeasuredLogged = verdict.why;
            log("tarnwell: dead-path watch NOT MEASURED for " + deviceName + ": " + verdict.why);
        }
        return;
    case Kind::dead:
        break;
    }
    deadPathUnmeasuredLogged.reset();
    const double t = now();
    if (!*hostSilentSince) {
        // Dark since nothing arrived, or since the last frame when that came later (a still
        // screen): counted from there, not from when the watch noticed.
        const auto last = gate_->snapshot().last;
        const double silent = t - std::max(verdict.silentFor, 0.0);
        hostSilentSince.set(last ? std::max(*last, silent) : silent);
        hostSilentFrameMark = last;
        if (!*hostLeftAt)
            reveal_.nameGapCause(kHostSilentCause);
        log("tarnwell: " + deviceName + " STOPPED ANSWERING (" + verdict.why
            + "); the frame says so, and the session rebuilds on its own if it is not back in 20s");
    }
    // With no route at all to the host this computer's own link is down: the silence is told but
    // not acted on, as a reconnect started now fails at once and backs off, keeping the picture
    // away long after the link is back; the media client's own reconnect and the rebuild stand.
    if (const auto endpoint = lanEndpoint(ws); endpoint && !platform::routeInterfaceTo(endpoint->host)) {
        ownLinkDown.set(true);
        forgetOwnLinkBack();
        log("tarnwell: dead path for " + deviceName + ", and this computer has no route to " + endpoint->host
            + " (its own link is down): waiting for the link rather than reconnecting");
        return;
    }
    if (deadPathActedAt && t - *deadPathActedAt <= 20) {
        log("tarnwell: dead path for " + deviceName + " (" + verdict.why
            + "), but the watch acted under 20s ago; leaving it to the SDK");
        return;
    }
    deadPathActedAt = t;
    if (lanEndpoint(ws)) {
        log("tarnwell: dead path for " + deviceName + ": " + verdict.why
            + "; checking whether the host moved before reconnecting");
        addressWatchTick(verdict.why);
    } else {
        deadPathReconnect(verdict.why);
    }
}

void TarnwellController::deadPathReconnect(const std::string& why)
{
    const auto last = gate_->snapshot().last;
    log("tarnwell: DEAD PATH for " + deviceName + ": " + why
        + (last ? " (no frames for " + linkWhole(now() - *last) + "s)" : std::string())
        + "; starting the SDK's quick reconnect now instead of waiting for its own ICE timer");
    auto task = [](QPointer<TarnwellController> self, std::shared_ptr<parlane::Room> room,
                    std::function<QCoro::Task<void>()> quick, std::string name) -> QCoro::Task<void> {
        std::optional<std::string> refused;
        try {
            if (quick)
                co_await quick();
            else {
                auto simulating = room->debug_simulate(parlane::SimulateScenario {});
                co_await simulating;
            }
        } catch (const std::exception& e) {
            refused = e.what();
        } catch (...) {
            refused = "unknown error";
        }
        if (self && refused)
            self->log("tarnwell: dead-path reconnect not started for " + name + ": " + *refused
                + " (the SDK is already reconnecting or not connected)");
    }(QPointer<TarnwellController>(this), room_, deps_.quickReconnect, deviceName);
    (void)task;
}

bool TarnwellController::deadPathOutageCurrent(const std::string& heldWs) const
{
    return (deadPath.counters.fired || deadPath.arrivals.fired) && !stopped && ws == heldWs && !rejoining
        && !rejoinTimer_ && room_->connectionState() == parlane::ConnectionState::connected;
}

void TarnwellController::addressWatchTick(const std::optional<std::string>& why)
{
    const auto endpoint = lanEndpoint(ws);
    if (why && endpoint && addressWatchInFlight) {
        pendingDeadPathWhy = why;
        log("tarnwell: dead-path check for " + deviceName
            + ": an address check is already running; it will act on the dead path when it finishes");
        return;
    }
    if (!endpoint)
        return;
    const bool busy = regeneratingSince || rejoining || rejoinTimer_;
    if (phase->kind != PhaseKind::live || busy || addressWatchInFlight)
        return;
    if (!why) {
        const auto last = gate_->snapshot().last;
        if (!last || now() - *last < 5 || (addressWatchAt && now() - *addressWatchAt < 10))
            return;
    }
    addressWatchAt = now();
    addressWatchInFlight = true;
    auto task = addressCheck(*endpoint, why, ws, now());
    (void)task;
}

QCoro::Task<void> TarnwellController::addressCheck(
    TarnwellReresolve::Endpoint endpoint, std::optional<std::string> why, std::string held, double startedAt)
{
    QPointer<TarnwellController> alive(this);
    const Remint door = remint;
    const std::string name = deviceName;
    auto asking = deps_.portAnswers ? deps_.portAnswers(endpoint) : answers(endpoint);
    const bool answered = co_await asking;
    if (!alive)
        co_return;
    std::optional<NativeSeatCreds> creds;
    if (!answered && door) {
        creds = co_await door();
        if (!alive)
            co_return;
    }
    addressWatchInFlight = false;
    const std::optional<std::string> reason = why ? why : pendingDeadPathWhy;
    pendingDeadPathWhy.reset();
    auto standDown = [&] {
        log("tarnwell: dead-path check for " + name + " stands down: " + *reason
            + "; by the time the address check finished, packets were arriving again or the SDK was already "
              "reconnecting");
    };
    if (answered) {
        if (!reason) {
            addressWatchUnresolvedWs.reset();
        } else if (deadPathOutageCurrent(held)) {
            addressWatchUnresolvedWs.reset();
            deadPathReconnect(
                *reason + "; " + held + " still accepts a connection but the media path is dead");
        } else {
            standDown();
        }
        co_return;
    }
    if (creds && creds->ws != held) {
        if (stopped || ws != held || rejoining || rejoinTimer_)
            co_return;
        const auto last = gate_->snapshot().last;
        log("tarnwell: HOST MOVED for " + name + ": " + held
            + " no longer accepts a connection and the LAN door hands out " + creds->ws
            + " — rejoining there now (no picture for " + linkWhole(now() - (last ? *last : startedAt))
            + "s)");
        addressWatchUnresolvedWs.reset();
        ws = creds->ws;
        token = creds->token;
        markRegenerating(last ? *last : startedAt);
        scheduleRejoin("the host moved to " + creds->ws, true);
        co_return;
    }
    if (reason) {
        if (deadPathOutageCurrent(held))
            deadPathReconnect(
                *reason + "; " + held + " no longer accepts a connection and the LAN door named nothing new");
        else
            standDown();
        co_return;
    }
    if (addressWatchUnresolvedWs != held) {
        addressWatchUnresolvedWs = held;
        log("tarnwell: address watch for " + name + ": " + held
            + " no longer accepts a connection and the LAN door named nothing new ("
            + (creds ? "same address" : "declined") + "); the frozen probe keeps watching");
    }
}

// ---- host presence ----------------------------------------------------------------------------

void TarnwellController::hostLeftStep(bool hostPresent)
{
    const bool connected = room_->connectionState() == parlane::ConnectionState::connected;
    if (hostPresent) {
        hostWasPresent_ = true;
        presenceLookedAway_ = false;
        hostMissingSince_.reset();
        if (*hostLeftAt) {
            log("tarnwell: " + deviceName + " is back in the room " + linkWhole(now() - **hostLeftAt)
                + "s after it left");
            // Until its picture is back the card says the host is back, not that a link dropped.
            hostBack.set(true);
            hostLeftAt.set(std::nullopt);
        }
        return;
    }
    // A room that is down lists no one: what the host did meanwhile is read once it is back, and
    // until then the host counts as it was at the last look over a connected room.
    if (!connected) {
        presenceLookedAway_ = true;
        return;
    }
    if (!hostWasPresent_ || *hostLeftAt || !*revealed)
        return;
    if (!presenceLookedAway_) {
        hostWasPresent_ = false;
        hostLeftAt.set(now());
        reveal_.nameGapCause(kHostLeftCause);
        log("tarnwell: " + deviceName
            + " LEFT THE ROOM while this seat's link stayed up (Kovra quit or stopped sharing on it)");
        return;
    }
    // Back in a room the host is not in: its leave fell while this seat was away, or it has yet to
    // come back to a restarted server. Past the grace it is gone as a seen leave is.
    if (!hostMissingSince_)
        hostMissingSince_ = now();
    if (now() - *hostMissingSince_ < kMissedLeaveGrace)
        return;
    hostWasPresent_ = false;
    presenceLookedAway_ = false;
    hostLeftAt.set(*hostMissingSince_);
    reveal_.nameGapCause(kHostLeftCause);
    log("tarnwell: " + deviceName + " LEFT THE ROOM while this seat was reconnecting: the room came back "
        + linkWhole(now() - *hostMissingSince_)
        + "s ago without it (Kovra quit or stopped sharing on it)");
    hostMissingSince_.reset();
}

// ---- frozen picture ---------------------------------------------------------------------------

void TarnwellController::frozenPictureTick()
{
    FrozenPictureWatch::Facts facts;
    facts.now = now();
    facts.lastFrameAt = gate_->snapshot().last;
    facts.subscribedAt = subscribedAt;
    facts.lastInputSentAt = watches_.lastReliableInputAt;
    facts.linkUp = phase->kind == PhaseKind::live && !regeneratingSince && !rejoining;
    const auto action = frozen.tick(facts, deviceName, [this](const std::string& line) { log(line); });
    using Kind = FrozenPictureWatch::Action::Kind;
    if (action.kind == Kind::ping) {
        sendPing(action.noFrame);
    } else if (action.kind == Kind::rebuild) {
        markRegenerating(action.lostSince);
        scheduleRejoin("frozen picture: " + action.reason, false);
    }
}

// ---- picture loss -----------------------------------------------------------------------------

void TarnwellController::pictureLossSteps()
{
    const double t = now();
    if (!regeneratingSince && phase->kind != PhaseKind::live && connectedAt && t - *connectedAt > 20) {
        markRegenerating(*connectedAt);
        log("tarnwell: connected to " + deviceName + " but no publisher track after "
            + linkWhole(t - *connectedAt) + "s — treating it as a lost link");
    }
    if (returnedFromAwayAt) {
        const bool missing = regeneratingSince || phase->kind != PhaseKind::live;
        if (!missing) {
            returnedFromAwayAt.reset();
        } else if (!rejoining
            && !(t - *returnedFromAwayAt < 3.0
                && room_->connectionState() == parlane::ConnectionState::connected)) {
            returnedFromAwayAt.reset();
            clearRejoinTimer();
            log("tarnwell: the window for " + deviceName
                + " is back and there is still no picture; rebuilding the session now");
            scheduleRejoin("the window is back and there is no picture", true);
        }
    }
    hostAwayTick();

    std::optional<double> troubleStart = regeneratingSince;
    if (*hostSilentSince)
        troubleStart = troubleStart ? std::min(*troubleStart, **hostSilentSince) : **hostSilentSince;
    if (!troubleStart) {
        hostBack.set(false);
        reopened.set(false);
        hostAnswersAgain.set(false);
        if (*linkTroubleAttempt) {
            linkTroubleAttempt.set(std::nullopt);
            linkTroubleSeconds.set(0);
        }
        return;
    }
    const double trouble = t - *troubleStart;
    // Said as the log says the silence, from the same start.
    linkTroubleSeconds.set(viewer::LinkTrouble::wholeSeconds(trouble));
    linkTroubleAttempt.set(std::max(rejoinAttempts, 1));

    const bool hidden = !watch.visible && (watch.unsureAfterRejoin || watch.reportedHidden);
    if (hidden && !awayHoldLogged) {
        awayHoldLogged = true;
        log("tarnwell: no publisher for " + deviceName
            + " while its window is hidden; not rebuilding the session until the window is back");
    }
    if (!hidden && !returnedFromAwayAt) {
        if (onCableLeg(ws, deps_.defaults)
            && (!trackLossReportedFor || *trackLossReportedFor != *troubleStart) && trouble > 6) {
            trackLossReportedFor = troubleStart;
            log("tarnwell: CABLE PICTURE LOST for " + deviceName + " " + linkWhole(trouble)
                + "s ago and no new publisher; asking the failover to leave the cable rather than rejoin its "
                  "empty "
                  "room");
            nlohmann::json info { { "quiet", 20.0 } };
            if (deviceId)
                info["deviceId"] = *deviceId;
            notices_->post("kovra.seatNoPublisher", deviceName, info);
        }
        if (!rejoining && !rejoinTimer_) {
            // A host track subscribed since the loss, or a frame that came after it, is the new
            // publisher this waits for: the reveal closes the gap on its next poll, and a rebuild now
            // would leave the room just as the picture is back.
            double from = lastRejoinAt ? std::max(*troubleStart, *lastRejoinAt) : *troubleStart;
            if (subscribedAt)
                from = std::max(from, *subscribedAt);
            const auto lastFrame = gate_->snapshot().last;
            const bool frameSince = lastFrame && *lastFrame > *troubleStart;
            if (!frameSince && t - from > 20)
                scheduleRejoin("no new publisher " + linkWhole(trouble) + "s after track loss", false);
        }
    }
    if (trouble > 60.0 && (phase->kind == PhaseKind::live || phase->kind == PhaseKind::connecting))
        phase.set({ PhaseKind::failed,
            "no picture from " + deviceName + " for " + linkWhole(trouble) + "s, still trying" });
}

} // namespace kovra
