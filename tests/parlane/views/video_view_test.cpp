// The video view: layout rectangles, adaptive-stream sizes, registration with its track in the
// order of its changes, the frame path from a track's WebRTC source to the screen, the rendering
// watchdog, and destruction while a frame thread keeps delivering.
#include "parlane/track/remote_video_track.h"
#include "parlane/views/video_view.h"
#include "view_test_support.h"

#include <QImage>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace parlane;
using parlane::test::quadrantColors;
using parlane::test::quadrants;
using parlane::test::rtcFrame;
using parlane::test::spinFor;
using parlane::test::spinUntil;

namespace {

struct TestTrack {
    std::shared_ptr<kovra::webrtc::VideoSource> source = std::make_shared<kovra::webrtc::VideoSource>();
    std::shared_ptr<RemoteVideoTrack> track;
    explicit TestTrack(const std::string& id)
        : track(std::make_shared<RemoteVideoTrack>("screen", Track::Source::screenShareVideo,
            std::make_shared<kovra::webrtc::VideoTrack>(id, source), false))
    {
    }
    size_t registrations() const { return track->_state.copy().videoRendererAdapters.count(); }
};

struct RenderingRecorder : VideoViewDelegate {
    std::mutex mutex;
    std::vector<bool> rendering;
    std::vector<QSizeF> sizes;
    void videoViewDidUpdateIsRendering(VideoView&, bool value) override
    {
        std::lock_guard lock(mutex);
        rendering.push_back(value);
    }
    void videoViewDidUpdateSize(VideoView&, QSizeF size) override
    {
        std::lock_guard lock(mutex);
        sizes.push_back(size);
    }
};

} // namespace

TEST(VideoViewLayout, RendererRectangleFollowsTheLayoutMode)
{
    struct Case {
        QSizeF view, picture;
        VideoView::LayoutMode mode;
        QRectF expected;
    };
    const Case cases[] = {
        { { 1000, 1000 }, { 1920, 1080 }, VideoView::LayoutMode::fill,
            { -388.888889, 0, 1777.777778, 1000 } },
        { { 1000, 1000 }, { 1920, 1080 }, VideoView::LayoutMode::fit, { 0, 218.75, 1000, 562.5 } },
        // Ratios less than 0.01 apart: the whole view, slightly stretched, in both modes.
        { { 1605, 900 }, { 1920, 1080 }, VideoView::LayoutMode::fill, { 0, 0, 1605, 900 } },
        { { 1605, 900 }, { 1920, 1080 }, VideoView::LayoutMode::fit, { 0, 0, 1605, 900 } },
        // A zero side gives a ratio that is not finite: the whole view.
        { { 640, 480 }, { 0, 1080 }, VideoView::LayoutMode::fit, { 0, 0, 640, 480 } },
        { { 480, 640 }, { 1080, 1920 }, VideoView::LayoutMode::fit, { 60, 0, 360, 640 } },
        // Actual size: the picture's own size, centred, cut off where it is larger than the view.
        { { 1000, 1000 }, { 1920, 1080 }, VideoView::LayoutMode::actual, { -460, -40, 1920, 1080 } },
        { { 1605, 900 }, { 800, 600 }, VideoView::LayoutMode::actual, { 402.5, 150, 800, 600 } },
    };
    for (const auto& c : cases) {
        const QRectF r = VideoView::rendererRect(c.view, c.picture, c.mode);
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-4) << c.view.width() << "x" << c.view.height();
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-4);
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-4);
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-4);
    }
}

