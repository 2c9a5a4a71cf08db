#include "platform/audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kovra::platform {

int bytesPerSample(AudioCommonFormat format)
{
    switch (format) {
    case AudioCommonFormat::pcmFloat32:
    case AudioCommonFormat::pcmInt32:
        return 4;
    case AudioCommonFormat::pcmFloat64:
        return 8;
    case AudioCommonFormat::pcmInt16:
        return 2;
    case AudioCommonFormat::otherFormat:
        break;
    }
    return 0;
}

bool AudioFormat::isValid() const
{
    return bytesPerSample(commonFormat) > 0 && std::isfinite(sampleRate) && sampleRate > 0
        && channelCount >= 1 && channelCount <= 64;
}

std::shared_ptr<AudioPcmBuffer> AudioPcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity)
{
    constexpr std::uint32_t maxFrames = 1U << 28;
    if (!format.isValid() || frameCapacity > maxFrames) {
        return nullptr;
    }
    std::shared_ptr<AudioPcmBuffer> buffer(new AudioPcmBuffer());
    buffer->m_format = format;
    buffer->m_frameCapacity = frameCapacity;
    const std::size_t sampleBytes = static_cast<std::size_t>(bytesPerSample(format.commonFormat));
    if (format.interleaved) {
        buffer->m_arrays.assign(1, std::vector<std::byte>(sampleBytes * frameCapacity * format.channelCount));
    } else {
        buffer->m_arrays.assign(format.channelCount, std::vector<std::byte>(sampleBytes * frameCapacity));
    }
    return buffer;
}

void AudioPcmBuffer::setFrameLength(std::uint32_t frames)
{
    m_frameLength = std::min(frames, m_frameCapacity);
}

template <typename T> T* AudioPcmBuffer::typed(AudioCommonFormat wanted, std::uint32_t index) const
{
    if (m_format.commonFormat != wanted || index >= m_arrays.size()) {
        return nullptr;
    }
    return reinterpret_cast<T*>(const_cast<std::byte*>(m_arrays[index].data()));
}

float* AudioPcmBuffer::floatChannelData(std::uint32_t index)
{
    return typed<float>(AudioCommonFormat::pcmFloat32, index);
}
const float* AudioPcmBuffer::floatChannelData(std::uint32_t index) const
{
    return typed<float>(AudioCommonFormat::pcmFloat32, index);
}
std::int16_t* AudioPcmBuffer::int16ChannelData(std::uint32_t index)
{
    return typed<std::int16_t>(AudioCommonFormat::pcmInt16, index);
}
const std::int16_t* AudioPcmBuffer::int16ChannelData(std::uint32_t index) const
{
    return typed<std::int16_t>(AudioCommonFormat::pcmInt16, index);
}
std::int32_t* AudioPcmBuffer::int32ChannelData(std::uint32_t index)
{
    return typed<std::int32_t>(AudioCommonFormat::pcmInt32, index);
}
const std::int32_t* AudioPcmBuffer::int32ChannelData(std::uint32_t index) const
{
    return typed<std::int32_t>(AudioCommonFormat::pcmInt32, index);
}

namespace {

// Zero crossings of the sinc on each side of the centre, at the cut-off frequency.
constexpr double kZeroCrossings = 16.0;

template <typename T> double toDouble(T sample)
{
    return static_cast<double>(sample);
}

template <typename T> T fromDouble(double value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        const double clamped
            = std::clamp(std::round(value), static_cast<double>(std::numeric_limits<T>::min()),
                static_cast<double>(std::numeric_limits<T>::max()));
        return static_cast<T>(clamped);
    }
}

template <typename T>
void resampleChannel(
    const T* in, std::uint32_t inFrames, T* out, std::uint32_t outFrames, double step, double cutoff)
{
    const double halfWidth = kZeroCrossings / cutoff;
    for (std::uint32_t j = 0; j < outFrames; ++j) {
        const double t = static_cast<double>(j) * step;
        const auto first = static_cast<std::int64_t>(std::ceil(t - halfWidth));
        const auto last = static_cast<std::int64_t>(std::floor(t + halfWidth));
        double sum = 0.0;
        for (std::int64_t i = std::max<std::int64_t>(first, 0);
             i <= last && i < static_cast<std::int64_t>(inFrames); ++i) {
            const double x = t - static_cast<double>(i);
            const double arg = std::numbers::pi * cutoff * x;
            const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
            const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / halfWidth)
                + 0.08 * std::cos(2.0 * std::numbers::pi * x / halfWidth); // Blackman
            sum += toDouble(in[i]) * cutoff * sinc * window;
        }
        out[j] = fromDouble<T>(sum);
    }
}

} // namespace

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to)
    : m_from(from)
    , m_to(to)
{
}

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& from, const AudioFormat& to)
{
    const bool supported = from.commonFormat == AudioCommonFormat::pcmFloat32
        || from.commonFormat == AudioCommonFormat::pcmInt16
        || from.commonFormat == AudioCommonFormat::pcmInt32;
    if (!from.isValid() || !to.isValid() || !supported || from.interleaved || to.interleaved
        || from.commonFormat != to.commonFormat || from.channelCount != to.channelCount) {
        return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to));
}

bool AudioConverter::convert(const AudioPcmBuffer& input, AudioPcmBuffer& output) const
{
    if (!(input.format() == m_from) || !(output.format() == m_to)) {
        return false;
    }
    const double step = m_from.sampleRate / m_to.sampleRate;
    const double cutoff = std::min(1.0, m_to.sampleRate / m_from.sampleRate);
    const std::uint32_t inFrames = input.frameLength();
    const std::uint32_t outFrames = output.frameCapacity();
    for (std::uint32_t ch = 0; ch < m_from.channelCount; ++ch) {
        switch (m_from.commonFormat) {
        case AudioCommonFormat::pcmFloat32:
            resampleChannel(
                input.floatChannelData(ch), inFrames, output.floatChannelData(ch), outFrames, step, cutoff);
            break;
        case AudioCommonFormat::pcmInt16:
            resampleChannel(
                input.int16ChannelData(ch), inFrames, output.int16ChannelData(ch), outFrames, step, cutoff);
            break;
        case AudioCommonFormat::pcmInt32:
            resampleChannel(
                input.int32ChannelData(ch), inFrames, output.int32ChannelData(ch), outFrames, step, cutoff);
            break;
        default:
            return false;
        }
    }
    output.setFrameLength(outFrames);
    return true;
}

} // namespace kovra::platform
