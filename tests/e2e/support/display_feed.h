// An X display captured into the buffer capturer of a local video track: complete BGRA frames, no
// cursor, at most 30 per second.
#pragma once

#include "platform/screen_capture.h"

#include <memory>
#include <string>

namespace parlane {
class BufferCapturer;
}

namespace kovra::test {

struct DisplayFeed {
    std::unique_ptr<platform::ScreenCapture> capture;
    std::unique_ptr<platform::ScreenCaptureStream> stream; ///< started; null when nothing could capture
};

/// Starts feeding `display`'s main screen to `capturer` (held weakly).
DisplayFeed feedDisplay(const std::string& display, const std::shared_ptr<parlane::BufferCapturer>& capturer);

} // namespace kovra::test
