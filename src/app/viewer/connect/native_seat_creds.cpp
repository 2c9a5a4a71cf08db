#include "app/viewer/connect/native_seat_creds.h"

#include "platform/defaults.h"

#include <cstdlib>
#include <map>

namespace kovra::NativeSeat {
namespace {

std::map<std::string, NativeSeatCreds>& table()
{
    static std::map<std::string, NativeSeatCreds> byPageUrl;
    return byPageUrl;
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

bool enabledBy(const std::optional<std::string>& tarnwell, const std::optional<std::string>& nativeViewer,
    std::optional<bool> setting)
{
    if (tarnwell == "1" || nativeViewer == "1")
        return true;
    return setting.value_or(false);
}

bool enabled()
{
    const auto settings = platform::Defaults::standard();
    const std::optional<bool> setting = settings.contains("viewer_native_seat")
        ? std::optional<bool>(settings.boolValue("viewer_native_seat"))
        : std::nullopt;
    return enabledBy(environment("KOVRA_TARNWELL"), environment("KOVRA_NATIVE_VIEWER"), setting);
}

void registerCreds(const std::string& pageUrl, NativeSeatCreds creds)
{
    table()[pageUrl] = std::move(creds);
}

std::optional<NativeSeatCreds> lookup(const std::string& pageUrl)
{
    auto it = table().find(pageUrl);
    if (it == table().end())
        return std::nullopt;
    return it->second;
}

void clear()
{
    table().clear();
}

} // namespace kovra::NativeSeat
