// A second renderer on the host's screen track that draws nothing: it counts decoded frames,
// tracks their size and how long the size held, stamps the first, last and size-change arrivals,
// keeps the last frame on the track (a view that takes the track later shows it at once), and on
// request writes one frame to a PNG file. The session's reveal and watches read its snapshot.
#pragma once

#include "app/viewer/picture/picture_reveal.h"
#include "parlane/track/track.h"
#include "parlane/track/video_renderer.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kovra::viewer {

class Clock;

/// Frames arrive on the rendering thread; snapshots are read on the main thread.
class TarnwellFrameGate final : public parlane::VideoRenderer, public PictureGate {
public:
    /// `clock` stamps the arrivals (uptime seconds) and must outlive the gate.
    explicit TarnwellFrameGate(const Clock& clock);

    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }
    using parlane::VideoRenderer::render;
    void render(const parlane::VideoFrame& frame) override;

    /// Each frame from now on is kept as `track`'s last (none: no track keeps them).
    void keepFramesOn(std::weak_ptr<parlane::Track> track);
    /// The frames so far came on a track that went unseen: the first, size and last stamps start
    /// again with the next frame (the count of frames runs on).
    void startOver();

    PictureGateSnapshot snapshot() const override;
    /// The next rendered frame is written there (one frame uses up the request).
    bool requestGrab(const std::filesystem::path& to) override;

private:
    const Clock& clock_;
    mutable std::mutex lock_;
    PictureGateSnapshot state_;
    std::optional<std::filesystem::path> grabTo_;
    std::weak_ptr<parlane::Track> keepOn_;
};

} // namespace kovra::viewer
