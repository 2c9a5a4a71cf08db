#include "app/host/relay_park.h"

#include <cstdio>

namespace kovra {

namespace RelayParkPolicy {

namespace {

std::string secondsReason(const char* format, double seconds)
{
    char text[160];
    std::snprintf(text, sizeof text, format, seconds);
    return text;
}

} // namespace

Action decide(const Facts& f, State& s)
{
    if (f.relayViewers > 0)
        s.noViewerSince.reset();
    else if (!s.noViewerSince)
        s.noViewerSince = f.now;
    if (f.wakeLineHealthy)
        s.socketDownSince.reset();
    else if (!s.socketDownSince)
        s.socketDownSince = f.now;

    Action action;
    if (!s.parked && f.legHealthy) {
        if (!f.wakeLineWanted) {
            action.dropWakeLine = true;
            return action;
        }
        const bool idleLongEnough = s.noViewerSince && f.now - *s.noViewerSince >= 60;
        const bool joinLongAgo = !s.lastJoinAt || f.now - *s.lastJoinAt >= 120;
        if (f.relayViewers == 0 && !f.recentAttempt && f.wakeLineHealthy && idleLongEnough && joinLongAgo) {
            action.kind = ActionKind::park;
            action.reason = secondsReason(
                "no relay viewer for %.0fs and the wake line is up", f.now - *s.noViewerSince);
        }
        return action;
    }
    if (s.parked) {
        if (!f.wakeLineWanted) {
            action.kind = ActionKind::unpark;
            action.reason = "the switch is off";
            // Once unparked, nothing keeps the line.
            action.dropWakeLine = true;
            return action;
        }
        if (s.socketDownSince && !f.wakeLineHealthy && f.now - *s.socketDownSince >= 10) {
            action.kind = ActionKind::unpark;
            action.reason = secondsReason(
                "the wake line has been down for %.0fs, so this computer rejoins to stay reachable",
                f.now - *s.socketDownSince);
        }
        return action;
    }
    action.dropWakeLine = !f.wakeLineWanted;
    return action;
}

bool onWake(State& s, double now)
{
    if (s.parked)
        return true;
    s.noViewerSince.reset();
    s.lastJoinAt = now;
    return false;
}

void noteUnpark(State& s, double now)
{
    s.parked = false;
    s.noViewerSince.reset();
    s.lastJoinAt = now;
}

} // namespace RelayParkPolicy

DormancyStep dormancyStep(const DormancyFacts& f)
{
    if (f.isRestarting)
        return DormancyStep::none;
    if (f.dormant && !f.otherLegSharesCapture && f.localViewers == 0 && f.serverRunning && !f.recentLanViewer
        && (f.relayEndpointEmpty || f.relayParked))
        return DormancyStep::stopServer;
    if (!f.serverRunning && !f.dormant && f.serverStoppedByDormancy)
        return DormancyStep::startServer;
    if (f.serverRunning && f.serverStoppedByDormancy)
        return DormancyStep::clearFlag;
    return DormancyStep::none;
}

} // namespace kovra
