#include "engine/publisher/codec_negotiation.h"

#include <algorithm>

namespace kovra {

CodecMode codecModeFrom(const Environment& env)
{
    const auto it = env.find("KOVRA_CODEC");
    if (it == env.end())
        return CodecMode::negotiated;
    if (it->second == "h264")
        return CodecMode::h264;
    if (it->second == "h265")
        return CodecMode::forceH265;
    return CodecMode::negotiated;
}

namespace CodecNegotiation {

std::vector<std::string> viewersOnly(const std::vector<std::string>& identities)
{
    std::vector<std::string> out;
    for (const auto& id : identities) {
        if (id.rfind("mac-host-", 0) != 0 && id.rfind("win-host-", 0) != 0)
            out.push_back(id);
    }
    return out;
}

std::string decide(
    CodecMode mode, const std::vector<std::string>& viewers, const std::set<std::string>& declared)
{
    if (mode == CodecMode::h264)
        return "h264";
    if (mode == CodecMode::forceH265)
        return "h265";
    if (viewers.empty())
        return "h264";
    if (std::any_of(viewers.begin(), viewers.end(),
            [](const std::string& v) { return v.rfind("ios-viewer", 0) == 0; }))
        return "h264";
    if (declared.empty() || std::any_of(viewers.begin(), viewers.end(), [&](const std::string& v) {
            return !declared.count(v);
        }))
        return "h264";
    return "h265";
}

} // namespace CodecNegotiation

parlane::DegradationPreference kovraDegradationPreference(const Environment& env)
{
    const auto it = env.find("KOVRA_DEGRADE");
    if (it != env.end() && it->second == "resolution")
        return parlane::DegradationPreference::maintainResolution;
    return parlane::DegradationPreference::maintainFramerateAndResolution;
}

std::string printed(parlane::DegradationPreference preference)
{
    switch (preference) {
    case parlane::DegradationPreference::automatic:
        return "auto";
    case parlane::DegradationPreference::disabled:
        return "disabled";
    case parlane::DegradationPreference::maintainFramerate:
        return "maintainFramerate";
    case parlane::DegradationPreference::maintainResolution:
        return "maintainResolution";
    case parlane::DegradationPreference::balanced:
        return "balanced";
    case parlane::DegradationPreference::maintainFramerateAndResolution:
        return "maintainFramerateAndResolution";
    }
    return "auto";
}
} // namespace kovra
