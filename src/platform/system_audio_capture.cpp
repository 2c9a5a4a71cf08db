#include "platform/system_audio_capture.h"

#include "platform/linux/pulse_system_audio_capture.h"
#include "platform/screen_capture.h" // CaptureError
#include "platform/sim/sim_system_audio_capture.h"

#include <cmath>

namespace kovra::platform {

void validateSystemAudioOptions(const SystemAudioCaptureOptions& options)
{
    auto fail = [](const std::string& what) {
        throw CaptureError(CaptureError::Kind::invalidArgument, "invalid system audio options: " + what);
    };
    if (options.sampleRate < 8000 || options.sampleRate > 192000)
        fail("sample rate outside 8000..192000");
    if (options.channelCount < 1 || options.channelCount > 8)
        fail("channel count outside 1..8");
    if (!std::isfinite(options.simToneHz) || options.simToneHz <= 0
        || options.simToneHz >= options.sampleRate / 2.0)
        fail("tone frequency outside 0..rate/2");
}

std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture(
    SystemAudioBackend backend, const SystemAudioCaptureOptions& options)
{
    validateSystemAudioOptions(options);
    if (backend == SystemAudioBackend::sim)
        return std::make_unique<SimSystemAudioCapture>(options);
    return makePulseSystemAudioCapture(options);
}

std::shared_ptr<AudioPcmBuffer> deinterleavedFloatBuffer(
    const float* interleaved, uint32_t frames, int channels, int sampleRate)
{
    AudioFormat format;
    format.commonFormat = AudioCommonFormat::pcmFloat32;
    format.sampleRate = sampleRate;
    format.channelCount = uint32_t(channels);
    format.interleaved = false;
    auto buffer = AudioPcmBuffer::create(format, frames);
    if (!buffer)
        return nullptr;
    buffer->setFrameLength(frames);
    for (int c = 0; c < channels; ++c) {
        float* out = buffer->floatChannelData(uint32_t(c));
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = interleaved[size_t(i) * size_t(channels) + size_t(c)];
    }
    return buffer;
}

} // namespace kovra::platform
