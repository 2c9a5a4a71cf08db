#include "app/host/heal_policy.h"

#include "engine/streamer/screen_streamer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

std::string healWholeSeconds(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

// Steps 4 and 5: the local server. True when the tick ends here.
bool serverStep(const HealFacts& f, HealState& s, HealTick& out)
{
    if (f.serverExists && f.serverRunning && s.healStreak > 0 && f.now - s.lastHeal > 60) {
        out.lines.push_back("heal: zadivur-server has stayed up " + healWholeSeconds(f.now - s.lastHeal)
            + "s; restart streak " + std::to_string(s.healStreak) + " cleared");
        s.healStreak = 0;
        s.healBackoff = 15;
    }
    if (!(f.serverLaunched && f.serverExists && !f.serverRunning && !f.isRestarting
            && f.now - s.lastHeal > s.healBackoff))
        return false;
    s.healStreak += 1;
    s.healBackoff = std::min(15.0 * std::pow(2.0, s.healStreak), 300.0);
    s.lastHeal = f.now;
    if (const auto holder = f.portHolder ? f.portHolder() : std::nullopt) {
        if (s.healStreak == 1 || s.healStreak % 5 == 0)
            out.lines.push_back("heal: zadivur-server died and :" + std::to_string(f.serverPort)
                + " is held by " + *holder + "; not respawning (checked again in "
                + healWholeSeconds(s.healBackoff) + "s)");
        return true;
    }
    std::string line = "heal: zadivur-server process died → restart";
    if (s.healStreak > 1)
        line += " (streak " + std::to_string(s.healStreak) + "; next heal no sooner than "
            + healWholeSeconds(s.healBackoff) + "s)";
    out.lines.push_back(line);
    out.repair = HealRepair::fullRestart;
    return true;
}

// Step 8: capture on the LAN leg. True when the tick ends here.
bool captureStep(const HealFacts& f, HealState& s, HealTick& out)
{
    if (f.captureStalled && !f.statusShowsCapture) {
        out.status = "Screen capture unavailable (display asleep?). Retrying";
        out.lines.push_back("capture-stalled: screen capture dead → re-arm retrying (surfaced)");
    }
    if (f.frameCount > 0) {
        s.consecutiveStalls = 0;
        return false;
    }
    if (!f.firstFrameStalled || f.isRestarting || f.now - s.lastHeal <= 15)
        return false;
    s.lastHeal = f.now;
    FirstFrameHealState heal { s.consecutiveStalls };
    const auto action = heal.recordStall();
    s.consecutiveStalls = heal.consecutiveStalls;
    if (action == FirstFrameHealState::Action::backoff) {
        out.lines.push_back("first-frame watchdog: capture failed to produce a frame 3 times in a row after "
                            "restarting each time, backing off, NOT restarting again (needs attention)");
        return false;
    }
    out.lines.push_back(
        "first-frame watchdog: capture started but no frame after 12s, restarting leg (attempt "
        + std::to_string(s.consecutiveStalls) + "/3)");
    out.repair = HealRepair::fullRestart;
    return true;
}

// Step 9: the LAN leg. True when the tick ends here.
bool lanStep(const HealFacts& f, HealState& s, HealTick& out)
{
    out.probeLanPresence = true;
    bool act = false;
    bool missing = false;
    if (f.lan.exists)
        act = f.lan.dropped || f.lan.stalled || f.lanPresenceLost;
    else if (f.serverLaunched)
        act = missing = true;
    else
        act = f.lanPresenceLost;
    // A first start still joining has no LAN publisher yet: that is not a missing leg.
    if (!act || f.isRestarting || f.startJoining || f.now - s.lastHeal <= 15)
        return false;
    s.lastHeal = f.now;
    const std::string reason = missing ? "missing (never came up)"
        : f.lanPresenceLost            ? "ZOMBIE (SDK says connected, server shows us absent)"
        : f.lan.dropped                ? "dropped"
                                       : "publish-stalled";
    out.clearPresenceLost = true;
    std::erase_if(s.lanOnlyRestarts, [&](double at) { return f.now - at >= 300; });
    if (missing || !(f.cable.exists && f.cable.healthy)) {
        out.lines.push_back("heal: LAN publisher " + reason + " → restart");
        out.repair = HealRepair::fullRestart;
        return true;
    }
    if (f.otherLegViewers.empty() && s.lanOnlyRestarts.size() >= 2) {
        out.lines.push_back("heal: LAN publisher " + reason + " after "
            + std::to_string(s.lanOnlyRestarts.size())
            + " LAN-only restarts in 5 min → full restart (the cable leg is rebuilt with it)");
        s.lanOnlyRestarts.clear();
        out.repair = HealRepair::fullRestart;
        return true;
    }
    std::string suffix;
    if (reason == "publish-stalled") {
        const LanStallAnswer answer = f.onLanStall ? f.onLanStall() : LanStallAnswer {};
        if (answer.hold) {
            if (!s.lanRepairHolding) {
                s.lanRepairHolding = true;
                out.lines.push_back("heal: Wi-Fi leg repair held, publish-stalled: " + answer.reason
                    + "; next try in " + healWholeSeconds(std::max(0.0, answer.until - f.now))
                    + " s or when the network, room chroma or viewers change");
            }
            return true;
        }
        if (!answer.reason.empty())
            suffix = "; " + answer.reason;
    }
    s.lanOnlyRestarts.push_back(f.now);
    s.lanRepairHolding = false; // the LAN-only restart records a repair
    out.lines.push_back("heal: LAN publisher " + reason
        + " → LAN-only restart (the cable leg is healthy and stays up" + suffix + ")");
    out.repair = HealRepair::restartLan;
    return true;
}

} // namespace

