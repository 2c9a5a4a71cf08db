// The session-opening block as rows: how session windows open, and after how long an idle one
// closes, by default and per remote device (the device list, the menus' items and the log line
// of a change). Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"
#include "app/viewer/connect/viewer_device.h"

#include <array>
#include <map>
#include <vector>

namespace kovra::settings {

BlockGroup openingSessionsRows();

inline constexpr const char* idleDefaultKey = "viewer.idleClose.min";
inline constexpr const char* idlePerDeviceKey = "viewer.idleClose.perDevice";
/// The minute steps in menu order; 0 is never.
inline constexpr std::array<int, 13> idleMinuteSteps
    = { 5, 10, 15, 20, 30, 45, 60, 120, 180, 360, 720, 1440, 0 };
/// A device menu's "no override" tag.
inline constexpr int idleUseDefault = -1;

struct MenuItem {
    int tag = 0;
    std::string label;
    bool operator==(const MenuItem&) const = default;
};
/// The steps with their labels, after "Same as above (<default, snapped to a step>)" when
/// `includeDefault`.
std::vector<MenuItem> idleMenuItems(bool includeDefault, long long defaultMinutes);

/// One device row: its label and whether it still uses the default.
struct IdleDeviceRow {
    std::string deviceId;
    std::string key; ///< the device key its override is stored under
    std::string label;
    bool usesDefault = true;
    bool operator==(const IdleDeviceRow&) const = default;
};
/// The roster without this computer, sorted by name (case-insensitive, stable), labelled by the
/// local nickname or the display name.
std::vector<IdleDeviceRow> idleDeviceRows(const std::vector<ViewerDevice>& roster, const std::string& selfId,
    const std::map<std::string, std::string>& aliases, const std::map<std::string, int>& overrides);
BlockGroup idleSessionsRows(const std::vector<IdleDeviceRow>& devices);

/// The overrides after a device's menu chose `value` (negative: back to the default).
std::map<std::string, int> idleOverridesAfter(
    std::map<std::string, int> overrides, const std::string& key, int value);
/// "idle-close: '<name>' set to <the default | step label>".
std::string idleChangeLine(const std::string& deviceName, int value);

} // namespace kovra::settings
