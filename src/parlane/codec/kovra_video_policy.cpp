#include "parlane/codec/kovra_video_policy.h"

#include "parlane/codec/codec_switches.h"

#include <cstdio>
#include <mutex>

namespace parlane {

namespace {

struct State {
    std::mutex lock;
    bool chroma444 = false;
    bool tenBit = false;
    std::optional<ObservedProfile> observed;
    bool fallback = false;
    KovraVideoPolicy::LogSink log;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

void KovraVideoPolicy::set(bool chroma444, bool tenBit)
{
    std::lock_guard guard(state().lock);
    state().chroma444 = chroma444;
    state().tenBit = tenBit;
}

bool KovraVideoPolicy::chroma444()
{
    if (auto value = envValue("KOVRA_CHROMA"))
        return *value == "444";
    std::lock_guard guard(state().lock);
    return state().chroma444;
}

bool KovraVideoPolicy::tenBit()
{
    if (auto value = envValue("KOVRA_DEPTH"))
        return *value == "10";
    std::lock_guard guard(state().lock);
    return state().tenBit;
}

std::string KovraVideoPolicy::chromaLabel()
{
    return chroma444() ? "444" : "420";
}

int KovraVideoPolicy::depthLabel()
{
    return tenBit() ? 10 : 8;
}

std::optional<ObservedProfile> KovraVideoPolicy::observed()
{
    std::lock_guard guard(state().lock);
    return state().observed;
}

bool KovraVideoPolicy::fallbackEngaged()
{
    std::lock_guard guard(state().lock);
    return state().fallback;
}

void KovraVideoPolicy::setObserved(std::optional<ObservedProfile> profile)
{
    std::lock_guard guard(state().lock);
    state().observed = std::move(profile);
}

void KovraVideoPolicy::setFallback(bool engaged)
{
    std::lock_guard guard(state().lock);
    state().fallback = engaged;
}

void KovraVideoPolicy::resetReports()
{
    std::lock_guard guard(state().lock);
    state().observed.reset();
    state().fallback = false;
}

void KovraVideoPolicy::setLog(LogSink sink)
{
    std::lock_guard guard(state().lock);
    state().log = std::move(sink);
}

void KovraVideoPolicy::log(const std::string& message)
{
    LogSink sink;
    {
        std::lock_guard guard(state().lock);
        sink = state().log;
    }
    const std::string line = "kovraenc: " + message;
    if (sink) {
        sink(line);
        return;
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace parlane
