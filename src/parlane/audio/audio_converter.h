// Converts PCM buffers from one fixed format to another (sample type, channels, rate).
#pragma once

#include "platform/audio_buffer.h"

#include <cstdint>
#include <memory>

namespace parlane {

/// One conversion at a time (no lock). Each conversion returns a new buffer of its own.
class AudioConverter {
public:
    /// nullptr when the pair cannot be bridged (input not 16-bit or float non-interleaved, output not
    /// float non-interleaved) or the capacity is above 2^28 frames.
    static std::unique_ptr<AudioConverter> create(const kovra::platform::AudioFormat& from,
        const kovra::platform::AudioFormat& to, std::uint32_t outputBufferCapacity);

    /// Output frames for `inputFrameCount` input frames: the rate ratio times the count, rounded up;
    /// clamped to the 32-bit range.
    static std::uint32_t frameCapacity(const kovra::platform::AudioFormat& from,
        const kovra::platform::AudioFormat& to, std::uint32_t inputFrameCount);

    const kovra::platform::AudioFormat& inputFormat() const { return m_from; }
    const kovra::platform::AudioFormat& outputFormat() const { return m_to; }

    /// A new buffer in outputFormat() (at most the output capacity in frames), or nullptr when the
    /// input is not in inputFormat().
    std::shared_ptr<kovra::platform::AudioPcmBuffer> convert(const kovra::platform::AudioPcmBuffer& input);

private:
    AudioConverter() = default;
    kovra::platform::AudioFormat m_from, m_to;
    std::unique_ptr<kovra::platform::AudioConverter> m_rate; // float at the output's channels
    std::uint32_t m_capacity = 0;
};

} // namespace parlane
