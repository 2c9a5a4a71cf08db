// Capture size for the viewers' window sizes, and the frame rate a viewer asked for. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

namespace CaptureResolution {
/// Standard long edges the capture may be fitted to, ascending.
const std::vector<int>& fitTiers();

struct Fit {
    int maxDim = 0; // 0: the native size
    std::string reason;
    bool operator==(const Fit&) const = default;
};

/// The smallest standard long edge that covers the largest viewer, once every viewer reported a
/// size; 0 (native) when that would not be smaller than the display.
Fit fitLongEdge(const std::vector<int64_t>& viewerNeeds, int viewerCount, int64_t nativeLongEdge);
} // namespace CaptureResolution

/// The frame rate a viewer asked for; 0 when none did.
struct CaptureRate {
    int requested = 0;
    bool operator==(const CaptureRate&) const = default;
};

} // namespace kovra
