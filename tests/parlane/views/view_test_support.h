// Pictures and frames for the view tests: a BGRA picture of four coloured quadrants, and the
// WebRTC and client frames around it.
#pragma once

#include "parlane/types/video_frame.h"
#include "platform/pixel_buffer.h"
#include "support/event_pump.h"
#include "webrtc/video_frame.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

namespace parlane::test {

// Top-left red, top-right green, bottom-left blue, bottom-right white.
inline const QColor quadrantColors[4]
    = { QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 255) };

inline kovra::platform::PixelBuffer::Ptr quadrants(int width, int height)
{
    auto buffer = kovra::platform::PixelBuffer::create(width, height, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < height; ++y) {
        auto* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < width; ++x) {
            const QColor& c = quadrantColors[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            row[x * 4 + 0] = std::uint8_t(c.blue());
            row[x * 4 + 1] = std::uint8_t(c.green());
            row[x * 4 + 2] = std::uint8_t(c.red());
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

inline kovra::webrtc::VideoFrame rtcFrame(kovra::platform::PixelBuffer::Ptr pixels, std::int64_t timeStampNs,
    kovra::webrtc::VideoRotation rotation = kovra::webrtc::VideoRotation::rotation0)
{
    return kovra::webrtc::VideoFrame(
        kovra::webrtc::PlanarBuffer::wrap(std::move(pixels)), rotation, timeStampNs);
}

/// Runs the event loop until `done()` or `timeoutMs`; returns done().
template <typename Pred> bool spinUntil(Pred done, int timeoutMs = 10000)
{
    kovra::test::pumpUntilUnscaled([&] { return bool(done()); }, std::chrono::milliseconds(timeoutMs));
    return done();
}

inline void spinFor(int ms)
{
    kovra::test::pumpUntilUnscaled([] { return false; }, std::chrono::milliseconds(ms));
}

} // namespace parlane::test
