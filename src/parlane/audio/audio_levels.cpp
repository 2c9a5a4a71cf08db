#include "parlane/audio/audio_levels.h"

#include <cmath>
#include <cstring>

namespace parlane {

using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioPcmBuffer;

std::vector<AudioLevel> audioLevels(const AudioPcmBuffer& buffer)
{
    const auto& format = buffer.format();
    if (format.commonFormat != AudioCommonFormat::pcmFloat32 || format.channelCount == 0)
        return {};
    std::vector<AudioLevel> levels;
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t stride = format.interleaved ? format.channelCount : 1;
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        const float* samples
            = format.interleaved ? buffer.floatChannelData(0) + c : buffer.floatChannelData(c);
        float peak = -INFINITY;
        double squares = 0;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = samples[size_t(i) * stride];
            peak = std::max(peak, v);
            squares += double(v) * v;
        }
        levels.push_back({ frames ? float(std::sqrt(squares / frames)) : 0.0f, frames ? peak : 0.0f });
    }
    return levels;
}

std::optional<AudioLevel> combine(const std::vector<AudioLevel>& levels)
{
    if (levels.empty())
        return std::nullopt;
    float average = 0, peak = 0;
    for (const auto& level : levels) {
        average += level.average;
        peak += level.peak;
    }
    return AudioLevel { average / float(levels.size()), peak / float(levels.size()) };
}

std::shared_ptr<AudioPcmBuffer> copySegment(
    const AudioPcmBuffer& source, std::int64_t start, std::int64_t end)
{
    if (start < 0 || end < start || end > std::int64_t(source.frameLength()))
        return nullptr;
    const auto count = std::uint32_t(end - start);
    auto copy = AudioPcmBuffer::create(source.format(), count);
    if (!copy)
        return nullptr;
    const size_t bytesPerFrame = size_t(kovra::platform::bytesPerSample(source.format().commonFormat))
        * (source.format().interleaved ? source.format().channelCount : 1);
    for (std::uint32_t i = 0; i < std::min(source.arrayCount(), copy->arrayCount()); ++i)
        if (count > 0)
            std::memcpy(copy->rawChannelData(i),
                static_cast<const std::byte*>(source.rawChannelData(i)) + size_t(start) * bytesPerFrame,
                size_t(count) * bytesPerFrame);
    copy->setFrameLength(count);
    return copy;
}

std::shared_ptr<AudioPcmBuffer> copySegment(const AudioPcmBuffer& source)
{
    return copySegment(source, 0, source.frameLength());
}

std::shared_ptr<AudioPcmBuffer> pcmBufferFromScaledFloats(
    const float* const* channels, std::uint32_t channelCount, std::uint32_t frames)
{
    kovra::platform::AudioFormat format;
    format.commonFormat = AudioCommonFormat::pcmInt16;
    format.sampleRate = double(frames) * 100;
    format.channelCount = channelCount;
    if (!format.isValid())
        return nullptr;
    auto buffer = AudioPcmBuffer::create(format, frames);
    if (!buffer)
        return nullptr;
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channelCount; ++c) {
        std::int16_t* out = buffer->int16ChannelData(c);
        if (!out)
            return nullptr;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float x = channels[c][i];
            const float clamped = x < 32767.0f ? std::max(x, -32768.0f) : 32767.0f; // NaN lands here too
            out[i] = std::int16_t(clamped);
        }
    }
    return buffer;
}

} // namespace parlane