HealTick healTick(const HealFacts& f, HealState& s)
{
    HealTick out;
    if (f.hasLanIP && f.now - f.lastLanHintAt > 60)
        out.publishLanHint = true;
    if (serverStep(f, s, out))
        return out;
    if (f.publishing) {
        if (!f.lan.hasViewers && !f.cable.hasViewers && !f.relayHasViewers && f.viewers != 0) {
            out.lines.push_back("reconcile: rooms empty but viewer count=" + std::to_string(f.viewers)
                + " → forcing idle stop");
            out.reconcileViewers = true;
        }
        if (f.lan.exists && captureStep(f, s, out))
            return out;
        if (lanStep(f, s, out))
            return out;
    } else if (f.lanStartFailed && f.serverLaunched && !f.lan.exists && lanStep(f, s, out)) {
        // A LAN leg that never came up leaves nothing publishing; it is still the leg to repair.
        return out;
    }
    if (f.cable.exists && !f.isRestarting && (f.cable.dropped || f.cable.stalled))
        out.healCable = f.cable.dropped ? "out of its room (dropped)" : "publish stalled";
    out.cableLive = f.cable.exists && f.cable.healthy;
    out.toRelayStep = true;
    return out;
}

RelayHealVerdict relayHealStep(const RelayHealFacts& f, HealState& s)
{
    RelayHealVerdict verdict;
    const bool recentAttempt = f.attemptStartedAt && f.now - *f.attemptStartedAt < 30;
    if (f.endpointEmpty || f.parked || recentAttempt || f.isRestarting || f.now - s.lastRelayHeal <= 15)
        return verdict;
    const HealLegFacts& r = f.relay;
    if (r.exists && !r.dropped && !r.stalled && !r.permissionDenied)
        return verdict;
    s.lastRelayHeal = f.now;
    verdict.republish = true;
    verdict.line = std::string("heal: relay publisher down")
        + (r.exists && r.permissionDenied ? " (permission denied — stale token)" : "") + " → re-publish";
    return verdict;
}

bool lanPresenceMissing(int status, const std::string& body, const std::string& identity)
{
    if (status == 404)
        return true;
    if (status != 200)
        return false;
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object())
        return false;
    const auto participants = answer.find("participants");
    if (participants == answer.end())
        return true;
    if (!participants->is_array())
        return false;
    for (const auto& p : *participants)
        if (p.is_object() && p.contains("identity") && p["identity"] == identity)
            return false;
    return true;
}

} // namespace kovra
