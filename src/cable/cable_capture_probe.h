// Measures what the bare screen capture delivers for one display, with no encoding, network or
// drawing behind it: counts every screen sample by its frame status and keeps the arrival and
// display times of the complete ones; the report says how regular they were.
#pragma once

#include "platform/screen_capture.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cable {

class CableCaptureProbe {
public:
    explicit CableCaptureProbe(std::shared_ptr<platform::ScreenCapture> capture);
    ~CableCaptureProbe();
    /// Starts a stream of that display; the error's text when it cannot.
    std::optional<std::string> start(uint32_t displayID, int pixelsWide, int pixelsHigh, int fps,
        platform::PixelFormat pixelFormat = platform::PixelFormat::Bgra, int queueDepth = 3);
    void stop();
    void reset();
    std::string report() const;
    /// The complete frames' arrival rate; 0 for fewer than 3.
    double completeFps() const;
    std::optional<std::string> stopError() const;

    /// One screen sample (the stream's handler; public for the capture's thread).
    void sample(const platform::CaptureSample& sample);

private:
    std::shared_ptr<platform::ScreenCapture> capture_;
    std::unique_ptr<platform::ScreenCaptureStream> stream_;
    mutable std::mutex lock_;
    std::vector<double> complete_, displayTimes_;
    std::map<int, int64_t> statusCounts_;
    int64_t total_ = 0;
    std::optional<std::string> stopError_;
};

} // namespace kovra::cable
