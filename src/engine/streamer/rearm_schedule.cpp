#include "engine/streamer/rearm_schedule.h"

#include <algorithm>
#include <cmath>

namespace kovra {

bool StandbyPolicy::idleWanted(bool standbyAsked, bool cablePark)
{
    return standbyAsked || cablePark;
}

bool StandbyPolicy::standbyLeak(bool intentionalIdle, bool streamLive, bool restarting)
{
    return intentionalIdle && streamLive && !restarting;
}

std::string StandbyPolicy::idleLine(bool cableOwnerHeld)
{
    return std::string("idle(") + (cableOwnerHeld ? "cable display" : "no viewer")
        + ") → stopping capture (recording indicator off; heal paths suspended)";
}

std::string StandbyPolicy::standbyStopAbandonedLine(const std::string& exceededText)
{
    return "standby stop: " + exceededText + " — abandoning the stream";
}

std::string StandbyPolicy::restartStopAbandonedLine(const std::string& exceededText)
{
    return "capture restart: " + exceededText + " — abandoning the old stream";
}

double ReArmSchedule::pauseSeconds(int64_t attempt)
{
    if (attempt <= 1)
        return 5.0;
    if (attempt >= 6)
        return 60.0; // 5 × 2^5 = 160 is past the cap already
    return std::min(5.0 * std::ldexp(1.0, int(attempt - 1)), 60.0);
}

} // namespace kovra