TEST(VideoViewLayout, AdaptiveStreamSizeUsesTheClampedDensity)
{
    TestTrack t("density");
    VideoView view;
    view.resize(1000, 1000);
    EXPECT_FALSE(view.isAdaptiveStreamEnabled()); // before the first layout
    EXPECT_EQ(view.adaptiveStreamSize(), QSizeF(0, 0));
    t.track->setDimensions(Dimensions(1920, 1080));
    view.setLayoutMode(VideoView::LayoutMode::fit);
    view.setTrack(t.track);
    view.performLayout();
    EXPECT_TRUE(view.isAdaptiveStreamEnabled());
    struct Case {
        VideoView::AdaptiveStreamPixelDensity density;
        double factor;
    };
    const Case cases[] = {
        { VideoView::AdaptiveStreamPixelDensity::fixed(0), 1.0 },
        { VideoView::AdaptiveStreamPixelDensity::fixed(5), 3.0 },
        { VideoView::AdaptiveStreamPixelDensity::fixed(2), 2.0 },
        { VideoView::AdaptiveStreamPixelDensity::automatic(), 1.0 }, // the offscreen screen's scale
    };
    for (const auto& c : cases) {
        view.setAdaptiveStreamPixelDensity(c.density);
        const QSizeF size = view.adaptiveStreamSize();
        EXPECT_NEAR(size.width(), 1000 * c.factor, 1e-6);
        EXPECT_NEAR(size.height(), 562.5 * c.factor, 1e-6);
    }
    view.setIsHidden(true);
    EXPECT_FALSE(view.isAdaptiveStreamEnabled());
}

TEST(VideoViewState, RegistrationFollowsRenderabilityInTheOrderOfChanges)
{
    TestTrack a("a"), b("b");
    VideoView view;
    // Quick changes A -> B -> A leave exactly one registration, with A.
    view.setTrack(a.track);
    view.setTrack(b.track);
    view.setTrack(a.track);
    view.flushRegistrations();
    EXPECT_EQ(a.registrations(), 1u);
    EXPECT_EQ(b.registrations(), 0u);

    struct Step {
        const char* what;
        std::function<void()> change;
        size_t expected;
    };
    const Step steps[] = {
        { "disable", [&] { view.setIsEnabled(false); }, 0 },
        { "enable", [&] { view.setIsEnabled(true); }, 1 },
        { "hide", [&] { view.setIsHidden(true); }, 0 },
        { "show", [&] { view.setIsHidden(false); }, 1 },
        { "same track again", [&] { view.setTrack(a.track); }, 1 },
        { "toggle fast",
            [&] {
                for (int i = 0; i < 20; ++i)
                    view.setIsEnabled(i % 2 == 1);
            },
            1 },
        { "no track", [&] { view.setTrack(nullptr); }, 0 },
    };
    for (const auto& step : steps) {
        step.change();
        view.flushRegistrations();
        EXPECT_EQ(a.registrations(), step.expected) << step.what;
    }
}

TEST(VideoViewState, SameTrackResetsNothingAndPinchOptionsAreBits)
{
    TestTrack a("same");
    VideoView view;
    view.resize(64, 64);
    view.setTrack(a.track);
    spinUntil([&] { return view.sampleBufferRenderer() != nullptr; });
    // A frame that arrives before the view's sink is wired is skipped, as on a live track: push
    // until one renders (bounded).
    for (int i = 1; i <= 100 && !view.didRenderFirstFrame(); ++i) {
        std::thread([&] { a.source->pushFrame(rtcFrame(quadrants(64, 64), i)); }).join();
        spinFor(20);
    }
    EXPECT_TRUE(view.didRenderFirstFrame());
    auto* renderer = view.sampleBufferRenderer();
    view.setTrack(a.track);
    spinFor(20);
    EXPECT_TRUE(view.didRenderFirstFrame());
    EXPECT_EQ(view.sampleBufferRenderer(), renderer) << "no rebuild for the same track";

    view.setPinchToZoomOptions({ VideoView::PinchToZoomOptions::zoomIn
        | VideoView::PinchToZoomOptions::zoomOut | VideoView::PinchToZoomOptions::resetOnRelease });
    view.setIsPinchToZoomEnabled(false);
    EXPECT_EQ(view.pinchToZoomOptions().rawValue, VideoView::PinchToZoomOptions::resetOnRelease);
    EXPECT_FALSE(view.isPinchToZoomEnabled());
    EXPECT_TRUE(view.isAutoZoomResetEnabled());
}

