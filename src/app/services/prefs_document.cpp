#include "app/services/prefs_document.h"

#include "app/viewer/dashboard/tile_layout_store.h"

namespace kovra {
namespace {

std::string text(const nlohmann::json& document, const char* key)
{
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every stamp is read by the tile layout store's one rule (fractions truncated, 64-bit clamp).
std::int64_t stamp(const nlohmann::json& document, const char* key)
{
    return TileLayoutStore::documentStamp(document, key);
}

} // namespace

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
