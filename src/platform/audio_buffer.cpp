#include "platform/audio_buffer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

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

std::string AudioFormat::describe() const
{
    return "<format " + std::to_string(static_cast<int>(commonFormat)) + ", "
        + std::to_string(static_cast<long long>(sampleRate)) + " Hz, " + std::to_string(channelCount)
        + " ch, " + (interleaved ? "interleaved" : "non-interleaved") + ">";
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

void* AudioPcmBuffer::rawChannelData(std::uint32_t index)
{
    return index < m_arrays.size() ? m_arrays[index].data() : nullptr;
}
const void* AudioPcmBuffer::rawChannelData(std::uint32_t index) const
{
    return index < m_arrays.size() ? m_arrays[index].data() : nullptr;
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

AVSampleFormat planarFormat(AudioCommonFormat format)
{
    switch (format) {
    case AudioCommonFormat::pcmFloat32:
        return AV_SAMPLE_FMT_FLTP;
    case AudioCommonFormat::pcmInt16:
        return AV_SAMPLE_FMT_S16P;
    case AudioCommonFormat::pcmInt32:
        return AV_SAMPLE_FMT_S32P;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}

struct SwrDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

std::vector<const std::uint8_t*> planes(const AudioPcmBuffer& buffer, std::uint32_t channels)
{
    std::vector<const std::uint8_t*> result(channels);
    for (std::uint32_t ch = 0; ch < channels; ++ch)
        result[ch] = reinterpret_cast<const std::uint8_t*>(buffer.rawChannelData(ch));
    return result;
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
    const std::uint32_t channels = m_from.channelCount;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(channels));
    SwrContext* raw = nullptr;
    const AVSampleFormat format = planarFormat(m_from.commonFormat);
    const int setup
        = swr_alloc_set_opts2(&raw, &layout, format, static_cast<int>(std::lround(m_to.sampleRate)), &layout,
            format, static_cast<int>(std::lround(m_from.sampleRate)), 0, nullptr);
    std::unique_ptr<SwrContext, SwrDeleter> context(raw);
    av_channel_layout_uninit(&layout);
    if (setup < 0 || swr_init(context.get()) < 0)
        return false;

    // One pass over the whole buffer, then a flush so the tail of the filter comes out too.
    const std::uint32_t capacity = output.frameCapacity();
    std::vector<std::uint8_t*> out(channels);
    const auto outPlanes = [&](std::uint32_t offset) {
        const std::size_t sampleBytes = static_cast<std::size_t>(bytesPerSample(m_to.commonFormat));
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            out[ch] = reinterpret_cast<std::uint8_t*>(output.rawChannelData(ch)) + offset * sampleBytes;
        return out.data();
    };
    auto in = planes(input, channels);
    int produced = swr_convert(context.get(), outPlanes(0), static_cast<int>(capacity), in.data(),
        static_cast<int>(input.frameLength()));
    if (produced < 0)
        return false;
    if (static_cast<std::uint32_t>(produced) < capacity) {
        const int tail = swr_convert(context.get(), outPlanes(static_cast<std::uint32_t>(produced)),
            static_cast<int>(capacity - static_cast<std::uint32_t>(produced)), nullptr, 0);
        if (tail < 0)
            return false;
        produced += tail;
    }
    // Past the end of the input the output is silence.
    const std::size_t sampleBytes = static_cast<std::size_t>(bytesPerSample(m_to.commonFormat));
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        auto* bytes = reinterpret_cast<std::byte*>(output.rawChannelData(ch));
        std::fill(bytes + static_cast<std::size_t>(produced) * sampleBytes, bytes + capacity * sampleBytes,
            std::byte { 0 });
    }
    output.setFrameLength(capacity);
    return true;
}

} // namespace kovra::platform
