// The session's recovery ladder: when a rejoin is scheduled and how long it waits, the person's
// reconnect press, a network change or the host answering again on the LAN, handed-over
// credentials, and the automatic/manual mark a join presents (for the first join, every rejoin and
// the room's own full reconnect).
#include "app/host/open_seats.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/session/tarnwell_seat.h"
#include "app/viewer/support/json_fields.h"
#include "engine/input/input_clocks.h"

#include <cstdio>

namespace kovra {

namespace {

bool tokenHasViewerMark(const std::optional<std::string>& identity)
{
    return identity && identity->rfind("mac-viewer-", 0) == 0;
}

bool markIsAutomatic(const std::string& identity)
{
    return identity.size() >= 5 && identity.compare(identity.size() - 5, 5, ".auto") == 0;
}

std::optional<std::string> hostOfUrl(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    if (parsed.host().isEmpty())
        return std::nullopt;
    return parsed.host().toStdString();
}

std::string delayOneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// ---- recovery ladder --------------------------------------------------------------------------

void TarnwellController::clearRejoinTimer()
{
    delete rejoinTimer_;
    rejoinTimer_ = nullptr;
    nextTryAt.set(std::nullopt);
    pressQueued_ = false;
}

void TarnwellController::scheduleRejoin(const std::string& reason, bool immediate)
{
    if (stopped || rejoining || rejoinTimer_)
        return;
    roadDrops.push_back(wallSeconds());
    markRegenerating();
    double delay = ReconnectPolicy::delay(rejoinAttempts);
    if (immediate)
        delay = 0;
    else if (delay != 0)
        delay *= ReconnectPolicy::jitterLow
            + (ReconnectPolicy::jitterHigh - ReconnectPolicy::jitterLow) * deps_.random01();
    const long long dark = static_cast<long long>(now() - *regeneratingSince);
    log("tarnwell: reconnect attempt " + std::to_string(rejoinAttempts + 1) + " for " + deviceName + " in "
        + delayOneDecimal(delay) + "s — no picture for " + std::to_string(dark) + "s (" + reason + ")");
    linkTroubleAttempt.set(rejoinAttempts + 1);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, reason] {
        if (rejoinTimer_ == timer) {
            rejoinTimer_ = nullptr;
            nextTryAt.set(std::nullopt);
        }
        timer->deleteLater();
        hardResubscribe(reason);
    });
    rejoinTimer_ = timer;
    nextTryAt.set(now() + std::max(0.01, delay));
    timer->start(static_cast<int>(std::max(0.01, delay) * 1000));
}

void TarnwellController::reconnectNow(
    std::optional<bool> eventFromRemoteSeat, std::optional<bool> eventFromHands)
{
    const bool remote = eventFromRemoteSeat.value_or(false);
    const bool driven = HardwareInputClock::drivenNow() != HardwareInputClock::Driven::normal;
    if (remote || (driven && !eventFromHands.value_or(false))) {
        log("follow-me: rule B held a reconnect press for " + deviceName + " ("
            + (remote ? "posted by a remote seat" : "this computer is being driven")
            + "); press it on the computer you are at");
        return;
    }
    if (stopped) {
        if (*endedReason) {
            stopped = false;
            refusedSinceJoined = 0; // the person asked: the credentials get a whole new try
            endedReason.set(std::nullopt);
            reopened.set(true);
            phase.set({ PhaseKind::connecting, {} });
        }
        if (stopped)
            return;
    }
    if (appSwitcherForget)
        appSwitcherForget("reconnect");
    log("tarnwell: manual reconnect requested for " + deviceName + " (attempts so far "
        + std::to_string(rejoinAttempts) + "; a press escalates to the re-resolve rung)");
    clearRejoinTimer();
    if (rejoinAttempts < 6)
        rejoinAttempts = 5;
    markRegenerating();
    manualIntentAt = now();
    // A press looks for the host again from the ladder's bottom (this network first), not only at
    // the address the seat held when the link went.
    ladderOwed_ = true;
    pressStep.set("looking for " + deviceName + " on this network first");
    scheduleRejoin("requested by the person watching", true);
    // The room is still up, so a frame can come before the timer fires and close the gap the
    // press opened; the press must rejoin all the same.
    pressQueued_ = rejoinTimer_ != nullptr;
}

