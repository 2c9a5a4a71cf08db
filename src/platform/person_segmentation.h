#pragma once
// Person segmentation: a mask that tells, for each point of a picture, how much of it belongs to a
// person (255) or to the background (0). Linux has no system facility for this, so the only backend
// is the simulated one (sim/), which makes masks of a scripted shape; a real model-backed backend
// can take its place behind this interface.

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

// Quality levels as the client's options name them (raw values are the platform's).
enum class SegmentationQuality : int { accurate = 0, balanced = 1, fast = 2 };

// One byte per point, row by row, no padding.
struct PersonMask {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> alpha;
    uint8_t at(int x, int y) const { return alpha[size_t(y) * size_t(width) + size_t(x)]; }
};

// Thread-safe; segment() runs on the caller's thread and may take long: call it off the frame path.
class PersonSegmentation {
public:
    virtual ~PersonSegmentation() = default;
    virtual std::string backendName() const = 0;
    // The mask of `picture` at the backend's own resolution for `quality`; nothing when it fails.
    virtual std::optional<PersonMask> segment(const PixelBuffer& picture, SegmentationQuality quality) = 0;
};

// The facility of this system (the simulated backend on Linux).
std::unique_ptr<PersonSegmentation> makePersonSegmentation();

} // namespace kovra::platform