TEST(VideoViewFramePath, FramesFromTheTrackShowOnScreen)
{
    TestTrack t("shown");
    VideoView view;
    view.resize(320, 240);
    view.setLayoutMode(VideoView::LayoutMode::fit);
    view.show();
    view.setTrack(t.track);
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer() != nullptr; }));
    view.flushRegistrations();
    // Frames come on a thread of their own, as from a decoder.
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            t.source->pushFrame(rtcFrame(quadrants(320, 240), i + 1));
    }).join();
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer()->counters().enqueued > 0; }));
    spinFor(30);
    EXPECT_EQ(t.track->dimensions(), Dimensions(320, 240));
    EXPECT_TRUE(view.isRendering());
    const QImage shot = view.grab().toImage();
    ASSERT_EQ(shot.size(), QSize(320, 240));
    const QPoint probes[4] = { { 80, 60 }, { 240, 60 }, { 80, 180 }, { 240, 180 } };
    for (int q = 0; q < 4; ++q)
        EXPECT_EQ(QColor(shot.pixel(probes[q])), quadrantColors[q]) << "quadrant " << q;
    ASSERT_TRUE(t.track->videoFrame());
}

TEST(VideoViewFramePath, SmallPicturesAreRefusedAndRotationSwapsTheReportedSize)
{
    TestTrack t("sizes");
    VideoView view;
    view.setTrack(t.track);
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer() != nullptr; }));
    view.flushRegistrations();
    struct Case {
        int width, height;
        kovra::webrtc::VideoRotation rotation;
        std::optional<VideoRotation> override_;
        std::optional<Dimensions> reported;
    };
    const Case cases[] = {
        { 4, 1080, kovra::webrtc::VideoRotation::rotation0, std::nullopt, std::nullopt },
        { 1080, 4, kovra::webrtc::VideoRotation::rotation0, VideoRotation::_90, std::nullopt },
        { 192, 108, kovra::webrtc::VideoRotation::rotation90, std::nullopt, Dimensions(108, 192) },
        { 192, 108, kovra::webrtc::VideoRotation::rotation0, std::nullopt, Dimensions(192, 108) },
    };
    for (const auto& c : cases) {
        t.track->setDimensions(std::nullopt);
        view.setRotationOverride(c.override_);
        auto pixels
            = kovra::platform::PixelBuffer::create(c.width, c.height, kovra::platform::PixelFormat::Bgra);
        t.source->pushFrame(rtcFrame(pixels, 7, c.rotation));
        EXPECT_EQ(t.track->dimensions(), c.reported) << c.width << "x" << c.height;
    }
}

TEST(VideoViewFramePath, RenderingTurnsOffTwoSecondsAfterTheLastFrame)
{
    TestTrack t("watchdog");
    auto recorder = std::make_shared<RenderingRecorder>();
    VideoView view;
    view.add(recorder);
    view.setTrack(t.track);
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer() != nullptr; }));
    view.flushRegistrations();
    t.source->pushFrame(rtcFrame(quadrants(64, 64), 1));
    EXPECT_TRUE(view.isRendering());
    spinFor(1500);
    EXPECT_TRUE(view.isRendering());
    ASSERT_TRUE(spinUntil([&] { return !view.isRendering(); }, 5000));
    view.flushDelegates();
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->rendering, (std::vector<bool> { true, false }));
}

