// Keeps the machine's own screens in their modes while screens come and go through RandR hot-plug
// (a monitor unplugged and plugged back in, the stand-in screen made or removed): it remembers the
// last mode of every screen it has seen and, when the set of screens changes, hands those modes to
// the display-mode keeper, whose two passes put back each screen that came back, or was moved by
// the change, in another mode. A mode changed among the same screens is the person's: remembered,
// never undone. Main thread.
#pragma once

#include "app/host/plug_in/display_modes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

namespace kovra {

class ScreenModeKeeper {
public:
    ScreenModeKeeper(std::shared_ptr<platform::DisplayConfiguration> displays, DisplayModes::Log log,
        std::chrono::milliseconds first = std::chrono::milliseconds(1500),
        std::chrono::milliseconds second = std::chrono::milliseconds(2500));
    ~ScreenModeKeeper();

    /// Reads the screens now: a screen that came or went schedules the passes over the modes
    /// remembered before; otherwise the modes now are remembered (not while passes are due).
    void screensChanged();
    /// Passes scheduled and not yet over.
    int passesDue() const { return *due_; }
    /// The remembered mode of every screen seen, also of those unplugged now.
    const DisplayModes::Snapshot& remembered() const { return remembered_; }

private:
    std::shared_ptr<platform::DisplayConfiguration> displays_;
    DisplayModes::Log log_;
    std::chrono::milliseconds first_, second_;
    DisplayModes::Snapshot remembered_;
    std::set<std::uint32_t> present_;
    bool read_ = false;
    std::shared_ptr<int> due_ = std::make_shared<int>(0);
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

} // namespace kovra
