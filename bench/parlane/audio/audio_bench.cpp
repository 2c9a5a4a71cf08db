// Prints the time (this thread's CPU) the spectrum visualiser takes per 10 ms buffer (480 frames,
// 48 kHz mono, 16 bands) and the converter takes per second of audio for the conversions the
// client makes: 16-bit 48 kHz stereo to float 48 kHz mono (app audio), float 44.1 kHz to 48 kHz
// mono (sounds), 16-bit 16 kHz mono to float 48 kHz stereo (a received track played).
// Usage: audio_bench [seconds-of-audio]

#include "parlane/audio/audio_converter.h"
#include "parlane/audio/audio_visualize_processor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

namespace {

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::shared_ptr<AudioPcmBuffer> tone(AudioFormat format, std::uint32_t frames)
{
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double v = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / format.sampleRate);
            if (format.commonFormat == AudioCommonFormat::pcmInt16)
                buffer->int16ChannelData(c)[i] = std::int16_t(v * 32767);
            else
                buffer->floatChannelData(c)[i] = float(v);
        }
    return buffer;
}

AudioFormat format(AudioCommonFormat type, double rate, std::uint32_t channels)
{
    AudioFormat f;
    f.commonFormat = type;
    f.sampleRate = rate;
    f.channelCount = channels;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    AudioVisualizeProcessor visualiser(20, 20000, -80, 0, 16);
    auto block = tone(format(AudioCommonFormat::pcmFloat32, 48000, 1), 480);
    const int buffers = seconds * 100;
    double start = cpuSeconds();
    std::size_t bands = 0;
    for (int i = 0; i < buffers; ++i)
        if (auto out = visualiser.process(block))
            bands += out->size();
    const double perBuffer = (cpuSeconds() - start) / buffers;
    std::printf("visualiser: %.1f us per 480-frame buffer (%zu bands out)\n", perBuffer * 1e6, bands);

    struct Row {
        const char* name;
        AudioFormat from, to;
    };
    const Row rows[] = {
        { "int16 48k stereo -> float 48k mono", format(AudioCommonFormat::pcmInt16, 48000, 2),
            format(AudioCommonFormat::pcmFloat32, 48000, 1) },
        { "float 44.1k mono -> float 48k mono", format(AudioCommonFormat::pcmFloat32, 44100, 1),
            format(AudioCommonFormat::pcmFloat32, 48000, 1) },
        { "int16 16k mono -> float 48k stereo", format(AudioCommonFormat::pcmInt16, 16000, 1),
            format(AudioCommonFormat::pcmFloat32, 48000, 2) },
    };
    for (const Row& row : rows) {
        auto converter = AudioConverter::create(row.from, row.to, 10240);
        const auto frames = std::uint32_t(row.from.sampleRate / 100); // 10 ms buffers
        auto input = tone(row.from, frames);
        start = cpuSeconds();
        std::uint64_t out = 0;
        for (int i = 0; i < buffers; ++i)
            if (auto converted = converter->convert(*input))
                out += converted->frameLength();
        const double perSecond = (cpuSeconds() - start) / seconds;
        std::printf("converter %s: %.2f ms per second of audio (%llu frames out)\n", row.name,
            perSecond * 1e3, static_cast<unsigned long long>(out));
    }
    return 0;
}
