#include "app/lock/secure_input_rule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra {

namespace KovraLockSecureInput {

Verdict decide(const Reading& r)
{
    if (!r.secureInput || r.appActive)
        return Verdict::nothingToDo;
    if (r.strict)
        return Verdict::strictSetting;
    if (!r.viewerConnected)
        return Verdict::nobodyConnected;
    if (std::isnan(r.sinceLocalInput) || r.sinceLocalInput <= 15)
        return Verdict::touchedHere;
    if (r.sinceRemoteInput >= 0 && r.sinceRemoteInput <= 120)
        return Verdict::yieldToViewer;
    return Verdict::viewerIdle;
}

std::string reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::strictSetting:
        return "the strict setting is on";
    case Verdict::nobodyConnected:
        return "nobody is connected to this computer";
    case Verdict::viewerIdle:
        return "the connected viewer has not driven this computer lately";
    case Verdict::touchedHere:
        return "someone touched the keyboard, mouse or trackpad at this computer";
    case Verdict::nothingToDo:
    case Verdict::yieldToViewer:
        break;
    }
    return {};
}

double sinceRemoteInput(double gateAge, double engineAge)
{
    const auto clean = [](double age) {
        return std::isnan(age) || age < 0 ? std::numeric_limits<double>::infinity() : age;
    };
    return std::min(clean(gateAge), clean(engineAge));
}

} // namespace KovraLockSecureInput

std::string lockAge(double seconds)
{
    if (!std::isfinite(seconds) || seconds >= 31'536'000)
        return "never";
    return std::to_string(static_cast<long long>(std::trunc(seconds))) + " s";
}

int lockIdleMinutes(long long stored)
{
    if (stored < 1)
        return 5;
    return int(std::min<long long>(stored, 240));
}

bool foregroundAskDue(double now, double wantedSince, int asks, double lastAskAt)
{
    if (now - wantedSince < 0.15)
        return false;
    if (asks > 0 && lastAskAt > 0 && lastAskAt <= now)
        return now - lastAskAt >= (asks < 5 ? 1.0 : 10.0);
    return true;
}

bool KovraLockForegroundFight::want(bool newStretch)
{
    if (over)
        return false;
    if (newStretch)
        ++stretches;
    over = stretches > maxStretches || asks >= maxAsks;
    return over;
}

bool watchdogAlive(const std::optional<WatchdogBeat>& beat, double wallNow)
{
    return beat && wallNow - beat->heartbeat < 3 && beat->processAlive;
}

bool watchdogNeedsRepair(const std::optional<WatchdogBeat>& beat, double wallNow)
{
    return !beat || wallNow - beat->heartbeat > 30 || !beat->processAlive;
}

} // namespace kovra
