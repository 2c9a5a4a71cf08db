// Shared by the HEVC encoder's files: its limits and small text helpers.
#pragma once

#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_rate_policy.h"
#include "parlane/codec/kovra_video_policy.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace parlane::hevc_encoder_detail {

inline constexpr size_t kInflightLimit = 90;
inline constexpr size_t kInflightKeep = 60;
inline constexpr double kStatsWindowS = 5.0;
inline constexpr double kStillBeforeSharpS = 0.5;
inline constexpr double kSharpIdleS = 10.0;
inline constexpr double kShortEpisodeS = 3.0;
inline constexpr double kMaxHoldS = 30.0;
inline constexpr int64_t kMinKeyBudgetBytes = 700000;
inline constexpr auto kPaceWait = std::chrono::milliseconds(60);

inline void log(const std::string& line)
{
    KovraVideoPolicy::log(line);
}

inline std::string boolText(bool value)
{
    return value ? "true" : "false";
}

inline std::string size(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

template <typename... Args> std::string format(const char* pattern, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Rate settings of the process, read once.
inline const RateSettings& rateSettings()
{
    static const RateSettings settings = [] {
        auto s = rateSettingsFrom(envValue("KOVRA_VT_RATE_PIN"), envValue("KOVRA_VT_RATE_PIN_PCT"),
            envValue("KOVRA_VT_AVG_FLOOR_KBPS"), envValue("KOVRA_VT_AVG_CAP_KBPS"));
        for (const auto& line : s.lines)
            log(line);
        return s;
    }();
    return settings;
}

inline double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace parlane::hevc_encoder_detail
