#include "support/display_feed.h"

#include "parlane/track/buffer_capturer.h"

#include <chrono>

namespace kovra::test {

DisplayFeed feedDisplay(const std::string& display, const std::shared_ptr<parlane::BufferCapturer>& capturer)
{
    DisplayFeed feed;
    feed.capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, display);
    if (!feed.capture)
        return feed;
    platform::StreamConfiguration configuration;
    configuration.pixelFormat = platform::PixelFormat::Bgra;
    configuration.showsCursor = false;
    configuration.minimumFrameInterval = std::chrono::milliseconds(33);
    feed.stream
        = feed.capture->createStream(platform::ContentFilter::forDisplay(feed.capture->mainDisplayId()),
            configuration, [](const platform::CaptureError&) {});
    std::weak_ptr<parlane::BufferCapturer> weak = capturer;
    feed.stream->addOutput(platform::StreamOutputType::screen,
        [weak](const platform::CaptureSample& sample, platform::StreamOutputType) {
            auto target = weak.lock();
            if (target && sample.imageBuffer && sample.info
                && sample.info->status == platform::FrameStatus::complete)
                target->capture(sample);
        });
    feed.stream->start();
    return feed;
}

} // namespace kovra::test
