#include "app/viewer/picture/frame_gate.h"

#include "app/shell/diag_log.h"
#include "app/viewer/picture/frame_grab_request.h"
#include "app/viewer/support/viewer_clock.h"
#include "parlane/types/video_frame.h"

namespace kovra::viewer {

TarnwellFrameGate::TarnwellFrameGate(const Clock& clock)
    : clock_(clock)
{
}

void TarnwellFrameGate::render(const parlane::VideoFrame& frame)
{
    std::optional<std::filesystem::path> grab;
    {
        std::lock_guard guard(lock_);
        grab.swap(grabTo_);
    }
    // A frame without pixels uses up the request all the same.
    if (grab) {
        std::string line = "tarnwell: frame grab FAILED (the frame holds no pixels)";
        if (const auto pixels = frame.toCVPixelBuffer())
            FrameGrabRequest::writePng(*pixels, *grab, line);
        DiagLog::shared().log(line);
    }
    std::shared_ptr<parlane::Track> keepOn;
    {
        std::lock_guard guard(lock_);
        keepOn = keepOn_.lock();
    }
    if (keepOn)
        keepOn->setVideoFrame(std::make_shared<const parlane::VideoFrame>(frame));
    const double at = clock_.uptime();
    const int w = frame.dimensions().width, h = frame.dimensions().height;
    std::lock_guard guard(lock_);
    ++state_.frames;
    if (!state_.first)
        state_.first = at;
    if (w != state_.w || h != state_.h || !state_.changed) {
        state_.w = w;
        state_.h = h;
        state_.stable = 0;
        state_.changed = at;
    }
    ++state_.stable;
    state_.last = at;
}

void TarnwellFrameGate::keepFramesOn(std::weak_ptr<parlane::Track> track)
{
    std::lock_guard guard(lock_);
    keepOn_ = std::move(track);
}

void TarnwellFrameGate::startOver()
{
    std::lock_guard guard(lock_);
    const int frames = state_.frames;
    state_ = {};
    state_.frames = frames;
}

PictureGateSnapshot TarnwellFrameGate::snapshot() const
{
    std::lock_guard guard(lock_);
    return state_;
}

bool TarnwellFrameGate::requestGrab(const std::filesystem::path& to)
{
    std::lock_guard guard(lock_);
    grabTo_ = to;
    return true;
}

} // namespace kovra::viewer
