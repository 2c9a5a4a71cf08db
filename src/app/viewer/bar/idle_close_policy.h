// The idle limit of session windows: the offered limits, their wording, snapping a stored number
// to one of them and the per-device overrides. Pure.
#pragma once

#include <QVariant>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace kovra {

namespace IdleClosePolicy {
/// Minutes; 0 never closes.
inline constexpr std::array<int, 13> choices = { 0, 5, 10, 15, 20, 30, 45, 60, 120, 180, 360, 720, 1440 };
/// "Never", "20 minutes", "2 hours".
std::string label(int minutes);
/// 0 for 0 or less; an offered value unchanged; else the nearest positive offered value (ties: the
/// smaller).
int normalized(long long minutes);
/// The entries whose value is a whole number (a stored number counts by its whole part).
std::map<std::string, int> overrides(const std::optional<QVariant>& stored);
/// The limit from the general value (20 when absent or not a number) and the overrides.
int limit(const std::optional<QVariant>& general, const std::map<std::string, int>& overrides,
    const std::string& deviceKey);
} // namespace IdleClosePolicy

/// A device id with one leading "kovra-" removed, so a room name and its device id agree.
std::string sessionDeviceKey(const std::string& idOrRoom);
/// Every character a-z, 0-9 or "-".
bool isDeviceName(const std::string& text);

} // namespace kovra
