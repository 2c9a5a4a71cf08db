#include "platform/sim/sim_system_audio_capture.h"

#include "platform/screen_capture.h" // CaptureError

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace kovra::platform {

SimSystemAudioCapture::SimSystemAudioCapture(SystemAudioCaptureOptions options)
    : options_(std::move(options))
{
}

SimSystemAudioCapture::~SimSystemAudioCapture()
{
    stop();
}

std::string SimSystemAudioCapture::sourceName() const
{
    return running_ ? "sim-speakers.monitor" : "";
}

void SimSystemAudioCapture::start(BufferHandler handler)
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        throw CaptureError(CaptureError::Kind::transient, "system audio capture already running");
    stopRequested_ = false;
    running_ = true;
    thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void SimSystemAudioCapture::stop()
{
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable())
        thread.join();
    running_ = false;
}

void SimSystemAudioCapture::run(BufferHandler handler)
{
    using Clock = std::chrono::steady_clock;
    const int channels = options_.channelCount;
    const auto frames = uint32_t(options_.sampleRate / 100);
    const double step = 2 * std::numbers::pi * options_.simToneHz / options_.sampleRate;
    std::vector<float> block(size_t(frames) * size_t(channels));
    double phase = 0;
    auto due = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [this] { return stopRequested_; }))
                return;
        }
        for (uint32_t i = 0; i < frames; ++i) {
            const float value = float(0.3 * std::sin(phase));
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            for (int c = 0; c < channels; ++c)
                block[size_t(i) * size_t(channels) + size_t(c)] = value;
        }
        const int64_t pts
            = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        if (auto buffer = deinterleavedFloatBuffer(block.data(), frames, channels, options_.sampleRate);
            buffer && handler)
            handler(buffer, pts);
        due += std::chrono::milliseconds(10);
    }
}

} // namespace kovra::platform
