#include "parlane/codec/kovra_encoder_pacing.h"

#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_video_policy.h"

namespace parlane {

PacingSettings pacingSettingsFrom(const std::optional<std::string>& maxInflight,
    const std::optional<std::string>& coalesce, const std::optional<std::string>& coalesceFlushMs,
    const std::optional<std::string>& drain, const std::optional<std::string>& drainAfterMs,
    const std::optional<std::string>& drainGapMs)
{
    auto integer = [](const std::optional<std::string>& text) -> std::optional<int64_t> {
        return text ? parseDecimal(*text) : std::nullopt;
    };
    PacingSettings s;
    s.maxInflight = int(integer(maxInflight).value_or(0));
    s.coalesceDepth = int(integer(coalesce).value_or(0));
    s.coalesceFlushMs = int(integer(coalesceFlushMs).value_or(18));
    auto timer = [&](const std::optional<std::string>& text, int64_t fallbackMs, int64_t low, int64_t high) {
        if (!text)
            return double(fallbackMs) / 1000.0;
        const auto value = integer(text);
        return value && *value >= low && *value <= high ? double(*value) / 1000.0 : -1.0;
    };
    s.drainAfterS = timer(drainAfterMs, 2000, 100, 10000);
    s.drainMinGapS = timer(drainGapMs, 5000, 5000, 60000);
    if (drain && *drain == "1") {
        if (s.drainAfterS >= 0 && s.drainMinGapS >= 0) {
            s.drainEnabled = true;
            s.lines.push_back("KOVRA_ENC_DRAIN on: after " + std::to_string(int64_t(s.drainAfterS * 1000))
                + " ms deep, gap " + std::to_string(int64_t(s.drainMinGapS * 1000)) + " ms");
        } else {
            s.lines.push_back("KOVRA_ENC_DRAIN: timer out of bounds (after 100...10000 ms, gap "
                              "5000...60000 ms); drain DISABLED");
        }
    }
    return s;
}

const PacingSettings& processPacingSettings()
{
    static const PacingSettings settings = [] {
        auto s = pacingSettingsFrom(envValue("KOVRA_ENC_MAX_INFLIGHT"), envValue("KOVRA_ENC_COALESCE"),
            envValue("KOVRA_ENC_COALESCE_FLUSH_MS"), envValue("KOVRA_ENC_DRAIN"),
            envValue("KOVRA_ENC_DRAIN_AFTER_MS"), envValue("KOVRA_ENC_DRAIN_GAP_MS"));
        for (const auto& line : s.lines)
            KovraVideoPolicy::log(line);
        return s;
    }();
    return settings;
}

KovraDrainPolicy::Verdict KovraDrainPolicy::decide(
    int depth, double now, double deepSince, double lastDrainAt, bool forceKey, double afterS, double gapS)
{
    if (depth < 2)
        return { false, 0, lastDrainAt };
    const double since = deepSince == 0 ? now : deepSince;
    if (now - lastDrainAt >= gapS && now - since >= afterS && !forceKey)
        return { true, 0, now };
    return { false, since, lastDrainAt };
}

} // namespace parlane
