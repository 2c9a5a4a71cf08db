#include "parlane/track/audio_renderer.h"

#include <algorithm>

namespace parlane {

AudioRendererAdapter::AudioRendererAdapter()
    : MulticastDelegate<AudioRenderer>("AudioRendererAdapter")
{
}

std::shared_ptr<kovra::platform::AudioPcmBuffer> pcmBufferFromInterleaved(
    const int16_t* samples, int framesPerChannel, int sampleRate, int channels)
{
    if (!samples || framesPerChannel <= 0 || channels <= 0)
        return nullptr;
    kovra::platform::AudioFormat format;
    format.commonFormat = kovra::platform::AudioCommonFormat::pcmInt16;
    format.sampleRate = sampleRate;
    format.channelCount = static_cast<std::uint32_t>(channels);
    format.interleaved = false;
    std::shared_ptr<kovra::platform::AudioPcmBuffer> buffer
        = kovra::platform::AudioPcmBuffer::create(format, static_cast<std::uint32_t>(framesPerChannel));
    if (!buffer)
        return nullptr;
    buffer->setFrameLength(static_cast<std::uint32_t>(framesPerChannel));
    for (int channel = 0; channel < channels; ++channel) {
        std::int16_t* out = buffer->int16ChannelData(static_cast<std::uint32_t>(channel));
        for (int frame = 0; frame < framesPerChannel; ++frame)
            out[frame] = samples[frame * channels + channel];
    }
    return buffer;
}

void AudioRendererAdapter::onData(const int16_t* samples, int framesPerChannel, int sampleRate, int channels)
{
    if (isDelegatesEmpty())
        return;
    std::shared_ptr<const kovra::platform::AudioPcmBuffer> shared
        = pcmBufferFromInterleaved(samples, framesPerChannel, sampleRate, channels);
    if (!shared)
        return;
    notify([shared](AudioRenderer& renderer) { renderer.render(*shared); });
}

} // namespace parlane
