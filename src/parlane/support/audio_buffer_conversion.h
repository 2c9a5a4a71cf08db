// Conversions of PCM audio buffers into the shape the client's audio code processes.
// Failures print one line on standard output and give nullptr / nullopt; inputs are never changed.
#pragma once

#include "platform/audio_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace parlane {

using AudioBufferPtr = std::shared_ptr<kovra::platform::AudioPcmBuffer>;

// The buffer itself when it already has `format`; 16-bit integer to 32-bit float (scaled by 1/32767)
// otherwise; nullptr for any other pair or for interleaved input.
AudioBufferPtr convert(const AudioBufferPtr& buffer, kovra::platform::AudioCommonFormat format);

// The buffer itself at its own rate; otherwise a new buffer of length × rate ÷ own rate frames (cut
// toward zero) resampled in one pass, or nullptr.
AudioBufferPtr resample(const AudioBufferPtr& buffer, double sampleRate);

// Interleaved samples (frame by frame, channel by channel) in host byte order for float32, int32 and
// int16 buffers; nullopt for other formats, interleaved input or missing data.
std::optional<std::vector<std::uint8_t>> toData(const AudioBufferPtr& buffer);

} // namespace parlane
