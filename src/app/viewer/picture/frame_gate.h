// A second renderer on the received screen track that draws nothing: it counts decoded frames,
// tracks their size and how long the size held, stamps the first, last and size-change arrivals,
// and on request writes one frame to a PNG file. The session's health ticks read its snapshot.
#pragma once

#include "webrtc/media_stream_track.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kovra::platform {
class PixelBuffer;
}

namespace kovra::viewer {

class TarnwellFrameGate final : public webrtc::VideoRenderer {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Snapshot {
        long long frames = 0;
        int w = 0;
        int h = 0;
        long long stable = 0; ///< frames in a row at the current size
        std::optional<Instant> first;
        std::optional<Instant> changed;
        std::optional<Instant> last;
        bool operator==(const Snapshot&) const = default;
    };

    TarnwellFrameGate() = default;
    void renderFrame(const webrtc::VideoFrame& frame) override;
    Snapshot snapshot() const;
    /// The next rendered frame is written there (one frame uses up the request).
    void requestGrab(std::filesystem::path to);
    /// Writes `buffer` as PNG and logs the outcome; false when it could not.
    static bool writePNG(const platform::PixelBuffer& buffer, const std::filesystem::path& to);

private:
    mutable std::mutex lock_;
    long long frames_ = 0;
    int w_ = 0;
    int h_ = 0;
    long long stableRun_ = 0;
    std::optional<Instant> firstFrameAt_;
    std::optional<Instant> lastFrameAt_;
    std::optional<Instant> dimsChangedAt_;
    std::optional<std::filesystem::path> grabTo_;
};

} // namespace kovra::viewer
