// Screen capture: placement, crop and configuration rules, backend choice, window layers, and the
// simulated backend's listings, pictures, injected samples and failures.
#include "capture_test_support.h"
#include "platform/screen_capture.h"
#include "platform/screen_capture_output.h"
#include "platform/sim/sim_screen_capture.h"
#include "platform/x11/x11_desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kovra::platform;
using kovra::test::pixelAt;
using kovra::test::SampleCollector;

namespace {

TEST(ScreenCapturePolicy, PlacesContentInTheOutput)
{
    struct Case {
        int sw, sh, ow, oh;
        bool fit;
        ContentPlacement expected;
    };
    const Case cases[] = {
        { 1920, 1080, 0, 0, true, { 1920, 1080, 1 } }, // no output size: the source's
        { 1920, 1080, 960, 540, true, { 960, 540, 0.5 } },
        { 1920, 1080, 1000, 1000, true, { 1000, 562, 1000.0 / 1920 } }, // aspect kept
        { 640, 480, 1280, 960, true, { 1280, 960, 2 } }, // scaled up to fit
        { 640, 480, 1280, 960, false, { 640, 480, 1 } }, // not scaled up
        { 1440, 900, 2880, 1800, false, { 1440, 900, 1 } },
        { 4000, 1000, 2000, 2000, false, { 2000, 500, 0.5 } }, // shrunk to fit
        { 0, 100, 640, 480, true, { 0, 0, 1 } }, // empty source
        { 3, 10000, 100, 100, true, { 1, 100, 0.01 } }, // a side never rounds to 0
    };
    for (const Case& c : cases) {
        const ContentPlacement p = placeContent(c.sw, c.sh, c.ow, c.oh, c.fit);
        EXPECT_EQ(p.width, c.expected.width) << c.sw << "x" << c.sh << " into " << c.ow << "x" << c.oh;
        EXPECT_EQ(p.height, c.expected.height) << c.sw << "x" << c.sh << " into " << c.ow << "x" << c.oh;
        EXPECT_DOUBLE_EQ(p.scale, c.expected.scale) << c.sw << "x" << c.sh << " into " << c.ow << "x" << c.oh;
    }
}

TEST(ScreenCapturePolicy, CropsToWholePixelsInsideTheSource)
{
    struct Case {
        std::optional<CaptureRect> sourceRect;
        CaptureRect expected;
    };
    const Case cases[] = {
        { std::nullopt, { 0, 0, 640, 480 } }, { CaptureRect { 10, 20, 100, 50 }, { 10, 20, 100, 50 } },
        { CaptureRect { 10.5, 20.2, 100, 50 }, { 11, 21, 99, 49 } }, // shrinks to whole pixels
        { CaptureRect { 600, 400, 100, 100 }, { 600, 400, 40, 80 } }, // clipped at the edge
        { CaptureRect { 700, 0, 10, 10 }, {} }, // outside: empty
    };
    for (const Case& c : cases) {
        StreamConfiguration config;
        config.sourceRect = c.sourceRect;
        EXPECT_EQ(effectiveCrop(config, 640, 480), c.expected);
    }
    // Dirty areas follow the crop and the scale; areas outside the crop vanish.
    EXPECT_EQ(dirtyRectsInPicture({ { 20, 30, 10, 10 }, { 0, 0, 5, 5 } }, { 10, 20, 100, 50 }, 2),
        (std::vector<CaptureRect> { { 20, 20, 20, 20 } }));
}

TEST(ScreenCapturePolicy, RejectsBadConfigurations)
{
    auto withChange = [](auto change) {
        StreamConfiguration c;
        change(c);
        return c;
    };
    const std::pair<const char*, StreamConfiguration> bad[] = {
        { "negative width", withChange([](auto& c) { c.width = -1, c.height = 10; }) },
        { "one side only", withChange([](auto& c) { c.width = 100; }) },
        { "huge", withChange([](auto& c) { c.width = 20000, c.height = 10; }) },
        { "queue 0", withChange([](auto& c) { c.queueDepth = 0; }) },
        { "negative interval",
            withChange([](auto& c) { c.minimumFrameInterval = std::chrono::nanoseconds(-1); }) },
        { "format", withChange([](auto& c) { c.pixelFormat = PixelFormat::P010Video; }) },
        { "empty crop", withChange([](auto& c) {
             c.sourceRect = CaptureRect { 0, 0, 0, 10 };
         }) },
        { "nan crop", withChange([](auto& c) {
             c.sourceRect = CaptureRect { 0, 0, std::nan(""), 10 };
         }) },
    };
    for (const auto& [name, config] : bad) {
        try {
            validateStreamConfiguration(config);
            ADD_FAILURE() << name << " accepted";
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Kind::invalidArgument) << name;
        }
    }
    StreamConfiguration good;
    good.width = 1280;
    good.height = 720;
    good.pixelFormat = PixelFormat::Nv12Video;
    EXPECT_NO_THROW(validateStreamConfiguration(good));
}

