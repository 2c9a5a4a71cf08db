// The session's recovery: the fresh join a scheduled rejoin runs, the rungs a failed join climbs,
// handed-over credentials and the token's renewal.
#include "app/viewer/bar/session_figures.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/json_fields.h"

#include <QTimer>

#include <cstdio>
#include <utility>

namespace kovra {

namespace {

std::string recoveryFormat(const char* format, const std::string& name, double value)
{
    char text[400];
    std::snprintf(text, sizeof text, format, name.c_str(), value);
    return text;
}

} // namespace

// ---- fresh join ------------------------------------------------------------------------------

void TarnwellController::hardResubscribe(const std::string& reason)
{
    const bool pressed = std::exchange(pressQueued_, false);
    if (stopped || rejoining)
        return;
    if (firstConnectSince && now() - *firstConnectSince < 45) {
        log("tarnwell: hard resubscribe for " + deviceName + " (" + reason
            + ") not started: the first connect is still running on this room; its retry covers it");
        return;
    }
    if (!pressed && phase->kind == PhaseKind::live && !regeneratingSince) {
        log("tarnwell: skipped a queued rejoin for " + deviceName + " (" + reason
            + "): the picture is already live");
        return;
    }
    clearRejoinTimer();
    rejoining = true;
    ++rejoinAttempts;
    reveal_.countRejoin();
    lastRejoinAt = now();
    markRegenerating();
    ++rebuildsNoted_;
    (deps_.rebuilds ? *deps_.rebuilds : RebuildLedger::shared()).note(rebuildKey(), reason, wallSeconds());
    log("tarnwell: hard resubscribe #" + std::to_string(rejoinAttempts) + " (" + reason + ") for "
        + deviceName + " — fresh join, fresh peer connections. Session so far: "
        + std::to_string(rebuildsNoted_) + (rebuildsNoted_ == 1 ? " rebuild" : " rebuilds"));
    // A token the media client refreshed for this very address is newer than the one held.
    std::optional<std::string> candidate;
    if (connectedWs && *connectedWs == ws)
        candidate = room_->token();
    const std::string newest = TokenExpiry::newest(token, candidate);
    if (newest != token) {
        log("tarnwell: adopting the SDK's refreshed token for " + deviceName + " ("
            + std::to_string(TarnwellRecovery::minutesLeft(newest, wallSeconds()))
            + " min left) over the one minted at open");
        token = newest;
    }
    auto task = freshJoin(TarnwellRecovery::leavePause(room_->connectionState(), deps_.leavePause));
    (void)task; // detached; it re-checks the controller after every suspension
}

QCoro::Task<void> TarnwellController::freshJoin(double leavePause)
{
    QPointer<TarnwellController> alive(this);
    auto room = room_; // outlives the controller while the task runs
    const std::string name = deviceName;
    const Remint reladderHook = reladder, remintHook = remint;

    co_await room->disconnect();
    if (!alive)
        co_return;
    const double leftAt = now();

    if (TarnwellRecovery::tokenDead(token, wallSeconds())) {
        const auto expiry = TokenExpiry::exp(token);
        log(recoveryFormat("tarnwell: the token for %s expired %.0f min ago — re-minting before the attempt",
            name, (wallSeconds() - expiry.value_or(wallSeconds())) / 60));
        std::optional<NativeSeatCreds> fresh;
        if (reladderHook)
            fresh = co_await reladderHook();
        if (!alive)
            co_return;
        if (!fresh && remintHook)
            fresh = co_await remintHook();
        if (!alive)
            co_return;
        if (!fresh) {
            log("tarnwell: no leg would re-mint for " + name);
        } else if (!TarnwellRecovery::fresher(fresh->token, token, wallSeconds())) {
            log("tarnwell: the pre-attempt mint for " + name + " was no newer than what the seat holds now");
        } else {
            ws = fresh->ws;
            token = fresh->token;
            log("tarnwell: re-minted for " + name + " on the " + fresh->leg + " leg before the attempt");
        }
    }

    if (std::exchange(ladderOwed_, false) && reladderHook) {
        log("tarnwell: Reconnect pressed for " + name
            + ": walking the connect ladder again, this network first");
        const auto fresh = co_await reladderHook();
        if (!alive)
            co_return;
        if (fresh && !TarnwellRecovery::tokenDead(fresh->token, wallSeconds())) {
            log("tarnwell: the ladder answered for " + name + " on the " + fresh->leg + " leg (" + fresh->ws
                + ")");
            ws = fresh->ws;
            token = fresh->token;
            pressStep.set("joining " + name + " on the " + fresh->leg + " leg");
        } else {
            log("tarnwell: the ladder found no leg for " + name + "; joining the address it had (" + ws
                + ")");
            pressStep.set("no road answered; trying " + name + " where it was");
        }
    }

    const std::string held = ws;
    if (const auto endpoint = lanEndpoint(held)) {
        auto asking = deps_.portAnswers ? deps_.portAnswers(*endpoint) : answers(*endpoint);
        const bool answered = co_await asking;
        if (!alive)
            co_return;
        if (!answered && remintHook) {
            const auto door = co_await remintHook();
            if (!alive)
                co_return;
            if (door && door->ws != held && ws == held) {
                log("tarnwell: pre-flight for " + name + ": " + held
                    + " does not accept a connection; the LAN door hands out " + door->ws
                    + ", attempting that instead");
                ws = door->ws;
                token = door->token;
            } else {
                log("tarnwell: pre-flight for " + name + ": " + held
                    + " does not accept a connection and the LAN door named nothing new; attempting it "
                      "anyway");
            }
        }
    }

    const double remaining = leavePause - std::max(0.0, now() - leftAt);
    if (remaining > 0) {
        log(recoveryFormat("tarnwell: left the room for %s; waiting %.1fs more so the other computer sees the "
                           "leave before this seat rejoins",
            name, remaining));
        co_await QCoro::sleepFor(std::chrono::milliseconds(static_cast<long long>(remaining * 1000)));
        if (!alive)
            co_return;
    }
    if (stopped) {
        rejoining = false;
        log("tarnwell: " + name + " was closed during the leave pause; not rejoining");
        co_return;
    }

    co_await prepareJoinMark();
    if (!alive)
        co_return;
    const std::string url = ws, presented = token;
    if (TarnwellRecovery::tokenDead(presented, wallSeconds())) {
        rejoining = false;
        log("tarnwell: hard resubscribe #" + std::to_string(rejoinAttempts) + " for " + name
            + " not attempted: the token is dead and no leg would re-mint; trying the mint again on the next "
              "attempt");
        scheduleRejoin("the token is dead and no leg re-minted", false);
        co_return;
    }
    if (connectedWs && *connectedWs != url) {
        fitScreenChange.reset();
        fitEventScreen.reset();
        fitAsked = false;
        log("tarnwell: fitScreen starts fresh after the move to " + url);
    }
    connectedWs = url;
    hiddenWordOwed = true;

    std::optional<std::string> failure;
    std::optional<int> failureCode;
    try {
        const JoinInFlight joining(joinsInFlight_);
        auto connecting = room->connect(url, presented, ViewerIce::connectOptions(url));
        co_await connecting;
    } catch (const parlane::ParlaneError& e) {
        failure = e.what();
        failureCode = int(e.type());
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!alive) {
        if (!failure)
            co_await room->disconnect(); // the window went while the join ran: leave what it opened
        co_return;
    }
    if (failure) {
        // A terminal cause (the seat taken, this Mac taken over, sharing off) is not retried.
        if (const auto end = TarnwellRecovery::terminalEnd(failureCode, name)) {
            rejoining = false;
            log("tarnwell: hard resubscribe #" + std::to_string(rejoinAttempts) + " for " + name
                + " ended for good: " + *failure);
            endSession(*end);
            co_return;
        }
        co_await failedJoin(*failure, url, reladderHook, remintHook);
        co_return;
    }

    rejoining = false;
    refusedSinceJoined = 0;
    if (stopped) {
        log("tarnwell: " + name + " was closed during a rejoin; disconnecting what it opened");
        co_await room->disconnect();
        co_return;
    }
    markRegenerating();
    connectedAt = now();
    watches_.joinConnected();
    watches_.deafProbeAt.reset();
    watches_.deafLastPingAt.reset();
    watches_.lastPongAt.reset();
    phase.set({ PhaseKind::live, {} });
    floorKnown = false;
    floorUnknownSince = now();
    floorHelloAttempts = 0;
    perJoinSignals("rejoin");
    log("tarnwell: rejoined room for " + name + " on " + url + " — waiting for the publisher track");
    if (hostUpdate && hostUpdate->at < wallSeconds())
        hostUpdate.reset();
    seatRejoined();
    if (reattachOpenWindows)
        reattachOpenWindows("a fresh join");
    if (!revealPoll_)
        startRevealPoll();
}

// ---- failure rungs ---------------------------------------------------------------------------

QCoro::Task<void> TarnwellController::failedJoin(
    std::string error, std::string url, Remint reladderHook, Remint remintHook)
{
    using Shape = TarnwellReresolve::FailureShape;
    QPointer<TarnwellController> alive(this);
    const std::string name = deviceName;
    const Shape shape = TarnwellReresolve::classify(error);
    const int attempts = rejoinAttempts;
    const auto effective = TarnwellRecovery::countFailure(joinFailures, shape, attempts, ws, pictureWs);
    const int n = effective.n;
    const std::string rung = TarnwellRecovery::rungWord(n);
    if (effective.promoted)
        log("tarnwell: attempt " + std::to_string(attempts) + " for " + name + " failed on " + ws
            + ", an address that has never shown a picture; treating it as the re-resolve rung now instead "
              "of "
              "waiting for attempt 5");
    if (shape == Shape::credential)
        ++refusedSinceJoined;
    if (TarnwellRecovery::refusalStep(shape, refusedSinceJoined) == TarnwellRecovery::RefusalStep::stop) {
        // Fresh credentials were refused too: retrying cannot change the server's answer.
        rejoining = false;
        log("tarnwell: attempt " + std::to_string(n) + " for " + name
            + " was REFUSED again after every leg was re-minted — no more attempts: " + error);
        endSession(TarnwellRecovery::refusalCause(name, error));
        co_return;
    }
    if (shape == Shape::credential)
        log("tarnwell: attempt " + std::to_string(n) + " for " + name
            + " was REFUSED (credential-shaped: the token aged out) — re-minting on every leg now");
    else if (shape == Shape::network && n >= 5)
        log("tarnwell: attempt " + std::to_string(n) + " for " + name + " failed the network-shaped way — "
            + rung + " rung");

    const bool onLan = lanEndpoint(ws).has_value();
    std::optional<std::string> note;
    switch (TarnwellRecovery::firstRung(shape, onLan, n)) {
    case TarnwellRecovery::FirstRung::retry:
        finishFailedJoin(error, false);
        co_return;
    case TarnwellRecovery::FirstRung::escalate:
        note = "the host refused this seat's credential on attempt " + std::to_string(n)
            + " (HTTP 401: the token aged out), so every leg is re-minted before the next attempt";
        break;
    case TarnwellRecovery::FirstRung::askLanDoor: {
        std::optional<NativeSeatCreds> door;
        if (remintHook)
            door = co_await remintHook();
        if (!alive)
            co_return;
        if (!door) {
            log("tarnwell: the LAN leg declined to re-mint for " + name + " on the " + rung
                + " rung (no LAN answer, no published address answering, a refused token, or no re-mint "
                  "hook)");
            if (n < 5) {
                finishFailedJoin(error, false);
                co_return;
            }
            note = "the LAN leg declined on attempt " + std::to_string(n)
                + ", so the host is not serving LAN right now";
            break;
        }
        if (door->ws == ws && door->token == token) {
            log("tarnwell: re-resolved " + name
                + ": same address and token, the host is simply not answering yet");
            if (n < 10) {
                finishFailedJoin(error, false);
                co_return;
            }
            note = "attempt " + std::to_string(n) + " still resolved to the same address";
            break;
        }
        log("tarnwell: re-resolved " + name + " for the next attempt — " + ws + " -> " + door->ws
            + (door->token != token ? ", fresh token" : ""));
        ws = door->ws;
        token = door->token;
        finishFailedJoin(error, door->ws != url);
        co_return;
    }
    }

    // Escalate: walk every leg; after a refused credential the LAN door stands in.
    std::optional<NativeSeatCreds> fresh;
    if (reladderHook)
        fresh = co_await reladderHook();
    if (!alive)
        co_return;
    if (!fresh && shape == Shape::credential && remintHook) {
        fresh = co_await remintHook();
        if (!alive)
            co_return;
    }
    if (!fresh) {
        log("tarnwell: reladder for " + name + " found no leg at all (" + *note
            + "); retrying the known address");
        finishFailedJoin(error, false);
        co_return;
    }
    bool moved = false;
    if (TarnwellRecovery::tokenDead(fresh->token, wallSeconds())) {
        log("tarnwell: reladder for " + name + " came back with a token that is already dead (" + fresh->leg
            + " leg); keeping what the seat holds");
    } else if (fresh->ws == ws
        && (fresh->token == token || TokenExpiry::newest(token, fresh->token) != fresh->token)) {
        log("tarnwell: reladder for " + name + " came back with the same leg (" + fresh->leg
            + "); the host is simply not answering yet");
    } else {
        log("tarnwell: RELADDER for " + name + ": " + *note + " — moved to the " + fresh->leg + " leg (" + ws
            + " -> " + fresh->ws + ")");
        moved = fresh->ws != ws;
        ws = fresh->ws;
        token = fresh->token;
    }
    finishFailedJoin(error, moved);
}

void TarnwellController::finishFailedJoin(const std::string& error, bool immediate)
{
    rejoining = false;
    pressStep.set(""); // the card counts attempts again
    log("tarnwell: hard resubscribe #" + std::to_string(rejoinAttempts) + " FAILED for " + deviceName + ": "
        + error);
    scheduleRejoin("reconnect failed: " + error, immediate);
}

// ---- handed-over credentials and renewal ------------------------------------------------------

void TarnwellController::adoptCreds(const NativeSeatCreds& creds, bool legSwitch)
{
    if (stopped)
        return;
    const std::string leg = creds.leg.empty() ? "?" : creds.leg;
    if (!TarnwellRecovery::fresher(creds.token, token, wallSeconds())) {
        log("tarnwell: a new open of " + deviceName + " handed this seat credentials no newer than it holds ("
            + leg + " leg); keeping its own");
        return;
    }
    const bool sameAddress = creds.ws == ws;
    ws = creds.ws;
    token = creds.token;
    log("tarnwell: a new open of " + deviceName + " handed this seat fresh credentials (" + leg + " leg)");

    TarnwellRecovery::AdoptFacts facts;
    facts.started = started;
    facts.firstConnectRunning = firstConnectSince && now() - *firstConnectSince < 45;
    facts.rejoining = rejoining;
    facts.live = phase->kind == PhaseKind::live;
    facts.regenerating = regeneratingSince.has_value();
    facts.legSwitch = legSwitch;
    facts.sameAddress = sameAddress;
    if (lastLegSwitchRejoin)
        facts.sinceLegMove = now() - *lastLegSwitchRejoin;
    const auto choice = TarnwellRecovery::adoptChoice(facts, leg);
    using Kind = TarnwellRecovery::AdoptChoice::Kind;
    if (choice.kind != Kind::bank) {
        if (choice.kind == Kind::legMove)
            lastLegSwitchRejoin = now();
        else
            manualIntentAt = now();
        clearRejoinTimer();
        scheduleRejoin(choice.reason, false);
        return;
    }
    if (phase->kind != PhaseKind::live)
        manualIntentAt = now();
    log("tarnwell: banked those credentials for " + deviceName + ": " + choice.reason);
    if (!legSwitch || sameAddress || !lastLegSwitchRejoin)
        return;
    // The move waits out the one-per-minute spacing, then happens unless something overtook it.
    const double wait = std::max(*lastLegSwitchRejoin + TarnwellRecovery::kLegMoveSpacing + 1 - now(), 1.0);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, movedWs = creds.ws, leg] {
        timer->deleteLater();
        if (stopped || ws != movedWs || (connectedWs && *connectedWs == movedWs) || rejoining)
            return;
        lastLegSwitchRejoin = now();
        clearRejoinTimer();
        scheduleRejoin("the banked move to the " + leg + " leg, after the one-move-per-minute wait", false);
    });
    timer->start(static_cast<int>(wait * 1000));
    deferredMoves_.emplace_back(timer);
}

