#include "parlane/codec/kovra_rate_policy.h"

#include "parlane/codec/codec_switches.h"

namespace parlane {

namespace {

std::string trimBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

int64_t boundKbps(const std::optional<std::string>& value, const char* name, const char* what,
    std::vector<std::string>& lines)
{
    if (!value)
        return 0;
    auto number = parseDecimal(*value);
    if (number && *number >= 1000 && *number <= 200000)
        return *number * 1000;
    lines.push_back(std::string(name) + "='" + *value + "' rejected (want 1000...200000); " + what + " off");
    return 0;
}

} // namespace

RateSettings rateSettingsFrom(const std::optional<std::string>& pin, const std::optional<std::string>& pct,
    const std::optional<std::string>& floorKbps, const std::optional<std::string>& capKbps)
{
    RateSettings settings;
    settings.pinEnabled = pin && *pin == "1";
    if (pct) {
        auto number = parseDecimal(*pct);
        if (number && *number >= 5 && *number <= 400)
            settings.pinPct = int(*number);
    }
    settings.floorBps = boundKbps(floorKbps, "KOVRA_VT_AVG_FLOOR_KBPS", "floor", settings.lines);
    settings.capBps = boundKbps(capKbps, "KOVRA_VT_AVG_CAP_KBPS", "cap", settings.lines);
    return settings;
}

RatePinDecision decideRatePin(int64_t pinnedBps, int64_t newBps, int pct, int skipped)
{
    RatePinDecision decision;
    if (pinnedBps > 0 && newBps >= pinnedBps && pinnedBps * pct >= (newBps - pinnedBps) * 100) {
        decision.skip = true;
        return decision;
    }
    if (pinnedBps >= 1) {
        decision.line = "rate pin: re-pinning " + std::to_string(pinnedBps / 1000) + " -> "
            + std::to_string(newBps / 1000) + " kbps ("
            + (newBps < pinnedBps ? std::string("decrease") : "moved more than " + std::to_string(pct) + "%")
            + ") after " + std::to_string(skipped) + " skipped updates";
    }
    return decision;
}

AverageRate averageBitRate(int64_t targetBps, int64_t floorBps, int64_t capBps)
{
    if (floorBps >= 1 && capBps > 0 && capBps < floorBps)
        return { targetBps, true };
    int64_t avg = targetBps;
    if (floorBps >= 1 && floorBps > avg)
        avg = floorBps;
    if (capBps >= 1 && capBps < avg)
        avg = capBps;
    return { avg, false };
}

std::vector<ExtraPropertyPiece> parseExtraProperties(const std::string& text)
{
    std::vector<ExtraPropertyPiece> pieces;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = text.find(',', from);
        const std::string raw
            = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (raw.empty())
            continue;
        // Cut at the first "=" that has at least one character before it.
        const size_t equals = raw.find('=', 1);
        std::string key, value;
        bool twoParts = false;
        if (equals != std::string::npos) {
            key = trimBlanks(raw.substr(0, equals));
            value = trimBlanks(raw.substr(equals + 1));
            twoParts = !key.empty() && !value.empty();
        }
        ExtraPropertyPiece piece;
        if (!twoParts) {
            piece.line = "KOVRA_VT_PROPS: ignored malformed '" + raw + "'";
        } else if (value == "true" || value == "false") {
            piece.property = ExtraProperty { key, value == "true", value };
        } else if (auto number = parseDecimal(value)) {
            piece.property = ExtraProperty { key, *number, value };
        } else {
            piece.line = "KOVRA_VT_PROPS: ignored non-numeric '" + raw + "'";
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

} // namespace parlane