TEST(ScreenCapturePolicy, ChoosesTheBackend)
{
    using B = ScreenCaptureBackend;
    struct Case {
        B requested;
        bool displayOpens;
        std::optional<B> expected;
    };
    const Case cases[] = {
        { B::automatic, true, B::x11 },
        { B::automatic, false, B::sim },
        { B::x11, true, B::x11 },
        { B::x11, false, std::nullopt },
        { B::sim, true, B::sim },
        { B::sim, false, B::sim },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseScreenCaptureBackend(c.requested, c.displayOpens), c.expected)
            << int(c.requested) << " " << c.displayOpens;
    }
    EXPECT_EQ(makeScreenCapture(B::sim)->backendName(), "sim");
    try {
        makeScreenCapture(B::x11, ":65000");
        ADD_FAILURE() << "a display that does not exist opened";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::unsupported);
    }
    EXPECT_EQ(makeScreenCapture(B::automatic, ":65000")->backendName(), "sim");
}

TEST(ScreenCapturePolicy, GivesWindowLayers)
{
    using x11::WindowLayerFacts;
    struct Case {
        WindowLayerFacts facts;
        int64_t layer;
    };
    const Case cases[] = {
        { {}, 0 },
        { { false, { "NORMAL" }, {} }, 0 },
        { { false, { "DIALOG" }, { "MODAL" } }, 0 },
        { { true, {}, {} }, 101 },
        { { false, { "DOCK" }, {} }, 20 },
        { { false, { "DESKTOP" }, {} }, -2000 },
        { { false, { "POPUP_MENU" }, {} }, 101 },
        { { false, { "NOTIFICATION" }, {} }, 25 },
        { { false, { "NORMAL" }, { "ABOVE" } }, 3 },
        { { false, { "NORMAL" }, { "BELOW" } }, -1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x11::windowLayerFor(c.facts), c.layer)
            << (c.facts.windowTypes.empty() ? "" : c.facts.windowTypes[0]) << " override "
            << c.facts.overrideRedirect;
    }
}

WindowInfo simWindow(uint32_t id, CaptureRect frame, int32_t pid, const std::string& app)
{
    WindowInfo w;
    w.windowId = id;
    w.frame = frame;
    w.title = "window " + std::to_string(id);
    w.owningApplication = RunningApplicationInfo { pid, "org.example." + app, app };
    w.isOnScreen = true;
    return w;
}

class SimCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capture_.setDisplays(
            { { 7, 320, 240, { 0, 0, 320, 240 }, "left" }, { 9, 200, 100, { 320, 0, 200, 100 }, "right" } },
            9);
        capture_.setWindows({ simWindow(100, { 10, 10, 50, 40 }, 11, "Mail"),
            simWindow(101, { 100, 100, 60, 60 }, 12, "Safari") });
    }
    std::unique_ptr<ScreenCaptureStream> start(const ContentFilter& filter, StreamConfiguration config = {})
    {
        auto stream = capture_.createStream(filter, config, collector_.stopHandler());
        stream->addOutput(StreamOutputType::screen, collector_.handler());
        stream->start();
        return stream;
    }
    SimScreenCapture capture_;
    SampleCollector collector_;
};