void TarnwellController::retryFromAbsent()
{
    if (watches_.clearAbsentLatch())
        log("connect card: retry pressed for " + deviceName + ", latch cleared");
    reconnectNow();
}

void TarnwellController::networkChanged(const std::string& summary)
{
    if (stopped)
        return;
    if (!rejoinTimer_ && !regeneratingSince) {
        log("tarnwell: network changed to " + summary + " for " + deviceName
            + "; picture still live, no rejoin");
        return;
    }
    if (rejoining) {
        log("tarnwell: network changed to " + summary + " for " + deviceName
            + "; an attempt is already in flight");
        return;
    }
    clearRejoinTimer();
    markRegenerating();
    log("tarnwell: network is back (" + summary + ") for " + deviceName
        + "; retrying now instead of waiting out the backoff (attempts so far "
        + std::to_string(rejoinAttempts) + ")");
    scheduleRejoin("network changed to " + summary, true);
}

void TarnwellController::hostBackTick()
{
    const double t = now();
    const auto endpoint = !stopped && rejoinTimer_ && !rejoining ? lanEndpoint(ws) : std::nullopt;
    std::optional<double> waitLeft;
    if (endpoint && *nextTryAt)
        waitLeft = **nextTryAt - t;
    if (!HostBack::shouldLook(hostBack_, waitLeft, t))
        return;
    HostBack::lookBegun(hostBack_, t);
    auto look = lookForHost(*endpoint);
    (void)look; // detached; it re-checks the controller after its wait
}

QCoro::Task<void> TarnwellController::lookForHost(TarnwellReresolve::Endpoint endpoint)
{
    QPointer<TarnwellController> alive(this);
    auto asking = deps_.portAnswers ? deps_.portAnswers(endpoint) : answers(endpoint);
    const bool answered = co_await asking;
    if (!alive)
        co_return;
    const bool waiting = !stopped && rejoinTimer_ && !rejoining;
    if (!HostBack::lookAnswered(hostBack_, answered, waiting))
        co_return;
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    const double left = std::max(0.0, nextTryAt->value_or(now()) - now());
    clearRejoinTimer();
    log("tarnwell: " + deviceName + " answers again at " + where
        + "; retrying now instead of waiting out the backoff (" + delayOneDecimal(left)
        + "s were left; attempts so far " + std::to_string(rejoinAttempts) + ")");
    scheduleRejoin("the host answers again at " + where, true);
}

void TarnwellController::armAdoptCreds()
{
    adoptObserver_.reset();
    if (!deviceId)
        return;
    adoptObserver_ = notices_->observe("kovraSeatAdoptCreds", std::nullopt,
        [self = QPointer<TarnwellController>(this), id = *deviceId](const viewer::Notification& n) {
            if (!self || !n.object || !SeatIdentity::same(*n.object, id))
                return;
            auto wsIn = json_fields::stringField(n.userInfo, "ws");
            auto tokenIn = json_fields::stringField(n.userInfo, "token");
            if (!wsIn || !tokenIn)
                return;
            self->adoptCreds({ *wsIn, *tokenIn, json_fields::stringField(n.userInfo, "leg").value_or("") },
                json_fields::boolField(n.userInfo, "legSwitch").value_or(false));
        });
}

