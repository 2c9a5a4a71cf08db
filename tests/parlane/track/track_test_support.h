// Recording fakes shared by the track tests.
#pragma once

#include "parlane/track/track.h"
#include "parlane/track/video_capturer.h"
#include "parlane/track/video_renderer.h"
#include "webrtc/media_stream_track.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlane::test {

/// Records what a WebRTC video source (or track) hands its consumers, and on which thread.
class FrameSink : public kovra::webrtc::VideoRenderer {
public:
    struct Seen {
        std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> buffer;
        int width = 0;
        int height = 0;
        kovra::webrtc::VideoRotation rotation = kovra::webrtc::VideoRotation::rotation0;
        std::int64_t timeStampNs = 0;
        std::thread::id thread;
    };
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        std::lock_guard lock(mutex);
        seen.push_back({ frame.buffer(), frame.width(), frame.height(), frame.rotation(), frame.timeStampNs(),
            std::this_thread::get_id() });
    }
    std::vector<Seen> frames()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return seen.size();
    }

private:
    std::mutex mutex;
    std::vector<Seen> seen;
};

/// A client renderer that counts both frame entries.
class CountingRenderer : public parlane::VideoRenderer {
public:
    bool isAdaptiveStreamEnabled() const override { return true; }
    QSizeF adaptiveStreamSize() const override { return {}; }
    void setSize(QSizeF size) override
    {
        std::lock_guard lock(mutex);
        sizes.push_back(size);
    }
    void render(const VideoFrame& frame) override
    {
        std::lock_guard lock(mutex);
        ++plain;
        last = frame.dimensions();
    }
    void render(const VideoFrame&, const CaptureDevice*, const AnyVideoCaptureOptions* options) override
    {
        std::lock_guard lock(mutex);
        ++withCapture;
        hadOptions = options && !std::holds_alternative<std::monostate>(*options);
    }
    int plainCount()
    {
        std::lock_guard lock(mutex);
        return plain;
    }
    int withCaptureCount()
    {
        std::lock_guard lock(mutex);
        return withCapture;
    }
    Dimensions lastDimensions()
    {
        std::lock_guard lock(mutex);
        return last;
    }

    std::mutex mutex;
    int plain = 0;
    int withCapture = 0;
    bool hadOptions = false;
    std::vector<QSizeF> sizes;
    Dimensions last = Dimensions::zero;
};

/// Sets an environment variable for one scope (unset afterwards).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
};

/// A BGRA picture of the given size.
inline kovra::platform::PixelBuffer::Ptr bgra(int width, int height)
{
    return kovra::platform::PixelBuffer::create(width, height, kovra::platform::PixelFormat::Bgra);
}

} // namespace parlane::test
