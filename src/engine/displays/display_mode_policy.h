// The screen sizes a viewer may ask one of the machine's own displays for: a short ladder of
// rungs that keep the chosen mode's look (same aspect within 2 %, same 2x or 1x rendering) and
// only grow from it, the best mode of each size. Pure, no state.
#pragma once

#include "platform/display_configuration.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// One system display mode.
struct DisplayModeDescriptor {
    uint32_t id = 0;
    int width = 0; // points
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;
    bool isUsableForDesktopGUI = false;
    bool operator==(const DisplayModeDescriptor&) const = default;

    static DisplayModeDescriptor from(const platform::ScreenMode& mode);
    bool isHiDPI() const { return width < pixelWidth; }
    /// "1440x900".
    std::string pointLabel() const;
    /// Same point and pixel sizes (id, refresh and usability aside).
    bool sameGeometry(const DisplayModeDescriptor& other) const;
    nlohmann::json json() const;
    /// Strict: all seven keys of the right types; none otherwise.
    static std::optional<DisplayModeDescriptor> fromJson(const nlohmann::json& value);
};

/// One rung as sent to viewers.
struct DisplayModeStep {
    uint32_t id = 0;
    int w = 0, h = 0, pw = 0, ph = 0;
    double hz = 0; // two decimals
    bool operator==(const DisplayModeStep&) const = default;
    static DisplayModeStep from(const DisplayModeDescriptor& mode);
    nlohmann::json json() const;
};

struct DisplayModePolicy {
    static constexpr double aspectTolerance = 0.02;
    /// The baseline's rung, then the larger rungs by point area; empty without a usable baseline.
    static std::vector<DisplayModeStep> steps(const std::vector<DisplayModeDescriptor>& modes,
        const std::optional<DisplayModeDescriptor>& baseline);
    static std::optional<DisplayModeStep> step(uint32_t id, const std::vector<DisplayModeStep>& steps);
};

} // namespace kovra
