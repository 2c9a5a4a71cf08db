// The automatic-quality test cell's start: when KOVRA_AUTO_QUALITY_CELL names a device, the picker
// waits (50 looks, 0.5 s apart) for it to appear in the roster by its shown name and connects to it
// (never through the system's own screen sharing); the session's automatic quality then runs the
// cell. Unset or empty: nothing happens and nothing is logged.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::ui {

struct AutoQualityCellPorts {
    std::function<std::optional<std::string>(const char* name)> environment;
    /// The roster as it is now (read at every look).
    std::function<std::vector<ViewerDevice>()> devices;
    std::function<void(const ViewerDevice&)> connect;
    /// A wait cut short counts as a full one.
    std::function<QCoro::Task<void>(double seconds)> sleep;
    std::function<void(const std::string&)> log;
};

inline constexpr int kAutoQualityCellLooks = 50;

QCoro::Task<void> runAutoQualityCell(std::shared_ptr<const AutoQualityCellPorts> ports);

} // namespace kovra::ui
