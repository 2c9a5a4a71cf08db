#pragma once
// Test helpers for screen capture: a sample collector with bounded waits and pixel reads.

#include "platform/screen_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

namespace kovra::test {

// Collects screen samples delivered on a capture thread.
class SampleCollector {
public:
    platform::ScreenCaptureStream::SampleHandler handler()
    {
        return [this](const platform::CaptureSample& sample, platform::StreamOutputType type) {
            std::lock_guard lock(mutex_);
            samples_.push_back({ sample, type });
            changed_.notify_all();
        };
    }
    platform::ScreenCaptureStream::StopHandler stopHandler()
    {
        return [this](const platform::CaptureError& error) {
            std::lock_guard lock(mutex_);
            stopKind_ = error.kind();
            changed_.notify_all();
        };
    }

    // Waits (at most `timeout`) for a sample after the first `after` that passes `accept`.
    std::optional<platform::CaptureSample> waitFor(size_t after,
        const std::function<bool(const platform::CaptureSample&)>& accept,
        std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        std::optional<platform::CaptureSample> found;
        changed_.wait_for(lock, timeout, [&] {
            for (size_t i = after; i < samples_.size(); ++i) {
                if (accept(samples_[i].first)) {
                    found = samples_[i].first;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<platform::CaptureSample> waitForNext(
        size_t after, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return waitFor(
            after, [](const platform::CaptureSample&) { return true; }, timeout);
    }
    std::optional<platform::CaptureError::Kind> waitForStop(
        std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return stopKind_.has_value(); });
        return stopKind_;
    }
    size_t count() const
    {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<platform::StreamOutputType> types() const
    {
        std::lock_guard lock(mutex_);
        std::vector<platform::StreamOutputType> out;
        for (const auto& s : samples_) {
            out.push_back(s.second);
        }
        return out;
    }
    // Lets go of every picture held (so pooled buffers return).
    void clear()
    {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<platform::CaptureSample, platform::StreamOutputType>> samples_;
    std::optional<platform::CaptureError::Kind> stopKind_;
};

// Pixel of a BGRA picture as 0xAARRGGBB.
inline uint32_t pixelAt(const platform::PixelBuffer& picture, int x, int y)
{
    uint32_t value = 0;
    std::memcpy(&value, picture.planeData(0) + size_t(y) * picture.planeStride(0) + size_t(x) * 4, 4);
    return value;
}

} // namespace kovra::test
