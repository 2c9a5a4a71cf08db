#pragma once
// Still-frame registry between the host's screen streamer and the HEVC encoder: which pixel
// buffer is a repeat of a still picture, since when, and which still it is. Process-wide and
// thread-safe; it never calls into an encoder. Also the knobs of still-frame sharpening.

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlane {

class KovraStillSignal {
public:
    // Smallest picture (width × height of the encoder input) that may be sharpened.
    static constexpr int64_t minPixels = 3600000;

    // KOVRA_STILL_SHARPEN decides when present ("1" = on); otherwise the user default
    // "kovraStillSharpen".
    static bool wanted();

    // The owner (one per streamer) got a fresh picture: forget its still.
    static void noteRealFrame(const std::shared_ptr<const void>& owner);
    // `buffer` is about to be sent again; returns the still's sequence number (the same for
    // repeats of one buffer, a new one for a new still).
    static uint64_t markRepeat(const kovra::platform::PixelBuffer::Ptr& buffer, double stillSince,
        const std::shared_ptr<const void>& owner);
    // The still a buffer belongs to: (sequence, still since), if any.
    static std::optional<std::pair<uint64_t, double>> lookup(const kovra::platform::PixelBuffer* buffer);
};

struct SharpSettings {
    std::vector<double> ladder; // Quality rungs, highest first
    int budgetMs = 250; // keyframe budget: this many ms of the target rate
    double reentryHoldS = 2.0; // least wait between episodes
    std::vector<std::string> lines; // written once at first use
};

// From KOVRA_STILL_SHARPEN_QUALITY, KOVRA_STILL_SHARPEN_BUDGET_MS, KOVRA_STILL_SHARPEN_HOLD_MS.
SharpSettings sharpSettingsFrom(const std::optional<std::string>& quality,
    const std::optional<std::string>& budgetMs, const std::optional<std::string>& holdMs);
const SharpSettings& processSharpSettings();

} // namespace parlane
