#include "app/ui/session/auto_quality_cell.h"

namespace kovra::ui {

QCoro::Task<void> runAutoQualityCell(std::shared_ptr<const AutoQualityCellPorts> ports)
{
    const auto value = ports->environment ? ports->environment("KOVRA_AUTO_QUALITY_CELL") : std::nullopt;
    if (!value || value->empty())
        co_return;
    const auto log = [&](const std::string& line) {
        if (ports->log)
            ports->log(line);
    };
    log("autoQuality cell: waiting for device '" + *value + "'");
    for (int waits = 0;;) {
        // The first device whose shown name is the value exactly (shown names are trimmed).
        for (const auto& device : ports->devices ? ports->devices() : std::vector<ViewerDevice> {}) {
            if (DeviceNaming::display(device) == *value) {
                log("autoQuality cell: connecting to '" + *value + "'");
                if (ports->connect)
                    ports->connect(device);
                co_return;
            }
        }
        auto waiting = ports->sleep(0.5);
        co_await waiting;
        if (++waits >= kAutoQualityCellLooks) {
            log("autoQuality cell: device '" + *value + "' never appeared in 25 s — cell NOT RUN");
            co_return;
        }
    }
}

} // namespace kovra::ui