TEST_F(SimCaptureTest, ListsScriptedContentAndFailsOnRequest)
{
    auto content = capture_.shareableContent(false, true);
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(capture_.mainDisplayId(), 9u);
    EXPECT_EQ(capture_.displayPixelSize(7), std::make_pair(int64_t(320), int64_t(240)));
    EXPECT_EQ(content->windows.size(), 2u);
    EXPECT_EQ(content->applications.size(), 2u);
    EXPECT_EQ(capture_.runningApplication(12)->applicationName, "Safari");
    EXPECT_EQ(capture_.windowDescription(404), std::nullopt);

    capture_.failShareableContent(CaptureError(CaptureError::Kind::transient, "busy"));
    EXPECT_THROW(capture_.shareableContent(false, true), CaptureError);
    capture_.failShareableContent(std::nullopt);
    EXPECT_NO_THROW(capture_.shareableContent(false, true));

    capture_.failNextStart(CaptureError(CaptureError::Kind::needsRestart, "gone"));
    auto stream = capture_.createStream(ContentFilter::forDisplay(7), {}, nullptr);
    try {
        stream->start();
        ADD_FAILURE() << "start did not fail";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::needsRestart);
    }
    EXPECT_NO_THROW(stream->start()); // only the next start fails
    EXPECT_EQ(capture_.runningStreamCount(), 1);
    stream->stop();
    EXPECT_EQ(capture_.runningStreamCount(), 0);
}

TEST_F(SimCaptureTest, PaintedChangesBecomeFramesAndStillnessGivesNone)
{
    StreamConfiguration config;
    config.showsCursor = false;
    auto stream = start(ContentFilter::forDisplay(7, { 101 }), config);
    auto first = collector_.waitForNext(0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->imageBuffer->width(), 320);
    EXPECT_EQ(pixelAt(*first->imageBuffer, 5, 5), 0xff202020u);
    EXPECT_EQ(pixelAt(*first->imageBuffer, 120, 120), 0xff000000u); // excepted window blanked
    EXPECT_EQ(capture_.lastStartedFilter(), ContentFilter::forDisplay(7, { 101 }));

    const size_t seen = collector_.count();
    EXPECT_FALSE(collector_.waitForNext(seen, std::chrono::milliseconds(200)));
    capture_.paintDisplay(9, { 0, 0, 10, 10 }, 0xffff0000u); // another display: nothing here
    EXPECT_FALSE(collector_.waitForNext(seen, std::chrono::milliseconds(200)));
    capture_.paintDisplay(7, { 20, 30, 10, 10 }, 0xffff0000u);
    auto next = collector_.waitForNext(seen);
    ASSERT_TRUE(next);
    EXPECT_EQ(pixelAt(*next->imageBuffer, 25, 35), 0xffff0000u);
    EXPECT_EQ(next->info->dirtyRects, (std::vector<CaptureRect> { { 20, 30, 10, 10 } }));
    stream->stop();
}