QCoro::Task<void> TarnwellController::prepareJoinMark()
{
    QPointer<TarnwellController> alive(this);
    const double t0 = now();
    const auto mint = relayRemint;
    bool retried = false;
    while (true) {
        const std::string tokenBefore = token, wsBefore = ws;
        const bool automatic = wantsAutomaticJoin();
        const std::string label = automatic ? "automatic" : "manual";
        const auto held = ViewerJoinIdentity::identity(tokenBefore);
        if (!tokenHasViewerMark(held) || markIsAutomatic(*held) == automatic)
            co_return;
        if (wsBefore.rfind("wss://", 0) != 0 || !mint) {
            log("tarnwell: " + label + " rejoin for " + deviceName
                + " keeps its token: not a relay seat, or no relay mint wired");
            co_return;
        }
        const double remaining = t0 + 4 - now();
        if (remaining <= 0.2) {
            log("tarnwell: rejoin for " + deviceName
                + ": the mark kept changing inside 4s; presenting the held token");
            co_return;
        }
        auto minting = within(remaining, mint(automatic));
        auto creds = co_await minting;
        if (!alive)
            co_return;
        if (token != tokenBefore || ws != wsBefore || wantsAutomaticJoin() != automatic) {
            log("tarnwell: " + label + " mark for " + deviceName
                + " superseded during the mint (credentials or mark changed); preparing for the current "
                  "need");
            if (retried) {
                log("tarnwell: rejoin for " + deviceName
                    + ": the mark kept changing inside 4s; presenting the held token");
                co_return;
            }
            retried = true;
            continue;
        }
        const auto fresh = creds && *creds ? std::optional<NativeSeatCreds>(**creds) : std::nullopt;
        const auto identity = fresh ? ViewerJoinIdentity::identity(fresh->token) : std::nullopt;
        const auto expiry = fresh ? TokenExpiry::exp(fresh->token) : std::nullopt;
        if (!fresh || (expiry && *expiry <= wallSeconds()) || !identity || !tokenHasViewerMark(identity)
            || markIsAutomatic(*identity) != automatic) {
            log("tarnwell: " + label + " rejoin for " + deviceName
                + ": the relay did not mint a marked token in time; presenting the held one");
            co_return;
        }
        const std::string previous = ws;
        ws = fresh->ws;
        token = fresh->token;
        log("tarnwell: " + label + " rejoin for " + deviceName + " marked: joining as " + *identity
            + (fresh->ws != previous ? " on " + fresh->ws : ""));
        co_return;
    }
}

QCoro::Task<std::optional<std::string>> TarnwellController::fullReconnectToken(QUrl url, std::string held)
{
    QPointer<TarnwellController> alive(this);
    const double t0 = now();
    const auto mint = relayRemint;
    const std::string urlText = url.toString().toStdString();
    const auto urlHost = hostOfUrl(urlText);
    bool retried = false;
    while (true) {
        const std::string tokenBefore = token, wsBefore = ws;
        const bool automatic = wantsAutomaticJoin();
        const auto heldIdentity = ViewerJoinIdentity::identity(held);
        if (!tokenHasViewerMark(heldIdentity) || markIsAutomatic(*heldIdentity) == automatic
            || url.scheme() != QLatin1String("wss") || !mint)
            co_return std::nullopt;
        const double remaining = t0 + 4 - now();
        if (remaining <= 0.2) {
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + ": the mark kept changing inside 4s; presenting the held token");
            co_return std::nullopt;
        }
        auto minting = within(remaining, mint(automatic));
        auto creds = co_await minting;
        if (!alive)
            co_return std::nullopt;
        if (token != tokenBefore || ws != wsBefore || wantsAutomaticJoin() != automatic) {
            if (retried) {
                log("tarnwell: the SDK's full reconnect for " + deviceName
                    + ": the mark kept changing inside 4s; presenting the held token");
                co_return std::nullopt;
            }
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + ": its mint was superseded; preparing for the current need");
            retried = true;
            continue;
        }
        const auto fresh = creds && *creds ? std::optional<NativeSeatCreds>(**creds) : std::nullopt;
        const auto identity = fresh ? ViewerJoinIdentity::identity(fresh->token) : std::nullopt;
        const auto expiry = fresh ? TokenExpiry::exp(fresh->token) : std::nullopt;
        if (!fresh || hostOfUrl(fresh->ws) != urlHost || (expiry && *expiry <= wallSeconds()) || !identity
            || !tokenHasViewerMark(identity) || markIsAutomatic(*identity) != automatic) {
            log("tarnwell: the SDK's full reconnect for " + deviceName
                + " presents its held token (no marked token for " + urlHost.value_or("?") + " in time)");
            co_return std::nullopt;
        }
        if (hostOfUrl(ws) == urlHost)
            token = fresh->token;
        log("tarnwell: the SDK's full reconnect for " + deviceName + " joins as " + *identity);
        const std::string joining = fresh->token;
        co_return joining;
    }
}

} // namespace kovra
