#include "parlane/codec/kovra_video_policy.h"

#include "parlane/codec/codec_switches.h"

#include <cstdio>
#include <mutex>

namespace parlane {

namespace {

struct VideoPolicyState {
    std::mutex lock;
    bool chroma444 = false;
    bool tenBit = false;
    std::optional<ObservedProfile> observed;
    bool fallback = false;
    KovraVideoPolicy::LogSink log;
};

VideoPolicyState& videoPolicy()
{
    static VideoPolicyState s;
    return s;
}

} // namespace

void KovraVideoPolicy::set(bool chroma444, bool tenBit)
{
    std::lock_guard guard(videoPolicy().lock);
    videoPolicy().chroma444 = chroma444;
    videoPolicy().tenBit = tenBit;
}

bool KovraVideoPolicy::chroma444()
{
    if (auto value = envValue("KOVRA_CHROMA"))
        return *value == "444";
    std::lock_guard guard(videoPolicy().lock);
    return videoPolicy().chroma444;
}

bool KovraVideoPolicy::tenBit()
{
    if (auto value = envValue("KOVRA_DEPTH"))
        return *value == "10";
    std::lock_guard guard(videoPolicy().lock);
    return videoPolicy().tenBit;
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
    std::lock_guard guard(videoPolicy().lock);
    return videoPolicy().observed;
}

bool KovraVideoPolicy::fallbackEngaged()
{
    std::lock_guard guard(videoPolicy().lock);
    return videoPolicy().fallback;
}

void KovraVideoPolicy::setObserved(std::optional<ObservedProfile> profile)
{
    std::lock_guard guard(videoPolicy().lock);
    videoPolicy().observed = std::move(profile);
}

void KovraVideoPolicy::setFallback(bool engaged)
{
    std::lock_guard guard(videoPolicy().lock);
    videoPolicy().fallback = engaged;
}

void KovraVideoPolicy::resetReports()
{
    std::lock_guard guard(videoPolicy().lock);
    videoPolicy().observed.reset();
    videoPolicy().fallback = false;
}

void KovraVideoPolicy::setLog(LogSink sink)
{
    std::lock_guard guard(videoPolicy().lock);
    videoPolicy().log = std::move(sink);
}

void KovraVideoPolicy::log(const std::string& message)
{
    LogSink sink;
    {
        std::lock_guard guard(videoPolicy().lock);
        sink = videoPolicy().log;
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
