#pragma once
// Shared helpers of the codec tests: a log capture, a policy scope, test pictures and frames, and
// an encoded-image sink that waits with a time-out.

#include "parlane/codec/kovra_video_policy.h"
#include "platform/pixel_buffer.h"
#include "webrtc/video_codec.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlane::test {

struct LogCapture {
    std::mutex mutex;
    std::condition_variable logged;
    std::vector<std::string> lines;
    LogCapture()
    {
        KovraVideoPolicy::setLog([this](const std::string& line) {
            {
                std::lock_guard guard(mutex);
                lines.push_back(line);
            }
            logged.notify_all();
        });
    }
    // Waits (bounded) until `n` lines holding `part` have been logged.
    bool waitFor(
        const std::string& part, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock guard(mutex);
        return logged.wait_for(guard, limit, [&] {
            int found = 0;
            for (const auto& line : lines)
                found += line.find(part) != std::string::npos;
            return found >= n;
        });
    }
    ~LogCapture() { KovraVideoPolicy::setLog(nullptr); }
    std::string all()
    {
        std::lock_guard guard(mutex);
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }
    int count(const std::string& part)
    {
        std::lock_guard guard(mutex);
        int n = 0;
        for (const auto& line : lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
    bool has(const std::string& part) { return count(part) > 0; }
};

// Sets an environment variable for one scope and restores the earlier state.
struct EnvScope {
    std::string name;
    std::optional<std::string> old;
    EnvScope(const char* n, const char* value)
        : name(n)
    {
        if (const char* v = std::getenv(n))
            old = v;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvScope()
    {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Sets the policy for one test and restores the switches afterwards.
struct PolicyScope {
    PolicyScope(bool chroma444, bool tenBit)
    {
        unsetenv("KOVRA_CHROMA");
        unsetenv("KOVRA_DEPTH");
        KovraVideoPolicy::set(chroma444, tenBit);
    }
    ~PolicyScope()
    {
        KovraVideoPolicy::set(false, false);
        KovraVideoPolicy::resetReports();
    }
};

// A moving BGRA picture with colour detail.
inline kovra::platform::PixelBuffer::Ptr picture(int w, int h, int t)
{
    auto buffer = kovra::platform::PixelBuffer::create(w, h, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = buffer->planeData(0) + y * buffer->planeStride(0) + 4 * x;
            px[0] = uint8_t((x * 2 + t * 4) & 0xff);
            px[1] = uint8_t(y * 255 / h);
            px[2] = ((x / 16 + y / 16) % 2) ? 200 : 40;
            px[3] = 255;
        }
    return buffer;
}

inline kovra::webrtc::VideoFrame frameOf(kovra::platform::PixelBuffer::Ptr buffer, int index)
{
    return kovra::webrtc::VideoFrame(kovra::webrtc::PlanarBuffer::wrap(std::move(buffer)),
        kovra::webrtc::VideoRotation::rotation0, int64_t(index) * 16666667);
}

inline kovra::webrtc::VideoEncoderSettings settingsFor(int w, int h, uint32_t kbps = 6000)
{
    kovra::webrtc::VideoEncoderSettings settings;
    settings.name = "H265";
    settings.width = w;
    settings.height = h;
    settings.startBitrateKbps = kbps;
    settings.maxFramerate = 60;
    settings.isScreencast = true;
    return settings;
}

// Collects encoded images from any thread.
struct Sink {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<kovra::webrtc::EncodedImage> images;
    kovra::webrtc::VideoEncoder::EncodedImageCallback callback()
    {
        return [this](const kovra::webrtc::EncodedImage& image) {
            {
                std::lock_guard guard(mutex);
                images.push_back(image);
            }
            arrived.notify_all();
        };
    }
    // Waits (bounded) until `count` images have arrived.
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock guard(mutex);
        return arrived.wait_for(guard, limit, [&] { return images.size() >= count; });
    }
    size_t size()
    {
        std::lock_guard guard(mutex);
        return images.size();
    }
};

} // namespace parlane::test
