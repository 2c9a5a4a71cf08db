// PCM audio buffers (format, capacity, valid length, per-channel sample arrays) and a sample-rate converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

enum class AudioCommonFormat : int {
    otherFormat = 0,
    pcmFloat32 = 1,
    pcmFloat64 = 2,
    pcmInt16 = 3,
    pcmInt32 = 4
};

// Bytes per sample of a common format (0 for otherFormat).
int bytesPerSample(AudioCommonFormat format);

struct AudioFormat {
    AudioCommonFormat commonFormat = AudioCommonFormat::pcmFloat32;
    double sampleRate = 48000;
    std::uint32_t channelCount = 1;
    bool interleaved = false;

    // A usable format: a PCM common format, a positive finite rate and 1..64 channels.
    bool isValid() const;
    // For logs: "<format 1, 48000 Hz, 2 ch, interleaved>".
    std::string describe() const;
    bool operator==(const AudioFormat&) const = default;
};

// Samples of one format. Non-interleaved buffers hold one array per channel; interleaved ones hold a
// single array with the channels of each frame side by side. Not synchronised: one owner at a time.
class AudioPcmBuffer {
public:
    // A zeroed buffer, or nullptr for an invalid format or a capacity above 2^28 frames.
    static std::shared_ptr<AudioPcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return m_format; }
    std::uint32_t frameCapacity() const { return m_frameCapacity; }
    std::uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);
    // Number of sample arrays: the channel count, or 1 when interleaved.
    std::uint32_t arrayCount() const { return static_cast<std::uint32_t>(m_arrays.size()); }

    // The bytes of array `index`, whatever the sample type (nullptr past the last array).
    void* rawChannelData(std::uint32_t index);
    const void* rawChannelData(std::uint32_t index) const;
    // The array of `index` when the buffer holds that sample type, else nullptr.
    float* floatChannelData(std::uint32_t index);
    const float* floatChannelData(std::uint32_t index) const;
    std::int16_t* int16ChannelData(std::uint32_t index);
    const std::int16_t* int16ChannelData(std::uint32_t index) const;
    std::int32_t* int32ChannelData(std::uint32_t index);
    const std::int32_t* int32ChannelData(std::uint32_t index) const;

private:
    AudioPcmBuffer() = default;
    template <typename T> T* typed(AudioCommonFormat wanted, std::uint32_t index) const;

    AudioFormat m_format;
    std::uint32_t m_frameCapacity = 0;
    std::uint32_t m_frameLength = 0;
    std::vector<std::vector<std::byte>> m_arrays;
};

// Converts the sample rate of non-interleaved float, int16 or int32 audio in one pass over a whole
// buffer, with libswresample.
class AudioConverter {
public:
    // nullptr when the formats differ in anything but the rate, or either is invalid or interleaved.
    static std::unique_ptr<AudioConverter> create(const AudioFormat& from, const AudioFormat& to);

    // Fills `output` up to its capacity from the valid frames of `input` (silence past the end of the
    // input) and sets its frame length. False when a buffer does not have the converter's format.
    bool convert(const AudioPcmBuffer& input, AudioPcmBuffer& output) const;

private:
    AudioConverter(const AudioFormat& from, const AudioFormat& to);
    AudioFormat m_from;
    AudioFormat m_to;
};

} // namespace kovra::platform
