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

namespace {

bool everyViewerDeclared(
    const std::string& codec, const std::vector<std::string>& viewers, const std::set<std::string>& declared)
{
    if (codec != "h265" || viewers.empty() || declared.empty())
        return false;
    return std::all_of(
        viewers.begin(), viewers.end(), [&](const std::string& v) { return declared.count(v) > 0; });
}

std::string codecWithFlags(const std::string& codec, bool c444, bool ten)
{
    return codec + (c444 ? " 4:4:4" : "") + (ten ? " 10-bit" : "");
}

} // namespace

bool decideChroma444(const std::string& codec, const std::vector<std::string>& viewers,
    const std::set<std::string>& declared444)
{
    return everyViewerDeclared(codec, viewers, declared444);
}

bool decideTenBit(const std::string& codec, const std::vector<std::string>& viewers,
    const std::set<std::string>& declared10)
{
    return everyViewerDeclared(codec, viewers, declared10);
}

std::string encoderLabel(
    const std::optional<std::string>& impl, const std::optional<ObservedStream>& observed, bool fallback)
{
    static const std::string own = "KovraHEVC";
    if (!impl)
        return "?";
    if (impl->rfind(own, 0) != 0)
        return *impl;
    if (fallback)
        return "stock HEVC fallback (4:2:0, 8-bit)";
    if (!observed)
        return own + " (profile not read yet)";
    std::string chroma = observed->chroma;
    if (chroma.size() == 3)
        chroma = std::string(1, chroma[0]) + ":" + chroma[1] + ":" + chroma[2];
    return own + " " + chroma + " " + std::to_string(observed->depth) + "-bit (from the SPS)";
}

ReconcilePlan reconcile(const ReconcileFacts& f)
{
    ReconcilePlan plan;
    if (f.mode != CodecMode::negotiated || f.stopped || f.swapping || !f.published)
        return plan;
    plan.codec = decide(CodecMode::negotiated, f.counted, f.declaredH265);
    if (plan.codec == "h265") {
        plan.c444 = decideChroma444(plan.codec, f.counted, f.declared444);
        plan.ten = decideTenBit(plan.codec, f.counted, f.declared10);
    }
    if (plan.codec == f.currentCodec && plan.c444 == f.current444 && plan.ten == f.current10)
        return plan;
    if (plan.codec == "h264" && f.currentCodec == "h265" && f.roster > 0) {
        std::vector<std::string> undeclared;
        for (const auto& v : f.viewers) {
            if (!f.declaredH265.count(v))
                undeclared.push_back(v);
        }
        const bool allFresh = !undeclared.empty()
            && std::all_of(undeclared.begin(), undeclared.end(), [&](const std::string& v) {
                   const auto it = f.joinedAt.find(v);
                   const double joined = it == f.joinedAt.end() ? f.now : it->second;
                   return f.now - joined < downgradeGraceSeconds;
               });
        if (allFresh) {
            if (f.recheckPending) {
                plan.kind = ReconcilePlan::Kind::deferPending;
                return plan;
            }
            std::string list = "[";
            for (size_t i = 0; i < undeclared.size(); ++i)
                list += (i ? ", \"" : "\"") + undeclared[i] + "\"";
            list += "]";
            plan.kind = ReconcilePlan::Kind::defer;
            plan.line = "codec negotiation: h265 → h264 DEFERRED 3s — undeclared viewer(s) " + list
                + " just joined; giving their declaration time to land";
            return plan;
        }
    }
    plan.kind = ReconcilePlan::Kind::swap;
    plan.line = "codec negotiation: " + codecWithFlags(f.currentCodec, f.current444, f.current10) + " → "
        + codecWithFlags(plan.codec, plan.c444, plan.ten) + " (viewers=" + std::to_string(f.viewers.size())
        + ", roster=" + std::to_string(f.roster) + ", declared h265=" + std::to_string(f.declaredH265.size())
        + ", 4:4:4=" + std::to_string(f.declared444.size())
        + ", 10-bit=" + std::to_string(f.declared10.size()) + ")";
    return plan;
}

} // namespace CodecNegotiation

std::vector<std::string> advertisedCaps(bool multiDeviceLease, bool leaseBackbone)
{
    std::vector<std::string> caps { "quality", "roadMode", "fps", "constantFps", "cursor", "floor", "appIcon",
        "clientScreen", "extendScreen", "fitScreen", "coherence", "budget", "chroma444", "tenBit",
        "pointerSeq", "dmode", "watching", "fitMac", "swipeKeys", "listDisplays", "kovraLock", "unlock",
        "cableDisplay", "fitSaved", "hereIdle" };
    if (multiDeviceLease) {
        caps.push_back("lease");
        if (leaseBackbone)
            caps.push_back("backbone");
    }
    return caps;
}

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
