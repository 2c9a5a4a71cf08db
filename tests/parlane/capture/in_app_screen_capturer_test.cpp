// The in-app screen capturer on the offscreen platform: the application's own window reaches the
// video source; starts and stops drive the recorder once.

#include "parlane/track/capturers/in_app_screen_capturer.h"
#include "platform/app_screen_recorder.h"
#include "support/async_wait.h"

#include <QPainter>
#include <QRasterWindow>
#include <gtest/gtest.h>

#include <mutex>

using namespace parlane;

namespace {

class SolidWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::green);
    }
};

class InAppFrameSink : public kovra::webrtc::VideoRenderer {
public:
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        std::lock_guard lock(mutex);
        sizes.emplace_back(frame.width(), frame.height());
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return sizes.size();
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;
};

} // namespace

TEST(InAppScreenCapturer, OwnWindowReachesTheVideoSource)
{
    SolidWindow window;
    window.resize(160, 96);
    window.show();
    kovra::platform::AppScreenRecorder recorder(30);
    auto source = std::make_shared<kovra::webrtc::VideoSource>(true);
    InAppFrameSink sink;
    source->broadcaster().addRenderer(&sink);
    auto capturer = std::make_shared<InAppScreenCapturer>(source, ScreenShareCaptureOptions {}, &recorder);

    EXPECT_FALSE(test::waitFor(capturer->stopCapture())); // never started: the recorder is left alone
    EXPECT_TRUE(test::waitFor(capturer->startCapture()));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_FALSE(test::waitFor(capturer->startCapture())); // counted, not started again
    ASSERT_TRUE(test::pumpUntil([&] { return sink.count() >= 1; }));
    EXPECT_EQ(sink.sizes.front().first, 160);
    EXPECT_FALSE(test::waitFor(capturer->stopCapture()));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    EXPECT_FALSE(recorder.isRecording());
    source->broadcaster().removeRenderer(&sink);
}

TEST(InAppScreenCapturer, RecorderRefusalIsPassedOn)
{
    kovra::platform::AppScreenRecorder recorder(30);
    recorder.startCapture([](const auto&, const auto&) {}, [](const auto&) {}); // someone else records
    auto source = std::make_shared<kovra::webrtc::VideoSource>(true);
    auto capturer = std::make_shared<InAppScreenCapturer>(source, ScreenShareCaptureOptions {}, &recorder);
    EXPECT_THROW(test::waitFor(capturer->startCapture()), kovra::platform::CaptureError);
    EXPECT_EQ(capturer->captureState(), VideoCapturer::CapturerState::started);
    recorder.stopCapture();
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
}
