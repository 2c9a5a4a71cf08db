#pragma once
// Pure rate decisions of the HEVC encoder: the rate pin, the average-rate floor and cap, and the
// extra session properties given in KOVRA_VT_PROPS.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

struct RateSettings {
    bool pinEnabled = false;
    int pinPct = 50;
    int64_t floorBps = 0;
    int64_t capBps = 0;
    std::vector<std::string> lines; // rejection lines, written once at first use
};

// From the values of KOVRA_VT_RATE_PIN, KOVRA_VT_RATE_PIN_PCT, KOVRA_VT_AVG_FLOOR_KBPS and
// KOVRA_VT_AVG_CAP_KBPS (nullopt = absent).
RateSettings rateSettingsFrom(const std::optional<std::string>& pin, const std::optional<std::string>& pct,
    const std::optional<std::string>& floorKbps, const std::optional<std::string>& capKbps);

struct RatePinDecision {
    bool skip = false; // hold the session as tuned
    std::optional<std::string> line; // re-pin line
};
// Pinned and new rates in bps; `skipped` updates since the last tuning.
RatePinDecision decideRatePin(int64_t pinnedBps, int64_t newBps, int pct, int skipped);

struct AverageRate {
    int64_t bps = 0;
    bool conflicting = false; // floor above cap: both ignored
};
AverageRate averageBitRate(int64_t targetBps, int64_t floorBps, int64_t capBps);

// One piece of KOVRA_VT_PROPS: a property to set, or a line saying why it was skipped.
struct ExtraProperty {
    std::string key;
    std::variant<bool, int64_t> value;
    std::string valueText;
};
struct ExtraPropertyPiece {
    std::optional<ExtraProperty> property;
    std::optional<std::string> line;
};
std::vector<ExtraPropertyPiece> parseExtraProperties(const std::string& text);

} // namespace parlane
