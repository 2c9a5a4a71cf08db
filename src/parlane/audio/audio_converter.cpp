#include "parlane/audio/audio_converter.h"

#include "parlane/support/audio_buffer_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace parlane {
namespace {

using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

// Non-interleaved float audio with `channels` channels: a mono target gets the average of every
// channel; otherwise each target channel takes the source channel of its number (wrapping round).
std::shared_ptr<AudioPcmBuffer> withChannels(const AudioPcmBuffer& input, std::uint32_t channels)
{
    const auto& from = input.format();
    AudioFormat format = from;
    format.channelCount = channels;
    auto output = AudioPcmBuffer::create(format, input.frameLength());
    if (!output)
        return nullptr;
    const std::uint32_t frames = input.frameLength();
    output->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* out = output->floatChannelData(c);
        if (channels == 1) {
            for (std::uint32_t s = 0; s < from.channelCount; ++s) {
                const float* in = input.floatChannelData(s);
                for (std::uint32_t i = 0; i < frames; ++i)
                    out[i] += in[i] / float(from.channelCount);
            }
        } else {
            std::memcpy(out, input.floatChannelData(c % from.channelCount), frames * sizeof(float));
        }
    }
    return output;
}

} // namespace

std::unique_ptr<AudioConverter> AudioConverter::create(
    const AudioFormat& from, const AudioFormat& to, std::uint32_t outputBufferCapacity)
{
    const bool inputOk = from.isValid() && !from.interleaved
        && (from.commonFormat == AudioCommonFormat::pcmFloat32
            || from.commonFormat == AudioCommonFormat::pcmInt16);
    const bool outputOk = to.isValid() && !to.interleaved && to.commonFormat == AudioCommonFormat::pcmFloat32;
    if (!inputOk || !outputOk)
        return nullptr;
    std::unique_ptr<AudioConverter> made(new AudioConverter());
    made->m_from = from;
    made->m_to = to;
    AudioFormat floatInput = from;
    floatInput.commonFormat = AudioCommonFormat::pcmFloat32;
    floatInput.channelCount = to.channelCount;
    made->m_rate = kovra::platform::AudioConverter::create(floatInput, to);
    made->m_capacity = outputBufferCapacity;
    if (!made->m_rate || outputBufferCapacity > (1u << 28))
        return nullptr;
    return made;
}

std::uint32_t AudioConverter::frameCapacity(
    const AudioFormat& from, const AudioFormat& to, std::uint32_t inputFrameCount)
{
    if (!(from.sampleRate > 0) || !(to.sampleRate > 0))
        return 0;
    const double frames = std::ceil(to.sampleRate / from.sampleRate * double(inputFrameCount));
    if (!(frames < double(std::numeric_limits<std::uint32_t>::max())))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(frames);
}

std::shared_ptr<AudioPcmBuffer> AudioConverter::convert(const AudioPcmBuffer& input)
{
    if (!(input.format() == m_from))
        return nullptr;
    // Float form of the input (16-bit input is scaled), the output's channels, then its rate.
    auto copy = AudioPcmBuffer::create(m_from, input.frameLength());
    if (!copy)
        return nullptr;
    copy->setFrameLength(input.frameLength());
    const size_t bytes
        = size_t(input.frameLength()) * size_t(kovra::platform::bytesPerSample(m_from.commonFormat));
    for (std::uint32_t i = 0; i < input.arrayCount(); ++i)
        std::memcpy(copy->rawChannelData(i), input.rawChannelData(i), bytes);
    auto floats = parlane::convert(copy, AudioCommonFormat::pcmFloat32);
    if (floats && floats->format().channelCount != m_to.channelCount)
        floats = withChannels(*floats, m_to.channelCount);
    if (!floats)
        return nullptr;
    // Sized to the rate ratio of this input, within the fixed capacity; the result is the only
    // allocation that outlives the call.
    // The frames the rate change makes of this input (the capacity estimate rounds up, and a frame
    // too many per buffer would add a click to every block of a stream).
    const auto produced
        = std::uint64_t(std::llround(double(input.frameLength()) * m_to.sampleRate / m_from.sampleRate));
    const std::uint32_t wanted = std::uint32_t(std::min<std::uint64_t>(m_capacity, produced));
    auto result = AudioPcmBuffer::create(m_to, wanted);
    if (!result || !m_rate->convert(*floats, *result))
        return nullptr;
    return result;
}

} // namespace parlane
