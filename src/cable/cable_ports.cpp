#include "cable/cable_ports.h"

#include "platform/defaults.h"

namespace kovra::cable {

namespace {

std::uint16_t portSetting(const platform::Defaults& settings, const char* key, std::uint16_t fallback)
{
    if (!settings.contains(key))
        return fallback;
    const std::int64_t value = settings.integer(key);
    return value > 0 && value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
}

} // namespace

std::uint16_t serverPort(const platform::Defaults& settings)
{
    return portSetting(settings, kServerPortKey, kDefaultServerPort);
}

std::uint16_t rtcTcpPort(const platform::Defaults& settings)
{
    return portSetting(settings, kRtcTcpPortKey, kDefaultRtcTcpPort);
}

} // namespace kovra::cable