// Frames keep coming on a decoder-like thread while views are made, changed and destroyed on the
// main thread: no call may reach a destroyed view or renderer (run under AddressSanitizer).
TEST(VideoViewLifetime, ViewsDestroyedWhileFramesArrive)
{
    TestTrack t("lifetime");
    std::atomic<bool> stop { false };
    std::thread decoder([&] {
        auto pixels = quadrants(640, 360);
        for (int i = 0; i < 20000 && !stop; ++i) {
            t.source->pushFrame(rtcFrame(pixels, i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 12; ++round) {
        auto* view = new VideoView;
        view->resize(160, 90);
        view->show();
        view->setTrack(t.track);
        spinFor(15);
        view->setRenderMode(round % 2 ? VideoView::RenderMode::sampleBuffer : VideoView::RenderMode::metal);
        view->setIsDebugMode(round % 3 == 0);
        spinFor(15);
        if (round % 2)
            delete view;
        else
            view->deleteLater();
        spinFor(5);
        // Deferred deletes run when control returns to the loop they were asked in.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    stop = true;
    decoder.join();
    EXPECT_TRUE(spinUntil([&] { return t.registrations() == 0; }, 5000));
}

// A track swap (a host moving its screen onto a track of another codec): the last picture of the
// track that went stays, with no track and with the next one, until the next track's first frame
// is on screen; no black picture between.
TEST(VideoViewFramePath, ATrackSwapKeepsTheLastPictureUntilTheNextTracksFirstFrame)
{
    TestTrack a("before"), b("after");
    VideoView view;
    view.resize(320, 240);
    view.setLayoutMode(VideoView::LayoutMode::fit);
    view.show();
    view.setTrack(a.track);
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer() != nullptr; }));
    view.flushRegistrations();
    std::thread([&] { a.source->pushFrame(rtcFrame(quadrants(320, 240), 1)); }).join();
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer()->counters().enqueued > 0; }));
    // Which quadrant colours the view shows where they belong.
    const auto shown = [&] {
        const QImage shot = view.grab().toImage();
        const QPoint probes[4] = { { 80, 60 }, { 240, 60 }, { 80, 180 }, { 240, 180 } };
        std::string seen;
        for (int q = 0; q < 4; ++q)
            seen += QColor(shot.pixel(probes[q])) == quadrantColors[q] ? "Q" : "-";
        return seen;
    };
    ASSERT_EQ(shown(), "QQQQ");

    // Each step's work on the main thread and its registrations done before looking.
    const auto settle = [&] {
        QCoreApplication::sendPostedEvents();
        view.flushRegistrations();
        QCoreApplication::sendPostedEvents();
    };
    view.setTrack(nullptr);
    settle();
    EXPECT_EQ(shown(), "QQQQ") << "the picture went with its track";
    view.setTrack(b.track);
    settle();
    EXPECT_EQ(shown(), "QQQQ") << "the picture went before the next track's first frame";

    // The next track's first frame, all green, replaces it.
    auto green = kovra::platform::PixelBuffer::create(320, 240, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            auto* px = green->planeData(0) + y * green->planeStride(0) + x * 4;
            px[0] = 0, px[1] = 255, px[2] = 0, px[3] = 255;
        }
    std::thread([&] { b.source->pushFrame(rtcFrame(green, 2)); }).join();
    EXPECT_TRUE(spinUntil([&] {
        const QImage shot = view.grab().toImage();
        return QColor(shot.pixel(160, 120)) == QColor(0, 255, 0);
    })) << "the next track's frame never showed";
    EXPECT_EQ(view.secondaryRenderer(), nullptr);
    EXPECT_EQ(a.registrations(), 0u);
    EXPECT_EQ(b.registrations(), 1u);
}

// A local camera switch: frames from the new camera go to a second renderer made below the first,
// which is swapped in; the view always has a renderer on screen.
TEST(VideoViewFramePath, ACameraSwitchSwapsInASecondRenderer)
{
    TestTrack t("camera");
    VideoView view;
    view.resize(64, 64);
    view.setTrack(t.track);
    ASSERT_TRUE(spinUntil([&] { return view.sampleBufferRenderer() != nullptr; }));
    CaptureDevice front, back;
    front.uniqueId = "front";
    front.position = kovra::platform::CameraPosition::front;
    back.uniqueId = "back";
    back.position = kovra::platform::CameraPosition::back;
    auto frame = [](std::int64_t n) {
        return VideoFrame(Dimensions(64, 64), VideoRotation::_0, n,
            std::make_shared<CVPixelVideoBuffer>(quadrants(64, 64)));
    };
    auto sink = view.renderer();
    sink->render(frame(1), &front, nullptr);
    auto* first = view.sampleBufferRenderer();
    sink->render(frame(2), &back, nullptr);
    EXPECT_EQ(view.state().renderTarget, VideoView::RenderTarget::secondary);
    ASSERT_TRUE(spinUntil([&] { return view.secondaryRenderer() != nullptr; }));
    EXPECT_EQ(view.sampleBufferRenderer(), first) << "the old picture stays until the swap";
    sink->render(frame(3), &back, nullptr); // transition mode 1: the first direct frame swaps
    ASSERT_TRUE(spinUntil([&] { return view.state().renderTarget == VideoView::RenderTarget::primary; }));
    EXPECT_NE(view.sampleBufferRenderer(), nullptr);
    EXPECT_NE(view.sampleBufferRenderer(), first);
    EXPECT_EQ(view.secondaryRenderer(), nullptr);
    EXPECT_FALSE(view.state().isSwapping);
}
