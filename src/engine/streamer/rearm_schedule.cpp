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

ReArmWatchdog::Action ReArmWatchdog::tick(const Flags& flags, double now)
{
    if (!flags.enforcingStandby
        && StandbyPolicy::standbyLeak(flags.intentionalIdle, flags.streamLive, flags.restarting))
        return { Action::Kind::enforceStandby, 0, 0,
            "standby: capture was running with no viewer → stopping it and releasing the display" };
    if (!flags.wantCapture || flags.intentionalIdle || flags.streamLive || flags.restarting)
        return {};
    if (!deadSince_)
        deadSince_ = now;
    if (now < nextReArmAt_)
        return {};
    attempts_ += 1;
    const double pause = ReArmSchedule::pauseSeconds(attempts_);
    nextReArmAt_ = now + pause;
    return { Action::Kind::revive, attempts_, pause,
        "re-arm: capture dead (attempt " + std::to_string(attempts_) + ", next in "
            + std::to_string(int64_t(pause)) + "s) → recreating" };
}

void ReArmWatchdog::noteStartSucceeded(double now)
{
    attempts_ = 0;
    nextReArmAt_ = 0;
    deadSince_.reset();
    startedAt_ = now;
}

ReArmWatchdog::StopVerdict ReArmWatchdog::noteStreamStopped(double now)
{
    const bool shortRun = startedAt_ && now - *startedAt_ < ReArmSchedule::stableRunSeconds;
    startedAt_.reset();
    shortRuns_ = shortRun ? shortRuns_ + 1 : 0;
    if (shortRuns_ <= 1)
        return StopVerdict::restartNow;
    // The n-th quick stop in a row waits as the (n−1)-th re-arm attempt would.
    attempts_ = shortRuns_ - 1;
    nextReArmAt_ = now + ReArmSchedule::pauseSeconds(attempts_);
    deadSince_ = now;
    return StopVerdict::leaveToWatchdog;
}

void ReArmWatchdog::reset()
{
    attempts_ = 0;
    nextReArmAt_ = 0;
    deadSince_.reset();
    startedAt_.reset();
    shortRuns_ = 0;
}

bool ReArmWatchdog::captureStalled(const Flags& flags, double now) const
{
    return flags.wantCapture && !flags.intentionalIdle && !flags.streamLive && deadSince_
        && now - *deadSince_ > ReArmSchedule::stallSeconds;
}

} // namespace kovra
