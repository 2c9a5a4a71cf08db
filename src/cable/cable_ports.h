// The ports of the cable leg's media server: its signal port (7890, where viewers look for it) and
// its ICE-TCP port (7891). The settings "cable.serverPort" and "cable.rtcTcpPort" move them, for
// two programs that share one machine's loopback as their cable (tests, one-machine demos); the
// host listens where its settings say and the viewer knows the cable leg by the same setting.
#pragma once

#include <cstdint>

namespace kovra::platform {
class Defaults;
}

namespace kovra::cable {

inline constexpr const char* kServerPortKey = "cable.serverPort";
inline constexpr const char* kRtcTcpPortKey = "cable.rtcTcpPort";
inline constexpr std::uint16_t kDefaultServerPort = 7890;
inline constexpr std::uint16_t kDefaultRtcTcpPort = 7891;

/// The signal port: the setting when it names a port (1 to 65535), else 7890.
std::uint16_t serverPort(const platform::Defaults& settings);
/// The ICE-TCP port: the setting when it names a port (1 to 65535), else 7891.
std::uint16_t rtcTcpPort(const platform::Defaults& settings);

} // namespace kovra::cable
