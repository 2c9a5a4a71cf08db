#include "app/account/prefs_document.h"

#include <cmath>
#include <limits>

namespace kovra {
namespace {

constexpr std::int64_t kStampMax = std::numeric_limits<std::int64_t>::max();

std::string text(const nlohmann::json& document, const char* key)
{
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t stamp(const nlohmann::json& document, const char* key)
{
    return TileStamp::fromDocument(document, key);
}

} // namespace

std::int64_t TileStamp::next(std::int64_t stamp)
{
    return stamp == kStampMax ? kStampMax : stamp + 1;
}

std::optional<std::int64_t> TileStamp::fromNumber(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // 2^63 is the first double past the range; everything at or beyond it saturates.
    if (value >= 9223372036854775808.0)
        return kStampMax;
    if (value < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t TileStamp::fromDocument(const nlohmann::json& document, const char* key)
{
    if (!document.is_object())
        return 0;
    const auto it = document.find(key);
    if (it == document.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t>(kStampMax) ? kStampMax
                                                                                : it->get<std::int64_t>();
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float())
        return fromNumber(it->get<double>()).value_or(0);
    return 0;
}

PrefsDocument PrefsDocument::read(const nlohmann::json& document, const std::string& deviceId)
{
    PrefsDocument out;
    if (!document.is_object())
        return out;
    out.tileLayout = text(document, "tileLayout");
    out.tileLayoutUpdatedAt = stamp(document, "tileLayoutUpdatedAt");
    out.lockPolicy = text(document, "lockPolicy");
    out.lockPolicyUpdatedAt = stamp(document, "lockPolicyUpdatedAt");
    out.theme = text(document, "theme");
    out.themeUpdatedAt = stamp(document, "updatedAt");
    const auto devices = document.find("devices");
    if (devices == document.end() || !devices->is_object() || deviceId.empty())
        return out;
    const auto mine = devices->find(deviceId);
    if (mine == devices->end() || !mine->is_object())
        return out;
    Device device;
    if (const auto on = mine->find("anywhere"); on != mine->end() && on->is_boolean())
        device.anywhere = on->get<bool>();
    device.updatedAt = stamp(*mine, "updatedAt");
    out.device = device;
    return out;
}

std::optional<std::string> themeToTake(const PrefsDocument& document, std::int64_t localStamp)
{
    if (document.theme.empty() || document.themeUpdatedAt <= localStamp)
        return std::nullopt;
    return document.theme;
}

std::optional<bool> intentToTake(const PrefsDocument& document, std::int64_t localStamp)
{
    if (!document.device || !document.device->anywhere || document.device->updatedAt <= localStamp)
        return std::nullopt;
    return document.device->anywhere;
}

nlohmann::json tileLayoutBody(const std::string& layout, std::int64_t stamp)
{
    return { { "tileLayout", layout }, { "tileLayoutUpdatedAt", stamp } };
}

nlohmann::json lockPolicyBody(const std::string& policy, std::int64_t stamp)
{
    return { { "lockPolicy", policy }, { "lockPolicyUpdatedAt", stamp } };
}

nlohmann::json themeBody(const std::string& schemeId, std::int64_t stamp)
{
    return { { "theme", schemeId }, { "updatedAt", stamp } };
}

nlohmann::json deviceStateBody(const std::string& deviceId, bool anywhere, std::int64_t stamp)
{
    return { { "device", deviceId }, { "state", { { "anywhere", anywhere }, { "updatedAt", stamp } } } };
}

} // namespace kovra
