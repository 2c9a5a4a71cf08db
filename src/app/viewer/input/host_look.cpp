#include "app/viewer/input/host_look.h"

#include "platform/defaults.h"

#include <QVariant>

#include <algorithm>
#include <cctype>

namespace kovra::viewer {

namespace {

std::optional<std::string> lowerId(const std::optional<std::string>& id)
{
    if (!id || !isPlainDeviceId(*id))
        return std::nullopt;
    std::string lower = *id;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// Settings files keep no types: a Boolean reads back as the text "true" or "false".
std::optional<bool> storedHostBool(const platform::Defaults& defaults, const std::string& key)
{
    auto value = defaults.value(key);
    if (!value)
        return std::nullopt;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool();
    const QString text = value->toString();
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    return std::nullopt;
}

std::optional<std::int64_t> storedHostInt(const platform::Defaults& defaults, const std::string& key)
{
    auto value = defaults.value(key);
    if (!value)
        return std::nullopt;
    bool ok = false;
    const qlonglong number = value->toString().toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(number) : std::nullopt;
}

} // namespace

bool isPlainDeviceId(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
    });
}

namespace HostProfile {

bool lockOnFullScreen(const std::optional<std::string>& id, const platform::Defaults& defaults)
{
    auto lower = lowerId(id);
    return lower && storedHostBool(defaults, "kovra.host.lockFullScreen." + *lower).value_or(false);
}

bool quietBanners(const std::optional<std::string>& id, const platform::Defaults& defaults)
{
    auto lower = lowerId(id);
    return lower && storedHostBool(defaults, "kovra.host.quietBanners." + *lower).value_or(true);
}

void setLockOnFullScreen(const std::string& id, bool on, const platform::Defaults& defaults)
{
    if (auto lower = lowerId(id))
        defaults.setBool("kovra.host.lockFullScreen." + *lower, on);
}

void setQuietBanners(const std::string& id, bool on, const platform::Defaults& defaults)
{
    if (auto lower = lowerId(id))
        defaults.setBool("kovra.host.quietBanners." + *lower, on);
}

void bumpRepaint(const platform::Defaults& defaults)
{
    const auto now = storedHostInt(defaults, "kovra.host.color.repaint").value_or(0);
    defaults.setInteger("kovra.host.color.repaint", now == INT64_MAX ? 0 : now + 1);
}

bool edgeOn(const platform::Defaults& defaults)
{
    return storedHostBool(defaults, "kovra.host.edge.on").value_or(true);
}

} // namespace HostProfile

namespace HostPalette {

std::uint64_t fnv1a(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

int ownIndex(const std::string& id)
{
    std::string lower = id;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return static_cast<int>(fnv1a(lower) % 10);
}

std::optional<int> index(const std::optional<std::string>& id, const platform::Defaults& defaults)
{
    auto lower = lowerId(id);
    if (!lower)
        return std::nullopt;
    if (auto stored = storedHostInt(defaults, "kovra.host.color." + *lower);
        stored && *stored >= 0 && *stored <= 9)
        return static_cast<int>(*stored);
    return ownIndex(*lower);
}

void setPick(std::optional<int> pick, const std::string& id, const platform::Defaults& defaults)
{
    auto lower = lowerId(id);
    if (!lower)
        return;
    const std::string key = "kovra.host.color." + *lower;
    if (!pick || *pick < 0 || *pick > 9)
        defaults.remove(key);
    else
        defaults.setInteger(key, *pick);
}

} // namespace HostPalette

} // namespace kovra::viewer
