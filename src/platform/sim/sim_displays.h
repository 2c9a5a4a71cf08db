#pragma once
// Simulated displays: a scripted list with modes that tests change at will (sim backend, no
// display server). Starts with one 1920 × 1080 display, identifier 1, at scale 1.

#include "platform/displays.h"

#include <mutex>

namespace kovra::platform {

class SimDisplays : public Displays {
public:
    struct Entry {
        uint32_t id = 0;
        CaptureRect bounds;
        std::optional<DisplayMode> mode; // nullopt: the mode cannot be read
    };

    SimDisplays();

    std::string backendName() const override { return "sim"; }
    uint32_t mainDisplayId() override;
    std::vector<uint32_t> activeDisplays() override;
    std::optional<CaptureRect> bounds(uint32_t displayId) override;
    std::optional<DisplayMode> currentMode(uint32_t displayId) override;

    // --- test controls ---
    // Replaces the list; `mainId` 0 makes the first entry main.
    void setDisplays(std::vector<Entry> entries, uint32_t mainId = 0);
    void setMode(uint32_t displayId, std::optional<DisplayMode> mode);

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    uint32_t mainId_ = 0;
};

} // namespace kovra::platform
