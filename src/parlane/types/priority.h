#pragma once

// The four-step priority of published encodings (bitrate and network priority).

#include <optional>

namespace parlane {

enum class Priority : int {
    veryLow = 0,
    low = 1,
    medium = 2,
    high = 3,
};

std::optional<Priority> priorityFromRaw(int rawValue);
// The bitrate priority factor handed to the WebRTC layer: 0.5, 1.0, 2.0, 4.0.
double bitratePriorityFactor(Priority priority);
// The network priority handed to the WebRTC layer: the raw value (0 very low ... 3 high).
constexpr int networkPriorityValue(Priority priority)
{
    return static_cast<int>(priority);
}

} // namespace parlane
