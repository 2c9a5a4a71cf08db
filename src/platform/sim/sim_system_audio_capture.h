#pragma once
// Simulated system audio: a sine tone in 10 ms blocks, paced in real time on its own thread.

#include "platform/system_audio_capture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kovra::platform {

class SimSystemAudioCapture final : public SystemAudioCapture {
public:
    explicit SimSystemAudioCapture(SystemAudioCaptureOptions options);
    ~SimSystemAudioCapture() override;

    std::string_view backendName() const override { return "sim"; }
    std::string sourceName() const override;
    void start(BufferHandler handler) override;
    void stop() override;
    bool isRunning() const override { return running_; }

private:
    void run(BufferHandler handler);

    const SystemAudioCaptureOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false; // guarded by mutex_
    std::atomic<bool> running_ { false };
    std::thread thread_;
};

} // namespace kovra::platform
