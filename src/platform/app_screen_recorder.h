#pragma once
// Recording of the application's own content: its focused (else first visible) top-level window,
// grabbed through Qt at a fixed rate, as BGRA pictures. One shared recorder per process; main thread.

#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h" // CaptureError

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace kovra::platform {

enum class AppSampleType { video = 1, audioApp = 2, audioMic = 3 };

struct AppSample {
    AppSampleType type = AppSampleType::video;
    PixelBuffer::Ptr imageBuffer; // video samples
    int64_t presentationTimeNs = 0; // monotonic clock
};

class AppScreenRecorder {
public:
    using SampleHandler = std::function<void(const AppSample&, const std::optional<CaptureError>&)>;
    using Completion = std::function<void(const std::optional<CaptureError>&)>;

    // The process-wide recorder (made on first use, on the main thread).
    static AppScreenRecorder& shared();

    explicit AppScreenRecorder(int framesPerSecond = 15);
    ~AppScreenRecorder();
    AppScreenRecorder(const AppScreenRecorder&) = delete;
    AppScreenRecorder& operator=(const AppScreenRecorder&) = delete;

    // Starts delivering samples to `handler` (main thread) and calls `completion` once: with no error,
    // with `transient` while already recording, or with `unsupported` without a GUI application.
    void startCapture(SampleHandler handler, Completion completion);
    // Stops; `completion` (optional) is called once with no error. Nothing is delivered afterwards.
    void stopCapture(Completion completion = nullptr);
    bool isRecording() const { return recording_; }

private:
    void tick();

    int intervalMs_;
    bool recording_ = false;
    SampleHandler handler_;
    std::unique_ptr<QTimer> timer_;
    std::optional<size_t> lastHash_; // of the last delivered picture, to skip unchanged ones
};

} // namespace kovra::platform
