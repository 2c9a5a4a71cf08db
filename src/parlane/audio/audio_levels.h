// PCM tools: per-channel levels and their combination, and the copy of a frame range.
#pragma once

#include "platform/audio_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace parlane {

struct AudioLevel {
    float average = 0; // root mean square of the channel
    float peak = 0; // the largest sample value (signed maximum, not the largest magnitude)
    bool operator==(const AudioLevel&) const = default;
};

/// One level per channel of a float buffer; empty for other sample types or no channels.
std::vector<AudioLevel> audioLevels(const kovra::platform::AudioPcmBuffer& buffer);

/// The mean of the averages and the mean of the peaks; nullopt for no levels.
std::optional<AudioLevel> combine(const std::vector<AudioLevel>& levels);

/// A new buffer of the frames [start, end) in the source's format; nullptr when the range is not
/// inside the source's valid frames.
std::shared_ptr<kovra::platform::AudioPcmBuffer> copySegment(
    const kovra::platform::AudioPcmBuffer& source, std::int64_t start, std::int64_t end);
std::shared_ptr<kovra::platform::AudioPcmBuffer> copySegment(const kovra::platform::AudioPcmBuffer& source);

/// A buffer of 10 ms audio frames in the 16-bit range as floats (`frames` per channel, planar)
/// as a non-interleaved 16-bit buffer at frames × 100 Hz; values are clamped to the 16-bit range
/// (not a number gives 32767) and truncated toward zero.
std::shared_ptr<kovra::platform::AudioPcmBuffer> pcmBufferFromScaledFloats(
    const float* const* channels, std::uint32_t channelCount, std::uint32_t frames);

} // namespace parlane
