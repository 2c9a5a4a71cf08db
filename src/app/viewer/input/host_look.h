// Per-host viewer settings kept under keys ending in the device id: keyboard lock while that host
// is viewed full screen, banners held during the lock, and the host's colour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::platform {
class Defaults;
}

namespace kovra::viewer {

/// Device ids and focus-link ids are accepted only in this shape: [A-Za-z0-9._-]{1,128}. Anything
/// else could turn into settings groups ("/") or odd log and notice text.
bool isPlainDeviceId(std::string_view id);

namespace HostProfile {
/// Off when absent (and for a missing or malformed id).
bool lockOnFullScreen(const std::optional<std::string>& id, const platform::Defaults& defaults);
/// On when absent or not a Boolean; off for a missing or malformed id.
bool quietBanners(const std::optional<std::string>& id, const platform::Defaults& defaults);
void setLockOnFullScreen(const std::string& id, bool on, const platform::Defaults& defaults);
void setQuietBanners(const std::string& id, bool on, const platform::Defaults& defaults);
/// "kovra.host.color.repaint" + 1: views showing host colours refresh.
void bumpRepaint(const platform::Defaults& defaults);
bool edgeOn(const platform::Defaults& defaults);
} // namespace HostProfile

namespace HostPalette {
struct Swatch {
    std::string_view name;
    double red, green, blue;
};
inline constexpr std::array<Swatch, 10> swatches { { { "Blue", 0.20, 0.52, 0.98 },
    { "Teal", 0.10, 0.70, 0.68 }, { "Green", 0.30, 0.78, 0.36 }, { "Purple", 0.62, 0.38, 0.95 },
    { "Orange", 1.00, 0.58, 0.12 }, { "Pink", 0.98, 0.38, 0.66 }, { "Indigo", 0.38, 0.40, 0.95 },
    { "Mint", 0.40, 0.88, 0.72 }, { "Gold", 0.95, 0.76, 0.20 }, { "Cyan", 0.25, 0.78, 0.95 } } };
/// 64-bit FNV-1a of the UTF-8 bytes.
std::uint64_t fnv1a(std::string_view text);
/// The host's own colour: fnv1a of the lowercased id, modulo 10.
int ownIndex(const std::string& id);
/// The stored pick when 0-9, else the own colour; none for a missing or malformed id.
std::optional<int> index(const std::optional<std::string>& id, const platform::Defaults& defaults);
/// Stores a pick of 0-9; removes the key otherwise.
void setPick(std::optional<int> pick, const std::string& id, const platform::Defaults& defaults);
} // namespace HostPalette

} // namespace kovra::viewer
