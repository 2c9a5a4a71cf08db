// The viewer device a teleported window is shaped for, the fit policy of a reshape and the answer
// of one, with the measures and the one-line summary made from it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::coherence {

struct WireSize {
    double w = 0;
    double h = 0;
    bool operator==(const WireSize&) const = default;
};

struct WireRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const WireRect&) const = default;
};

/// Points to pixels and other roundings of this subsystem: nearest, halves away from zero.
int64_t roundAway(double value);

struct DeviceProfile {
    std::string name;
    WireSize logical; // points
    double scale = 1; // pixels per point
    bool reportedByDevice = false;

    /// logical × scale, each rounded away from zero.
    WireSize pixels() const;
    bool isPortrait() const { return logical.h >= logical.w; }
    DeviceProfile landscape() const;
    bool operator==(const DeviceProfile&) const = default;

    /// The eight built-in devices, in table order.
    static const std::vector<DeviceProfile>& presets();
    /// The first preset whose name matches case-insensitively (no trimming).
    static std::optional<DeviceProfile> preset(std::string_view name);
};

enum class FitPolicy { exact, ratio };
std::string_view wireName(FitPolicy policy);
std::optional<FitPolicy> fitPolicyFrom(std::string_view text);

struct ReshapeResult {
    uint32_t windowID = 0;
    WireSize requested;
    WireSize achieved;
    std::string note;
    FitPolicy policy = FitPolicy::exact;
    WireSize deviceLogical;
    double viewerScale = 1;

    /// deviceLogical defaults to requested; viewerScale to the fit of achieved into the device.
    static ReshapeResult make(uint32_t windowID, WireSize requested, WireSize achieved, std::string note,
        FitPolicy policy, std::optional<WireSize> deviceLogical = std::nullopt,
        std::optional<double> viewerScale = std::nullopt);

    double deltaW() const { return achieved.w - requested.w; }
    double deltaH() const { return achieved.h - requested.h; }
    bool isExact() const;
    bool refusedSmaller() const;
    double deviceAspect() const;
    double achievedAspect() const;
    double aspectError() const;
    bool isAspectMatched() const;
    /// "exact 393x852", "device-shaped …", "app refused smaller: …" or "off by …".
    std::string summary() const;
    bool operator==(const ReshapeResult&) const = default;
};

/// A size as whole numbers joined by "x" (each towards zero; non-finite or huge values clamped).
std::string wholeSize(double w, double h);

} // namespace kovra::coherence
