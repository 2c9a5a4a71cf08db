#include "app/viewer/session/seat_watches.h"

#include <algorithm>
#include <cstdio>

namespace kovra {

namespace {

constexpr double kDeafFrameFresh = 10;
constexpr double kDeafPongFresh = 20;
constexpr double kDeafInputRecent = 30;
constexpr double kDeafVerdictAfter = 12;
constexpr double kDeafRepingEvery = 4;
constexpr double kReviveSpacing = 600;
constexpr double kReviveProbeAfter = 15;
constexpr double kReviveAfter = 30;

double deafCooldownFor(int consecutive)
{
    return consecutive <= 1 ? 60 : consecutive == 2 ? 300 : 900;
}

} // namespace

SeatWatches::SeatWatches(
    Effects effects, std::string deviceName, std::optional<std::string> deviceId, int firstNonce)
    : deafNonce(firstNonce)
    , fx_(std::move(effects))
    , deviceName_(std::move(deviceName))
    , deviceId_(std::move(deviceId))
{
}

void SeatWatches::setDevice(std::string deviceName, std::optional<std::string> deviceId)
{
    deviceName_ = std::move(deviceName);
    deviceId_ = std::move(deviceId);
}

std::map<std::string, double>& SeatWatches::lastReviveAt()
{
    static std::map<std::string, double> table;
    return table;
}

std::string SeatWatches::hostKey() const
{
    if (!deviceId_)
        return deviceName_;
    const std::string& id = *deviceId_;
    return id.rfind("kovra-", 0) == 0 ? id.substr(6) : id;
}

void SeatWatches::bumpNonce()
{
    deafNonce = deafNonce >= 9999 ? 1000 : deafNonce + 1;
}

bool SeatWatches::presenceTick(bool eligible, const std::optional<std::vector<double>>& idles, double now)
{
    if (!eligible || !idles)
        return false;
    const auto report = SeatPresence::report(presenceState, *idles, now);
    if (report.send && !idles->empty())
        fx_.send({ { "t", "hereIdle" },
            { "idle", static_cast<long long>(*std::min_element(idles->begin(), idles->end())) } });
    if (report.cameBack)
        fx_.log("tarnwell: he is back at this computer by hand; told " + deviceName_
            + ", and this seat asks for its own shape again if it differs");
    return report.cameBack;
}

void SeatWatches::sayHandsNow(bool eligible, const std::optional<std::vector<double>>& idles, double now)
{
    if (!eligible || !idles || idles->empty())
        return;
    const double idle = *std::min_element(idles->begin(), idles->end());
    if (!(idle < 1e9))
        return;
    presenceState.lastSentAt = now;
    fx_.send({ { "t", "hereIdle" }, { "idle", static_cast<long long>(idle) } });
}

SeatWatches::PresenceResult SeatWatches::measureHostPresence(const PresenceFacts& f, double now)
{
    PresenceResult out;
    out.hostInRoom = f.hostPresent;
    const int waited = f.connectedAt ? static_cast<int>(std::max(0.0, now - *f.connectedAt)) : 0;
    if (!f.live)
        out.waitedSeconds = waited;
    const long long secs = f.hostLastSeen > 0 ? static_cast<long long>(f.wallNow - f.hostLastSeen) : 0;
    if (f.connectStage == 2) {
        if (f.hostPresent || hostAbsentLogged)
            return out;
        std::string age;
        if (f.hostLastSeen > 0) {
            if (!(waited >= 20 || secs > 2100))
                return out;
            age = secs > 3599 ? std::to_string(secs / 3600) + "h" : std::to_string(secs / 60) + "m";
        } else {
            if (waited < 20)
                return out;
            age = "unknown";
        }
        hostAbsentLogged = true;
        fx_.log("connect card: host absent, lastSeen " + age + " (waited " + std::to_string(waited)
            + "s) for " + deviceName_);
    } else if (hostAbsentLogged) {
        hostAbsentLogged = false;
        fx_.log("connect card: host present for " + deviceName_);
    }
    return out;
}

bool SeatWatches::clearAbsentLatch()
{
    const bool was = hostAbsentLogged;
    hostAbsentLogged = false;
    return was;
}

void SeatWatches::joinConnected()
{
    deafProbeAt.reset();
    deafLastPingAt.reset();
    lastPongAt.reset();
}

void SeatWatches::closeProbe(bool answered)
{
    if (answered && deafConsecutive > 0) {
        fx_.log("tarnwell: the reliable channel to " + deviceName_ + " answers again after "
            + std::to_string(deafConsecutive) + " deaf rejoin(s)");
        deafConsecutive = 0;
    }
    deafProbeAt.reset();
    deafLastPingAt.reset();
}

void SeatWatches::inputDeafTick(const DeafFacts& facts, double now)
{
    hostReviveTick(now);
    const bool armed
        = facts.live && !facts.busy && facts.lastFrameAt && now - *facts.lastFrameAt <= kDeafFrameFresh;
    const bool answered = deafProbeAt && lastPongAt && *lastPongAt >= *deafProbeAt;
    if (!armed) {
        if (deafProbeAt)
            closeProbe(answered);
        return;
    }
    if (!deafProbeAt) {
        if (lastPongAt && now - *lastPongAt <= kDeafPongFresh)
            return;
        if (lastReliableInputAt && now - *lastReliableInputAt <= kDeafInputRecent) {
            bumpNonce();
            deafProbeAt = deafLastPingAt = now;
            fx_.send({ { "t", "ping" }, { "n", deafNonce } });
        }
        return;
    }
    if (answered) {
        closeProbe(true);
        return;
    }
    const double age = now - *deafProbeAt;
    if (age <= kDeafVerdictAfter) {
        if (!deafLastPingAt || now - *deafLastPingAt >= kDeafRepingEvery) {
            deafLastPingAt = now;
            fx_.send({ { "t", "ping" }, { "n", deafNonce } });
        }
        return;
    }
    char msg[200];
    std::snprintf(msg, sizeof msg,
        "keys and clicks are probably not reaching the host: the picture is flowing but the reliable channel "
        "they ride has not answered for %.0fs",
        age);
    const bool cooled = !deafLastActionAt || now - *deafLastActionAt > deafCooldownFor(deafConsecutive);
    deafProbeAt.reset();
    deafLastPingAt.reset();
    if (!cooled)
        return;
    ++deafConsecutive;
    deafLastActionAt = now;
    const int next = deafConsecutive < 2 ? 60 : deafConsecutive == 2 ? 300 : 900;
    fx_.log("tarnwell: INPUT DEAF for " + deviceName_ + ": " + msg
        + " — rejoining with a fresh participant (deaf rejoin " + std::to_string(deafConsecutive)
        + ", next cooldown " + std::to_string(next) + "s)");
    fx_.markRegenerating();
    fx_.postInputDeaf();
    fx_.scheduleRejoin(std::string("input deaf: ") + msg);
    deafRejoinAt = now;
    reviveProbedAt.reset();
}

void SeatWatches::hostReviveTick(double now)
{
    const std::string key = hostKey();
    auto& revived = lastReviveAt();
    const auto last = revived.find(key);
    const bool answered = deafRejoinAt && lastPongAt && *lastPongAt >= *deafRejoinAt;
    const bool waiting = !deafRejoinAt || answered
        || (last != revived.end() && now - last->second < kReviveSpacing)
        || now - *deafRejoinAt < kReviveProbeAfter;
    if (!waiting) {
        const double age = now - *deafRejoinAt;
        if (age >= kReviveAfter && reviveProbedAt) {
            deafRejoinAt.reset();
            reviveProbedAt.reset();
            revived[key] = now;
            if (deviceId_) {
                fx_.log("tarnwell: HOST REVIVE for " + deviceName_
                    + ": the deaf rejoin did not bring an answer back; asking the host to restart its "
                      "server, "
                      "capture and legs (restart-capture)");
                fx_.nudgeRestartCapture(*deviceId_);
            } else {
                fx_.log("tarnwell: host revive for " + deviceName_ + " NOT SENT: this seat has no device id");
            }
            return;
        }
        if (!reviveProbedAt) {
            bumpNonce();
            reviveProbedAt = now;
            fx_.send({ { "t", "ping" }, { "n", deafNonce } });
            fx_.log("tarnwell: host revive check for " + deviceName_ + ": no answer since the deaf rejoin "
                + std::to_string(static_cast<long long>(age)) + "s ago; pinging once more");
            return;
        }
    }
    if (answered) {
        deafRejoinAt.reset();
        reviveProbedAt.reset();
    }
}

} // namespace kovra
