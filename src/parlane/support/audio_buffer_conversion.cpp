#include "parlane/support/audio_buffer_conversion.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace parlane {

using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

namespace {

void printLine(const char* text)
{
    std::printf("%s\n", text);
}

} // namespace

AudioBufferPtr convert(const AudioBufferPtr& buffer, AudioCommonFormat format)
{
    if (!buffer) {
        return nullptr;
    }
    if (buffer->format().commonFormat == format) {
        return buffer;
    }
    if (buffer->format().commonFormat != AudioCommonFormat::pcmInt16
        || format != AudioCommonFormat::pcmFloat32) {
        printLine("Unsupported conversion: only Int16 to Float32 is supported");
        return nullptr;
    }
    const AudioFormat outputFormat { AudioCommonFormat::pcmFloat32, buffer->format().sampleRate,
        buffer->format().channelCount, false };
    if (!outputFormat.isValid()) {
        printLine("Failed to create output audio format");
        return nullptr;
    }
    auto output = AudioPcmBuffer::create(outputFormat, buffer->frameCapacity());
    if (!output) {
        printLine("Failed to create output PCM buffer");
        return nullptr;
    }
    output->setFrameLength(buffer->frameLength());
    // Interleaved input keeps every channel in one array; reading it as per-channel arrays would run past it.
    if (buffer->format().interleaved || !buffer->int16ChannelData(0)) {
        printLine("Source buffer doesn't contain Int16 data");
        return nullptr;
    }
    if (!output->floatChannelData(0)) {
        printLine("Failed to get float channel data from output buffer");
        return nullptr;
    }
    constexpr float scale = 1.0F / 32767.0F;
    const std::uint32_t frames = buffer->frameLength();
    for (std::uint32_t ch = 0; ch < outputFormat.channelCount; ++ch) {
        const std::int16_t* in = buffer->int16ChannelData(ch);
        float* out = output->floatChannelData(ch);
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[i] = static_cast<float>(in[i]);
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[i] *= scale;
        }
    }
    return output;
}

AudioBufferPtr resample(const AudioBufferPtr& buffer, double sampleRate)
{
    if (!buffer) {
        return nullptr;
    }
    if (buffer->format().sampleRate == sampleRate) {
        return buffer;
    }
    AudioFormat target = buffer->format();
    target.sampleRate = sampleRate;
    if (!target.isValid()) {
        printLine("Failed to create target format.");
        return nullptr;
    }
    const auto converter = kovra::platform::AudioConverter::create(buffer->format(), target);
    if (!converter) {
        printLine("Failed to create audio converter.");
        return nullptr;
    }
    const double frames
        = static_cast<double>(buffer->frameLength()) * sampleRate / buffer->format().sampleRate;
    // A capacity outside 32 bits cannot be made; refuse it instead of wrapping around.
    if (!std::isfinite(frames) || frames < 0
        || frames > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        printLine("Failed to create converted buffer.");
        return nullptr;
    }
    auto output = AudioPcmBuffer::create(target, static_cast<std::uint32_t>(frames));
    if (!output) {
        printLine("Failed to create converted buffer.");
        return nullptr;
    }
    if (!converter->convert(*buffer, *output)) {
        printLine("Conversion failed: Unknown error");
        return nullptr;
    }
    output->setFrameLength(output->frameCapacity());
    return output;
}

namespace {

template <typename T>
std::vector<std::uint8_t> interleave(
    const AudioPcmBuffer& buffer, const T* (AudioPcmBuffer::*channel)(std::uint32_t) const)
{
    const std::uint32_t channels = buffer.format().channelCount;
    const std::uint32_t frames = buffer.frameLength();
    std::vector<T> samples(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const T* data = (buffer.*channel)(c);
        for (std::uint32_t f = 0; f < frames; ++f) {
            samples[static_cast<std::size_t>(f) * channels + c] = data[f];
        }
    }
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    }
    return bytes;
}

} // namespace

std::optional<std::vector<std::uint8_t>> toData(const AudioBufferPtr& buffer)
{
    if (!buffer || buffer->format().interleaved) {
        return std::nullopt;
    }
    switch (buffer->format().commonFormat) {
    case AudioCommonFormat::pcmFloat32:
        return interleave<float>(*buffer, &AudioPcmBuffer::floatChannelData);
    case AudioCommonFormat::pcmInt32:
        return interleave<std::int32_t>(*buffer, &AudioPcmBuffer::int32ChannelData);
    case AudioCommonFormat::pcmInt16:
        return interleave<std::int16_t>(*buffer, &AudioPcmBuffer::int16ChannelData);
    default:
        return std::nullopt;
    }
}

} // namespace parlane
