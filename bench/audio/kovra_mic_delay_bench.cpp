// kovra_mic_delay_bench [seconds]: plays a viewer's microphone into "Kovra Mic" on a private
// PulseAudio server for a long run (default 600 s, half with the viewer's clock 0.5 % fast, half
// 0.5 % slow) and measures, once a second, the delay from the viewer's buffer to the device's input
// (the queue towards the device plus the server's own buffer), and the tone's onset after silence
// as a recorder on the input hears it. Exit 1 when the delay ever passes 300 ms.
#include "engine/publisher/viewer_microphone.h"
#include "platform/private_sound_server.h"
#include "platform/source_recorder.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

using namespace kovra;
using namespace std::chrono;

namespace {

std::shared_ptr<platform::AudioPcmBuffer> toneBlock(int64_t& n, uint32_t frames, bool on)
{
    const platform::AudioFormat format { platform::AudioCommonFormat::pcmInt16, 48000, 1, false };
    auto buffer = platform::AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i, ++n)
        buffer->int16ChannelData(0)[i]
            = on ? int16_t(16000 * std::sin(2 * std::numbers::pi * 440 * double(n) / 48000)) : 0;
    return buffer;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 600;
    test::PrivateSoundServer server;
    if (!server.start()) {
        std::fprintf(stderr, "no pulseaudio daemon\n");
        return 2;
    }
    auto provision = platform::provideMicDevice(
        server.server(), [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    test::SourceRecorder mic;
    if (!provision || !mic.start(server.server(), platform::kMicDeviceInputName)
        || !server.waitUntilOutputKeepsTime(platform::kMicDeviceUID)) {
        std::fprintf(stderr, "the device did not come up\n");
        return 2;
    }
    auto output = std::make_shared<KovraMicDeviceOutput>(server.server());
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(nullptr);
    receiver->setOutput(output);

    std::vector<double> delays, onsets;
    double worst = 0;
    int64_t n = 0;
    steady_clock::time_point toneSentAt;
    auto next = steady_clock::now();
    const auto start = next;
    for (int tick = 0; tick < seconds * 100; ++tick) { // 10 ms of wall time each
        // The viewer's clock: 0.5 % fast for the first half, 0.5 % slow for the second.
        const bool fast = tick < seconds * 50;
        const uint32_t frames = (tick % 2 == 0) ? (fast ? 483 : 477) : (fast ? 482 : 478);
        // Each second: 500 ms of silence, then the tone; its onset at the input is timed.
        const int inSecond = tick % 100;
        const bool on = inSecond >= 50;
        const auto sent = steady_clock::now();
        if (inSecond == 50)
            toneSentAt = sent;
        receiver->render(*toneBlock(n, frames, on));
        if (inSecond == 99) {
            receiver->settle();
            const double delay = double(output->delay().count()) / 1000.0;
            delays.push_back(delay);
            worst = std::max(worst, delay);
            if (auto heard = mic.waitForSound(toneSentAt, 0.05f, milliseconds(0)))
                onsets.push_back(duration<double, std::milli>(*heard - toneSentAt).count());
            if (tick % 1000 == 999)
                std::printf("%4.0f s: delay %.0f ms, dropped %llu frames\n",
                    duration<double>(steady_clock::now() - start).count(), delay,
                    (unsigned long long)output->droppedFrames());
        }
        next += milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    receiver->detach(nullptr);
    receiver->settle();
    std::printf("delay viewer buffer → Kovra Mic input over %d s: median %.0f ms, p95 %.0f ms, max %.0f ms; "
                "onset heard after silence: median %.0f ms (%zu onsets); dropped %llu frames\n",
        seconds, percentile(delays, 0.5), percentile(delays, 0.95), worst, percentile(onsets, 0.5),
        onsets.size(), (unsigned long long)output->droppedFrames());
    return worst <= 300 ? 0 : 1;
}