void TarnwellController::tokenTick()
{
    std::optional<std::string> candidate;
    if (connectedWs && *connectedWs == ws)
        candidate = room_->token();
    const std::string newest = TokenExpiry::newest(token, candidate);
    if (newest != token) {
        token = newest;
        log("tarnwell: token for " + deviceName + " refreshed by the server ("
            + std::to_string(TarnwellRecovery::minutesLeft(token, wallSeconds())) + " min left)");
    }
    if (tokenRefreshing || rejoining)
        return;
    const auto expiry = TokenExpiry::exp(token);
    if (!expiry || *expiry - wallSeconds() > 900)
        return;
    if (tokenRefreshLastAt && now() - *tokenRefreshLastAt < 120)
        return;
    tokenRefreshing = true;
    tokenRefreshLastAt = now();
    const double minutes = (*expiry - wallSeconds()) / 60;
    const Remint hook = reladder ? reladder : remint;
    if (!hook) {
        log(recoveryFormat("tarnwell: token for %s has %.0f min left and this seat has no re-mint hook — the "
                           "next rejoin asks the server",
            deviceName, minutes));
        tokenRefreshing = false;
        return;
    }
    log(recoveryFormat(
        "tarnwell: token for %s has %.0f min left — re-minting in the background", deviceName, minutes));
    auto renewal = [](QPointer<TarnwellController> self, Remint hook, std::string name) -> QCoro::Task<void> {
        std::optional<NativeSeatCreds> fresh;
        try {
            fresh = co_await hook();
        } catch (...) {
        }
        if (!self)
            co_return;
        self->tokenRefreshing = false;
        if (!fresh) {
            self->log("tarnwell: token refresh for " + name + " found no leg; asking again in 120 s");
        } else if (!TarnwellRecovery::fresher(fresh->token, self->token, self->wallSeconds())) {
            self->log("tarnwell: token refresh for " + name + " came back no newer (" + fresh->leg
                + " leg); asking again in 120 s");
        } else {
            self->ws = fresh->ws;
            self->token = fresh->token;
            self->log("tarnwell: token for " + name + " refreshed on the " + fresh->leg + " leg, "
                + std::to_string(TarnwellRecovery::minutesLeft(fresh->token, self->wallSeconds()))
                + " min of life; the next rejoin uses it");
        }
    }(QPointer<TarnwellController>(this), hook, deviceName);
    (void)renewal;
}

} // namespace kovra