TEST_F(SimCaptureTest, WindowStreamsScaleAndEndWhenTheWindowGoes)
{
    StreamConfiguration config;
    config.width = 100;
    config.height = 100;
    auto stream = start(ContentFilter::forWindow(100), config);
    auto first = collector_.waitForNext(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->imageBuffer->width(), 100);
    EXPECT_EQ(first->info->contentRect, (CaptureRect { 0, 0, 50, 40 }));
    EXPECT_DOUBLE_EQ(first->info->scaleFactor, 2.0);

    capture_.setWindows({ simWindow(101, { 100, 100, 60, 60 }, 12, "Safari") });
    EXPECT_EQ(collector_.waitForStop(), CaptureError::Kind::sourceGone);
    EXPECT_FALSE(stream->isRunning());

    // A display that goes away ends its streams too.
    SampleCollector displayCollector;
    auto displayStream
        = capture_.createStream(ContentFilter::forDisplay(7), {}, displayCollector.stopHandler());
    displayStream->start();
    capture_.setDisplays({ { 9, 200, 100, { 0, 0, 200, 100 }, "right" } }, 9);
    EXPECT_EQ(displayCollector.waitForStop(), CaptureError::Kind::sourceGone);
}

TEST_F(SimCaptureTest, InjectedSamplesAndSystemStopsReachTheConsumer)
{
    auto stream = start(ContentFilter::forDisplay(7));
    SampleCollector audio;
    stream->addOutput(StreamOutputType::audio, audio.handler());
    EXPECT_THROW(stream->addOutput(StreamOutputType::microphone, audio.handler()), CaptureError);
    ASSERT_TRUE(collector_.waitForNext(0));

    CaptureSample idle;
    idle.info = FrameInfo {};
    idle.info->status = FrameStatus::idle;
    const size_t seen = collector_.count();
    capture_.injectSample(idle, StreamOutputType::screen);
    auto got = collector_.waitForNext(seen);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->info->status, FrameStatus::idle);
    EXPECT_EQ(got->imageBuffer, nullptr);
    capture_.injectSample(CaptureSample {}, StreamOutputType::audio);
    EXPECT_TRUE(audio.waitForNext(0));

    capture_.stopStreamsWithError(CaptureError(CaptureError::Kind::needsRestart, "revoked"));
    EXPECT_EQ(collector_.waitForStop(), CaptureError::Kind::needsRestart);
    stream->stop();
    EXPECT_EQ(capture_.runningStreamCount(), 0);
}

TEST_F(SimCaptureTest, AStreamMayBeDestroyedFromItsStopHandler)
{
    std::unique_ptr<ScreenCaptureStream> stream;
    std::mutex mutex;
    std::condition_variable done;
    bool destroyed = false;
    stream = capture_.createStream(ContentFilter::forWindow(100), {}, [&](const CaptureError&) {
        std::lock_guard lock(mutex);
        stream.reset();
        destroyed = true;
        done.notify_all();
    });
    stream->start();
    capture_.setWindows({});
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return destroyed; }));
}

} // namespace

namespace {

TEST_F(SimCaptureTest, AnimatedDesktopKeepsChangingWithoutPaints)
{
    capture_.setAnimated(true);
    StreamConfiguration config;
    config.minimumFrameInterval = std::chrono::milliseconds(20);
    auto stream = start(ContentFilter::forDisplay(7), config);
    ASSERT_TRUE(collector_.waitFor(2, [](const CaptureSample&) { return true; }));
    auto a = collector_.waitForNext(0);
    auto b = collector_.waitForNext(2);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->imageBuffer->planeBytes(), b->imageBuffer->planeBytes());
    stream->stop();
}

TEST_F(SimCaptureTest, StartAndStopFromTwoThreadsWhilePaintingStaySound)
{
    auto stream = capture_.createStream(ContentFilter::forDisplay(7), {}, collector_.stopHandler());
    stream->addOutput(StreamOutputType::screen, collector_.handler());
    std::atomic<bool> done { false };
    std::thread painter([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            capture_.paintDisplay(7, { double(i % 300), 0, 4, 4 }, 0xff00ff00u);
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 20; ++i) {
            stream->stop();
        }
    });
    for (int i = 0; i < 20; ++i) {
        stream->start();
        stream->stop();
    }
    stopper.join();
    done = true;
    painter.join();
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(capture_.runningStreamCount(), 0);
    EXPECT_FALSE(collector_.waitForStop(std::chrono::milliseconds(0))); // owner stops are not reported
}

} // namespace
