// X11 screen capture against a private Xvfb: listings, pixels, damage-driven frames, window
// sources, cursor, exclusions and stream ends. Integration tests (they start an X server).
#include "capture_test_support.h"
#include "platform/hidden_windows.h"
#include "platform/screen_capture.h"
#include "platform/x11/x11_capture_stream.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_input_devices.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/xvfb_server.h"
#include "x11_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

using namespace kovra::platform;
using kovra::test::Painter;
using kovra::test::pixelAt;
using kovra::test::SampleCollector;
using kovra::test::XvfbServer;

namespace {

constexpr uint32_t red = 0xff0000;
constexpr uint32_t green = 0x00ff00;
constexpr uint32_t blue = 0x0000ff;

class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<XvfbServer>();
        if (!server_->ok()) {
            GTEST_SKIP() << "Xvfb did not start";
        }
        capture_ = X11ScreenCapture::open(server_->display());
        ASSERT_NE(capture_, nullptr);
        painter_ = std::make_unique<Painter>(server_->display());
    }

    StreamConfiguration plainConfig()
    {
        StreamConfiguration config;
        config.showsCursor = false;
        return config;
    }

    std::unique_ptr<ScreenCaptureStream> startStream(
        const ContentFilter& filter, const StreamConfiguration& config, SampleCollector& collector)
    {
        auto stream = capture_->createStream(filter, config, collector.stopHandler());
        stream->addOutput(StreamOutputType::screen, collector.handler());
        stream->start();
        return stream;
    }

    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<X11ScreenCapture> capture_;
    std::unique_ptr<Painter> painter_;
};

TEST_F(X11CaptureTest, ListsDisplaysFromRandrMonitors)
{
    auto content = capture_->shareableContent(false, true);
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].width, 640);
    EXPECT_EQ(content->displays[0].height, 480);
    EXPECT_EQ(capture_->mainDisplayId(), content->displays[0].displayId);

    // Two more monitors over the screen's halves, the right one primary.
    xcb_connection_t* c = painter_->c();
    auto addMonitor = [&](const char* name, int x, bool primary) {
        xcb_randr_monitor_info_t info {};
        info.name = painter_->atom(name);
        info.primary = primary;
        info.automatic = 0;
        info.nOutput = 0;
        info.x = int16_t(x);
        info.width = 320;
        info.height = 480;
        info.width_in_millimeters = 100;
        info.height_in_millimeters = 150;
        xcb_generic_error_t* error = xcb_request_check(c, painter_->setMonitor(info));
        EXPECT_EQ(error, nullptr) << "set monitor error " << int(error ? error->error_code : 0);
        free(error);
        return info.name;
    };
    const uint32_t left = addMonitor("LEFT", 0, false);
    const uint32_t right = addMonitor("RIGHT", 320, true);
    painter_->sync();

    // The output's own monitor stays listed beside the two made here.
    content = capture_->shareableContent(false, true);
    ASSERT_EQ(content->displays.size(), 3u);
    auto find = [&](uint32_t id) {
        return *std::find_if(content->displays.begin(), content->displays.end(),
            [id](const DisplayInfo& d) { return d.displayId == id; });
    };
    EXPECT_EQ(find(left).frame, (CaptureRect { 0, 0, 320, 480 }));
    EXPECT_EQ(find(right).frame, (CaptureRect { 320, 0, 320, 480 }));
    EXPECT_EQ(find(right).name, "RIGHT");
    EXPECT_EQ(capture_->mainDisplayId(), right);
    EXPECT_EQ(capture_->displayPixelSize(left), std::make_pair(int64_t(320), int64_t(480)));
    EXPECT_EQ(capture_->displayPixelSize(12345), std::nullopt);

    // A stream of the right display sees only its half.
    painter_->window(330, 10, 40, 40, red);
    SampleCollector collector;
    auto stream = startStream(ContentFilter::forDisplay(right), plainConfig(), collector);
    auto sample = collector.waitForNext(0);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->imageBuffer->width(), 320);
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 20, 20), 0xffff0000u);

    // When the monitor goes away the stream ends at its next change.
    free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, painter_->root(), right)));
    painter_->window(400, 100, 20, 20, green);
    EXPECT_EQ(collector.waitForStop(), CaptureError::Kind::sourceGone);
}

TEST_F(X11CaptureTest, ListsWindowsWithTheirApplicationsFrontToBack)
{
    const xcb_window_t back = painter_->window(10, 10, 200, 150, red);
    painter_->setText(back, XCB_ATOM_WM_NAME, "Back window");
    painter_->setText(back, XCB_ATOM_WM_CLASS, std::string("back\0Backapp\0", 13));
    painter_->setPid(back, uint32_t(getpid()));
    const xcb_window_t front = painter_->window(50, 60, 120, 100, green);
    painter_->setText(front, XCB_ATOM_WM_CLASS, std::string("front\0Frontapp\0", 15));
    const xcb_window_t popup = painter_->window(5, 5, 120, 120, blue, /*overrideRedirect=*/true);
    const xcb_window_t hidden = painter_->window(0, 0, 300, 300, blue, false, /*map=*/false);
    painter_->sync();

    auto content = capture_->shareableContent(false, true);
    std::vector<uint32_t> ids;
    for (const WindowInfo& w : content->windows) {
        ids.push_back(w.windowId);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t> { popup, front, back }));
    const WindowInfo& b = content->windows[2];
    EXPECT_EQ(b.frame, (CaptureRect { 10, 10, 200, 150 }));
    EXPECT_EQ(b.title, "Back window");
    EXPECT_EQ(b.windowLayer, 0);
    EXPECT_TRUE(b.isOnScreen);
    ASSERT_TRUE(b.owningApplication);
    EXPECT_EQ(b.owningApplication->processId, getpid());
    EXPECT_EQ(b.owningApplication->bundleIdentifier, capture_->currentApplicationIdentifier());
    EXPECT_EQ(b.owningApplication->applicationName, "Backapp");
    // Without a process, the window's class names its application.
    ASSERT_TRUE(content->windows[1].owningApplication);
    EXPECT_EQ(content->windows[1].owningApplication->bundleIdentifier, "Frontapp");
    EXPECT_EQ(content->windows[1].title, std::nullopt);
    EXPECT_EQ(content->windows[0].windowLayer, 101);
    EXPECT_EQ(content->applications.size(), 2u);

    auto all = capture_->shareableContent(false, false);
    EXPECT_EQ(all->windows.size(), 4u);
    auto described = capture_->windowDescription(hidden);
    ASSERT_TRUE(described);
    EXPECT_FALSE(described->isOnScreen);
    EXPECT_EQ(capture_->windowDescription(0x7fffff0), std::nullopt);
    EXPECT_EQ(capture_->runningApplication(getpid())->processId, getpid());
}

TEST_F(X11CaptureTest, CapturesPixelsAndDeliversNewFramesOnlyOnDamage)
{
    const xcb_window_t w = painter_->window(100, 50, 200, 100, red);
    SampleCollector collector;
    auto stream = startStream(ContentFilter::forDisplay(capture_->mainDisplayId()), plainConfig(), collector);

    auto first = collector.waitForNext(0);
    ASSERT_TRUE(first);
    const PixelBuffer& picture = *first->imageBuffer;
    ASSERT_EQ(picture.format(), PixelFormat::Bgra);
    ASSERT_EQ(picture.width(), 640);
    ASSERT_EQ(picture.height(), 480);
    EXPECT_EQ(pixelAt(picture, 150, 80), 0xffff0000u);
    EXPECT_EQ(pixelAt(picture, 10, 10), 0xff000000u);
    ASSERT_TRUE(first->info);
    EXPECT_EQ(first->info->status, FrameStatus::complete);
    EXPECT_EQ(first->info->contentRect, (CaptureRect { 0, 0, 640, 480 }));
    EXPECT_EQ(first->info->scaleFactor, 1.0);
    EXPECT_EQ(first->info->dirtyRects, (std::vector<CaptureRect> { { 0, 0, 640, 480 } }));

    // A still screen gives nothing more.
    const size_t seen = collector.count();
    EXPECT_FALSE(collector.waitForNext(seen, std::chrono::milliseconds(300)));

    painter_->fill(w, 10, 20, 30, 40, green);
    auto next = collector.waitForNext(seen);
    ASSERT_TRUE(next);
    EXPECT_EQ(pixelAt(*next->imageBuffer, 100 + 15, 50 + 30), 0xff00ff00u);
    EXPECT_EQ(pixelAt(*next->imageBuffer, 150, 80), 0xffff0000u);
    ASSERT_FALSE(next->info->dirtyRects.empty());
    const CaptureRect& d = next->info->dirtyRects.front();
    EXPECT_LE(d.x, 110);
    EXPECT_LE(d.y, 70);
    EXPECT_GE(d.x + d.width, 140);
    EXPECT_GE(d.y + d.height, 110);
    EXPECT_GT(next->presentationTimeNs, first->presentationTimeNs);
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
}

TEST_F(X11CaptureTest, WindowSourceCapturesTheWindowEvenWhenCoveredAndCrops)
{
    const xcb_window_t target = painter_->window(40, 40, 160, 120, red);
    painter_->fill(target, 80, 0, 80, 120, blue); // right half blue
    painter_->window(0, 0, 120, 120, green); // covers part of the left half

    SampleCollector collector;
    auto stream = startStream(ContentFilter::forWindow(target), plainConfig(), collector);
    auto sample = collector.waitForNext(0);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->imageBuffer->width(), 160);
    ASSERT_EQ(sample->imageBuffer->height(), 120);
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 10, 10), 0xffff0000u); // under the green window
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 120, 60), 0xff0000ffu);

    // Crop to the right half and scale it into 40 × 60.
    StreamConfiguration config = plainConfig();
    config.sourceRect = CaptureRect { 80, 0, 80, 120 };
    config.width = 40;
    config.height = 60;
    const size_t seen = collector.count();
    stream->updateConfiguration(config);
    auto cropped = collector.waitForNext(seen);
    ASSERT_TRUE(cropped);
    ASSERT_EQ(cropped->imageBuffer->width(), 40);
    ASSERT_EQ(cropped->imageBuffer->height(), 60);
    EXPECT_EQ(pixelAt(*cropped->imageBuffer, 0, 0), 0xff0000ffu);
    EXPECT_EQ(pixelAt(*cropped->imageBuffer, 39, 59), 0xff0000ffu);
    EXPECT_EQ(cropped->info->contentRect, (CaptureRect { 0, 0, 80, 120 }));
    EXPECT_DOUBLE_EQ(cropped->info->scaleFactor, 0.5);
    stream->stop();
}

TEST_F(X11CaptureTest, ClosingTheCapturedWindowEndsTheStream)
{
    const xcb_window_t target = painter_->window(40, 40, 100, 100, red);
    SampleCollector collector;
    auto stream = startStream(ContentFilter::forWindow(target), plainConfig(), collector);
    ASSERT_TRUE(collector.waitForNext(0));
    xcb_destroy_window(painter_->c(), target);
    painter_->sync();
    EXPECT_EQ(collector.waitForStop(), CaptureError::Kind::sourceGone);

    // Unknown sources fail at start with a typed error.
    auto gone = capture_->createStream(ContentFilter::forWindow(target), plainConfig(), nullptr);
    try {
        gone->start();
        FAIL() << "start of a closed window succeeded";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::sourceGone);
    }
    auto noDisplay = capture_->createStream(ContentFilter::forDisplay(424242), plainConfig(), nullptr);
    EXPECT_THROW(noDisplay->start(), CaptureError);
}

TEST_F(X11CaptureTest, AWindowResizedWhileItsPictureIsReadGivesWholePicturesOfEitherSize)
{
    // The captured window grows and shrinks as fast as another client can resize it, each resize
    // answered before the next, until 100 pictures were taken meanwhile (or 200,000 resizes). A
    // resize that lands while a picture is read must not be painted into that picture's buffer
    // at the new size: every picture has one of the two sizes and is the window's red throughout.
    const xcb_window_t target = painter_->window(40, 40, 100, 80, red);
    std::mutex lock;
    std::condition_variable changed;
    int pictures = 0, misshapen = 0, wrong = 0;
    bool rested = false; // a picture of the size set after the last resize
    auto stream = capture_->createStream(ContentFilter::forWindow(target), plainConfig(), nullptr);
    stream->addOutput(StreamOutputType::screen, [&](const CaptureSample& sample, StreamOutputType) {
        if (!sample.imageBuffer)
            return;
        const PixelBuffer& p = *sample.imageBuffer;
        const int w = int(p.width()), h = int(p.height());
        const bool shaped = (w == 100 && h == 80) || (w == 600 && h == 400) || (w == 300 && h == 200);
        const bool red = shaped && pixelAt(p, 0, 0) == 0xffff0000u && pixelAt(p, w - 1, h - 1) == 0xffff0000u
            && pixelAt(p, w / 2, h / 2) == 0xffff0000u;
        std::lock_guard guard(lock);
        misshapen += shaped ? 0 : 1;
        wrong += shaped && !red ? 1 : 0;
        rested = rested || (w == 300 && h == 200 && red);
        ++pictures;
        changed.notify_all();
    });
    stream->start();
    const auto taken = [&] {
        std::lock_guard guard(lock);
        return pictures;
    };
    std::thread resizer([&] {
        xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
        for (int i = 0; i < 200'000 && !xcb_connection_has_error(c) && (i % 64 || taken() < 100); ++i) {
            const uint32_t size[] = { i % 2 ? 600u : 100u, i % 2 ? 400u : 80u };
            xcb_configure_window(c, target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        const uint32_t last[] = { 300, 200 };
        xcb_configure_window(c, target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, last);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    });
    resizer.join();
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return rested; }))
            << "no picture at the size set last";
    }
    stream->stop();
    EXPECT_GE(pictures, 100);
    EXPECT_EQ(misshapen, 0) << misshapen << " of " << pictures << " pictures had neither size";
    EXPECT_EQ(wrong, 0) << wrong << " of " << pictures << " pictures were not the window's red throughout";
}

TEST_F(X11CaptureTest, CursorIsDrawnAndItsPositionReported)
{
    StreamConfiguration config = plainConfig();
    config.showsCursor = true;
    xcb_warp_pointer(painter_->c(), XCB_NONE, painter_->root(), 0, 0, 0, 0, 200, 150);
    painter_->sync();
    SampleCollector collector;
    auto stream = startStream(ContentFilter::forDisplay(capture_->mainDisplayId()), config, collector);
    auto sample = collector.waitFor(0, [](const CaptureSample& s) {
        return s.info && s.info->cursorPosition == CapturePoint { 200, 150 };
    });
    ASSERT_TRUE(sample);
    // Something other than the black root is drawn around the hot spot.
    bool drawn = false;
    for (int y = 150 - 16; y < 150 + 16 && !drawn; ++y) {
        for (int x = 200 - 16; x < 200 + 16 && !drawn; ++x) {
            drawn = pixelAt(*sample->imageBuffer, x, y) != 0xff000000u;
        }
    }
    EXPECT_TRUE(drawn);

    // Moving the pointer alone makes a new frame.
    const size_t seen = collector.count();
    xcb_warp_pointer(painter_->c(), XCB_NONE, painter_->root(), 0, 0, 0, 0, 400, 300);
    painter_->sync();
    EXPECT_TRUE(collector.waitFor(seen, [](const CaptureSample& s) {
        return s.info && s.info->cursorPosition == CapturePoint { 400, 300 };
    }));
    stream->stop();
}

TEST_F(X11CaptureTest, ExceptedWindowsAndOtherApplicationsAreBlankedOut)
{
    const xcb_window_t secret = painter_->window(20, 20, 100, 100, red);
    const xcb_window_t mine = painter_->window(300, 20, 100, 100, green);
    painter_->setPid(mine, uint32_t(getpid()));
    const xcb_window_t other = painter_->window(20, 300, 100, 100, blue);
    painter_->setPid(other, 1);

    SampleCollector collector;
    auto stream = startStream(
        ContentFilter::forDisplay(capture_->mainDisplayId(), { secret }), plainConfig(), collector);
    auto sample = collector.waitForNext(0);
    ASSERT_TRUE(sample);
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 50, 50), 0xff000000u);
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 350, 50), 0xff00ff00u);
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 50, 350), 0xff0000ffu);

    const size_t seen = collector.count();
    stream->updateContentFilter(
        ContentFilter::forDisplayIncluding(capture_->mainDisplayId(), { int32_t(getpid()) }));
    // A frame already in flight may still carry the old filter: the first under the new one.
    auto only = collector.waitFor(
        seen, [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 50, 350) == 0xff000000u; });
    ASSERT_TRUE(only);
    EXPECT_EQ(pixelAt(*only->imageBuffer, 350, 50), 0xff00ff00u);
    EXPECT_EQ(pixelAt(*only->imageBuffer, 50, 350), 0xff000000u);
    EXPECT_EQ(pixelAt(*only->imageBuffer, 50, 50), 0xffff0000u); // no known process: kept
    stream->stop();
}

TEST_F(X11CaptureTest, ExceptedCoversShowTheWindowsAndWallpaperUnderThem)
{
    // The root pixmap a wallpaper setter publishes, a window, and a cover over both.
    const xcb_pixmap_t wallpaper = xcb_generate_id(painter_->c());
    xcb_create_pixmap(painter_->c(), 24, wallpaper, painter_->root(), 640, 480);
    painter_->fill(wallpaper, 0, 0, 640, 480, 0x804020);
    xcb_change_property(painter_->c(), XCB_PROP_MODE_REPLACE, painter_->root(),
        painter_->atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 32, 1, &wallpaper);
    const xcb_window_t under = painter_->window(40, 40, 100, 100, blue);
    const xcb_window_t cover = painter_->window(0, 0, 400, 300, red, true);
    painter_->fill(cover, 0, 0, 400, 300, red);

    SampleCollector collector;
    auto stream = startStream(
        ContentFilter::forDisplay(capture_->mainDisplayId(), { cover }), plainConfig(), collector);
    auto sample = collector.waitFor(
        0, [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 60, 60) == 0xff0000ffu; });
    ASSERT_TRUE(sample) << "the window under the cover";
    EXPECT_EQ(pixelAt(*sample->imageBuffer, 300, 200), 0xff804020u) << "the wallpaper under the cover";
    // A change under the cover reaches the picture although the screen shows none of it.
    painter_->fill(under, 0, 0, 100, 100, green);
    EXPECT_TRUE(collector.waitFor(collector.count(),
        [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 60, 60) == 0xff00ff00u; }));
    stream->stop();
}

// Every picture of a stream, judged as it comes and let go at once.
class PictureJudge {
public:
    explicit PictureJudge(std::function<bool(const PixelBuffer&)> wrong)
        : wrong_(std::move(wrong))
    {
    }
    ScreenCaptureStream::SampleHandler handler()
    {
        return [this](const CaptureSample& sample, StreamOutputType) {
            if (!sample.imageBuffer)
                return;
            std::lock_guard guard(lock_);
            wrongs_ += wrong_(*sample.imageBuffer) ? 1 : 0;
            ++pictures_;
            judged_.notify_all();
        };
    }
    // Waits (at most 5 s) for more than `count` pictures; whether there were.
    bool waitForMoreThan(int count)
    {
        std::unique_lock guard(lock_);
        return judged_.wait_for(guard, std::chrono::seconds(5), [&] { return pictures_ > count; });
    }
    int pictures() const { return pictures_; }
    int wrongs() const { return wrongs_; }

private:
    std::function<bool(const PixelBuffer&)> wrong_;
    std::mutex lock_;
    std::condition_variable judged_;
    std::atomic<int> pictures_ { 0 };
    std::atomic<int> wrongs_ { 0 };
};

TEST_F(X11CaptureTest, HiddenWindowsAreInNoPictureFromBeforeTheyAreMapped)
{
    // A window manager's frame (grey) around a client that is hidden before it is first shown,
    // and another client shown before it is hidden.
    const xcb_window_t frame = painter_->window(100, 100, 200, 120, 0x808080);
    const xcb_window_t client = painter_->window(10, 20, 150, 80, red, false, false, frame);
    const xcb_window_t late = painter_->window(400, 300, 100, 100, blue);
    HiddenWindows::set({ client });
    struct Reset {
        ~Reset() { HiddenWindows::set({}); }
    } reset;
    const auto clientRed = [](const PixelBuffer& p) { return pixelAt(p, 180, 160) == 0xffff0000u; };
    PictureJudge judge(clientRed);
    auto stream = capture_->createStream(
        ContentFilter::forDisplay(capture_->mainDisplayId()), plainConfig(), nullptr);
    stream->addOutput(StreamOutputType::screen, judge.handler());
    SampleCollector collector;
    auto watching
        = startStream(ContentFilter::forDisplay(capture_->mainDisplayId()), plainConfig(), collector);
    stream->start();
    const auto filledWhole = [](const CaptureSample& s) {
        for (const auto& [x, y] : { std::pair { 100, 100 }, { 299, 219 }, { 180, 160 }, { 105, 210 } })
            if (pixelAt(*s.imageBuffer, x, y) != HiddenWindows::fill)
                return false;
        return pixelAt(*s.imageBuffer, 450, 350) == 0xff0000ffu;
    };
    ASSERT_TRUE(collector.waitFor(0, filledWhole)) << "the frame around the hidden client is filled";
    // Shown while the streams run: never in a picture, not even the first after the map.
    // Each change's picture is looked for from before the change (it may come before the count
    // is read); a mark drawn after the map tells the pictures that follow it.
    size_t seen = collector.count();
    painter_->map(client);
    painter_->fill(client, 0, 0, 150, 80, red);
    painter_->fill(painter_->root(), 600, 0, 40, 40, blue);
    EXPECT_TRUE(collector.waitFor(seen, [&](const CaptureSample& s) {
        return filledWhole(s) && pixelAt(*s.imageBuffer, 620, 20) == 0xff0000ffu;
    }));
    // Hidden while shown: gone from the next picture on.
    seen = collector.count();
    HiddenWindows::set({ client, late });
    painter_->fill(late, 0, 0, 100, 100, green);
    EXPECT_TRUE(collector.waitFor(seen,
        [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 450, 350) == HiddenWindows::fill; }));
    // A window capture of the frame holds its client: filled there too.
    SampleCollector ofFrame;
    auto frameStream = startStream(ContentFilter::forWindow(frame), plainConfig(), ofFrame);
    auto framePicture = ofFrame.waitForNext(0);
    ASSERT_TRUE(framePicture);
    EXPECT_EQ(pixelAt(*framePicture->imageBuffer, 80, 60), HiddenWindows::fill);
    frameStream->stop();
    // The judged stream's thread may lag the watching one's on a loaded machine: its pictures of
    // the changes above are waited for.
    EXPECT_TRUE(judge.waitForMoreThan(1));
    stream->stop();
    EXPECT_GT(judge.pictures(), 1);
    EXPECT_EQ(judge.wrongs(), 0) << "the hidden client was in " << judge.wrongs() << " pictures";
    // No longer hidden: the windows come back.
    seen = collector.count();
    HiddenWindows::set({});
    EXPECT_TRUE(collector.waitFor(seen, [](const CaptureSample& s) {
        return pixelAt(*s.imageBuffer, 180, 160) == 0xffff0000u
            && pixelAt(*s.imageBuffer, 110, 110) == 0xff808080u;
    })) << "the client and its frame once no longer hidden";
    watching->stop();
}

// How many pixels of `picture` are `rgb` (opaque).
int pixelsOf(const PixelBuffer& picture, uint32_t rgb)
{
    int found = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(picture.planeData(0) + size_t(y) * picture.planeStride(0));
        found += int(std::count(row, row + picture.width(), 0xff000000u | rgb));
    }
    return found;
}

TEST_F(X11CaptureTest, HiddenWindowsMovingFastAreInNoPicture)
{
    // A window manager's frame (grey) holding a hidden client (red), moved as fast as another
    // client can: between two places far apart, and dragged 20 pixels a step. Every picture taken
    // meanwhile holds neither colour anywhere, and the frame's place is filled.
    // Over a window that never draws again (no background, as many programs' windows are), what
    // the frame uncovers keeps its pixels on the screen: those places stay filled.
    struct Road {
        const char* name;
        int steps; // the frame's places, one after another, back and forth
        int dx, dy; // from one place to the next
        bool overSilentWindow;
    };
    for (const Road road : { Road { "jumps", 2, 380, 320, false }, Road { "drag", 12, 20, 20, false },
             Road { "jumps over a silent window", 2, 300, 320, true } }) {
        SCOPED_TRACE(road.name);
        xcb_window_t silent = 0;
        if (road.overSilentWindow) {
            silent = xcb_generate_id(painter_->c());
            const uint32_t none = XCB_BACK_PIXMAP_NONE;
            xcb_create_window(painter_->c(), XCB_COPY_FROM_PARENT, silent, painter_->root(), 0, 0, 560, 480, 0,
                XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP, &none);
            painter_->map(silent);
            painter_->fill(silent, 0, 0, 560, 480, green);
        }
        const xcb_window_t frame = painter_->window(20, 20, 200, 120, 0x808080);
        const xcb_window_t client = painter_->window(10, 20, 150, 80, red, false, true, frame);
        HiddenWindows::set({ client });
        struct Reset {
            ~Reset() { HiddenWindows::set({}); }
        } reset;
        std::mutex lock;
        std::condition_variable changed;
        int pictures = 0, shown = 0, filled = 0;
        bool rested = false; // a picture taken after the last move
        auto stream = capture_->createStream(
            ContentFilter::forDisplay(capture_->mainDisplayId()), plainConfig(), nullptr);
        stream->addOutput(StreamOutputType::screen, [&](const CaptureSample& sample, StreamOutputType) {
            if (!sample.imageBuffer)
                return;
            const PixelBuffer& p = *sample.imageBuffer;
            const bool holds = pixelsOf(p, red) + pixelsOf(p, 0x808080) > 0;
            const bool fills = pixelsOf(p, HiddenWindows::fill & 0xffffff) >= 200 * 120;
            const bool late = pixelAt(p, 620, 20) == 0xff0000ffu;
            std::lock_guard guard(lock);
            shown += holds;
            filled += fills;
            rested = rested || late;
            ++pictures;
            changed.notify_all();
        });
        stream->start();
        // The mover: its own connection, each move answered before the next, until 100 pictures
        // were taken meanwhile (or 200,000 moves).
        const auto taken = [&] {
            std::lock_guard guard(lock);
            return pictures;
        };
        std::thread mover([&] {
            xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
            for (int i = 0; i < 200'000 && !xcb_connection_has_error(c) && (i % 64 || taken() < 100); ++i) {
                const int step = (i / (road.steps - 1)) % 2 ? road.steps - 1 - i % (road.steps - 1)
                                                            : i % (road.steps - 1);
                const uint32_t at[] = { uint32_t(20 + step * road.dx), uint32_t(20 + step * road.dy) };
                xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            }
            xcb_disconnect(c);
        });
        mover.join();
        // A mark drawn after the last move: the picture that shows it was taken at rest.
        painter_->fill(painter_->root(), 600, 0, 40, 40, blue);
        {
            std::unique_lock guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return rested; }))
                << "no picture after the moves";
        }
        stream->stop();
        EXPECT_GE(pictures, 100);
        EXPECT_GT(filled, 0) << "the frame's place was never filled";
        EXPECT_EQ(shown, 0) << "the hidden frame or client was in " << shown << " of " << pictures
                            << " pictures";
        xcb_destroy_window(painter_->c(), frame);
        if (silent)
            xcb_destroy_window(painter_->c(), silent);
        painter_->sync();
    }
}

// What a hidden window uncovered stays tainted until drawn again, where the window itself lies
// stays tainted whatever was drawn, and the pieces stay few. Judged point by point.
TEST(X11CaptureAreasTest, TaintLastsUntilAnotherDrawsWhereTheHiddenWindowIsNot)
{
    const CaptureRect picture { 0, 0, 100, 100 };
    std::vector<CaptureRect> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({ double(i * 2), 0, 1, 1 });
    struct Case {
        const char* name;
        std::vector<CaptureRect> tainted, drawn, visited;
        std::vector<std::pair<int, int>> in, out; // points inside and outside the answer
    };
    for (const Case& c : std::vector<Case> {
             { "untouched taint stays", { { 10, 10, 20, 20 } }, {}, {}, { { 15, 15 } }, { { 40, 40 } } },
             { "drawn over, gone", { { 10, 10, 20, 20 } }, { { 0, 0, 50, 50 } }, {}, {}, { { 15, 15 } } },
             { "drawn over in part, the rest stays", { { 10, 10, 20, 20 } }, { { 10, 10, 10, 20 } }, {},
                 { { 25, 15 } }, { { 15, 15 } } },
             { "where it lies stays whatever was drawn", { { 10, 10, 20, 20 } }, { { 0, 0, 100, 100 } },
                 { { 60, 60, 10, 10 }, { 10, 10, 20, 20 } }, { { 15, 15 }, { 65, 65 } }, { { 40, 40 } } },
             { "clipped to the picture", {}, {}, { { 90, 90, 30, 30 } }, { { 95, 95 } }, {} },
             { "many pieces: their bounding box", many, {}, {}, { { 0, 0 }, { 40, 0 }, { 78, 0 } }, { { 40, 5 } } },
         }) {
        SCOPED_TRACE(c.name);
        const auto still = stillTainted(c.tainted, c.drawn, c.visited, picture);
        EXPECT_LE(still.size(), 32u);
        const auto covers = [&](int x, int y) {
            return std::any_of(still.begin(), still.end(), [&](const CaptureRect& r) {
                return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            });
        };
        for (const auto& [x, y] : c.in)
            EXPECT_TRUE(covers(x, y)) << x << "," << y;
        for (const auto& [x, y] : c.out)
            EXPECT_FALSE(covers(x, y)) << x << "," << y;
    }
}

TEST_F(X11CaptureTest, InputDevicesAreToldPhysicalFromXTest)
{
    auto conn = x11::XcbConnection::open(server_->display());
    ASSERT_TRUE(conn);
    const auto kinds = x11::inputDeviceKinds(*conn);
    std::map<x11::InputDeviceKind, int> counted;
    for (const auto& [id, kind] : kinds) {
        ++counted[kind];
        EXPECT_EQ(x11::inputDeviceKind(*conn, id), kind) << "device " << id;
    }
    // Xvfb: the core pointer and keyboard, their XTEST slaves and its own two devices.
    EXPECT_EQ(counted[x11::InputDeviceKind::master], 2);
    EXPECT_EQ(counted[x11::InputDeviceKind::xtest], 2);
    EXPECT_EQ(counted[x11::InputDeviceKind::physical], 2);
    EXPECT_EQ(x11::inputDeviceKind(*conn, 999), x11::InputDeviceKind::unknown);
}

TEST(X11InputDeviceKindTest, MastersXTestSlavesAndTheRest)
{
    using x11::InputDeviceKind;
    EXPECT_EQ(x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, "Virtual core pointer", false),
        InputDeviceKind::master);
    EXPECT_EQ(x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER, "Virtual core XTEST pointer", true),
        InputDeviceKind::xtest);
    // Either mark is enough: the name of another master's, the property of a renamed one.
    EXPECT_EQ(x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER, "second XTEST pointer", false),
        InputDeviceKind::xtest);
    EXPECT_EQ(
        x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE, "pen", true), InputDeviceKind::xtest);
    EXPECT_EQ(x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER, "Logitech USB Mouse", false),
        InputDeviceKind::physical);
    EXPECT_EQ(x11::inputDeviceKind(XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE, "Wacom pen", false),
        InputDeviceKind::physical);
    EXPECT_EQ(x11::inputDeviceKind(0, "", false), InputDeviceKind::unknown);
}

TEST_F(X11CaptureTest, ConvertsToNv12AndPlacesContentWithoutScalingUp)
{
    painter_->window(0, 0, 640, 480, 0xffffff);
    StreamConfiguration config = plainConfig();
    config.pixelFormat = PixelFormat::Nv12Video;
    config.width = 1280;
    config.height = 960;
    config.scalesToFit = false;
    SampleCollector collector;
    auto stream = startStream(ContentFilter::forDisplay(capture_->mainDisplayId()), config, collector);
    auto sample = collector.waitForNext(0);
    ASSERT_TRUE(sample);
    const PixelBuffer& picture = *sample->imageBuffer;
    ASSERT_EQ(picture.format(), PixelFormat::Nv12Video);
    ASSERT_EQ(picture.width(), 1280);
    EXPECT_EQ(sample->info->contentRect, (CaptureRect { 0, 0, 640, 480 }));
    EXPECT_EQ(sample->info->scaleFactor, 1.0);
    // White content at the origin (video-range luma 235), black beyond it (16).
    EXPECT_NEAR(picture.planeData(0)[100 * picture.planeStride(0) + 100], 235, 2);
    EXPECT_NEAR(picture.planeData(0)[700 * picture.planeStride(0) + 1000], 16, 2);
    stream->stop();
}

TEST_F(X11CaptureTest, HeldPicturesBeyondTheQueueDepthAreDroppedAndCounted)
{
    const xcb_window_t w = painter_->window(0, 0, 100, 100, red);
    StreamConfiguration config = plainConfig();
    config.queueDepth = 1;
    SampleCollector collector; // holds every picture it receives
    auto stream = startStream(ContentFilter::forDisplay(capture_->mainDisplayId()), config, collector);
    ASSERT_TRUE(collector.waitForNext(0));
    // One picture held; queue depth 1 leaves one more segment to fill, then frames are dropped.
    for (int i = 0; i < 4 && stream->droppedFrames() == 0; ++i) {
        const size_t seen = collector.count();
        painter_->fill(w, 0, 0, 100, 100, uint32_t(0x100000 * (i + 1)));
        collector.waitForNext(seen, std::chrono::milliseconds(500));
    }
    EXPECT_GT(stream->droppedFrames(), 0u);
    // Letting go of the pictures brings frames back, with the change that was held over.
    collector.clear();
    painter_->fill(w, 0, 0, 10, 10, green);
    EXPECT_TRUE(collector.waitFor(
        0, [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 5, 5) == 0xff00ff00u; }));
    stream->stop();
}

// What the X server shows in `drawable` (width × height from its origin), as 0x00RRGGBB.
std::vector<uint32_t> shownPixels(xcb_connection_t* c, xcb_drawable_t drawable, int width, int height)
{
    std::vector<uint32_t> out;
    auto* reply = xcb_get_image_reply(c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, uint16_t(width), uint16_t(height), ~0u),
        nullptr);
    if (!reply) {
        return out;
    }
    const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
    out.assign(data, data + size_t(width) * size_t(height));
    free(reply);
    for (uint32_t& p : out) {
        p &= 0xffffffu;
    }
    return out;
}

// Pixels of `picture` that differ from `shown` (or are not opaque), outside `skip`.
int differingPixels(
    const PixelBuffer& picture, const std::vector<uint32_t>& shown, std::optional<CaptureRect> skip)
{
    int differing = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (skip && x >= skip->x && x < skip->x + skip->width && y >= skip->y
                && y < skip->y + skip->height) {
                continue;
            }
            const uint32_t p = pixelAt(picture, x, y);
            differing += (p >> 24) != 0xff || (p & 0xffffffu) != shown[size_t(y) * picture.width() + x];
        }
    }
    return differing;
}

// Every picture equals the screen after many small changes in different places (narrow areas,
// full-width bands, overlaps), whether the pictures are held (so each buffer of the ring is
// brought up to date from a different age) or let go at once, and with a moving cursor whose
// old image must not stay behind. A small change reads only a small part of the screen. A stream
// that starts with YUV output (whose pictures never read the padding byte) and moves to BGRA gives
// whole, opaque BGRA pictures from its first one on.
TEST_F(X11CaptureTest, PartialChangesLandExactlyAndReadOnlyWhatChanged)
{
    struct Case {
        const char* name;
        bool window;
        bool cursor;
        int holdRounds; // pictures are let go every this many rounds
        int yuvRounds = 0; // the first rounds in NV12, then BGRA
    };
    const Case cases[] = {
        { "display, pictures held", false, false, 3 },
        { "display, pictures let go", false, false, 1 },
        { "window, pictures held", true, false, 3 },
        { "display with a moving cursor", false, true, 2 },
        { "display, NV12 then BGRA, pictures held", false, false, 3, 5 },
    };
    constexpr int width = 640, height = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A background of distinct cells, so a part left stale shows.
        const xcb_window_t target = painter_->window(0, 0, width, height, 0x202020);
        for (int y = 0; y < height; y += 30) {
            for (int x = 0; x < width; x += 40) {
                painter_->fill(
                    target, x, y, 40, 30, (uint32_t(x) * 131u + uint32_t(y) * 71u) * 0x010305u & 0xffffffu);
            }
        }
        StreamConfiguration config = plainConfig();
        config.showsCursor = c.cursor;
        config.queueDepth = 3;
        if (c.yuvRounds > 0)
            config.pixelFormat = PixelFormat::Nv12Video;
        SampleCollector collector;
        auto stream = startStream(c.window ? ContentFilter::forWindow(target)
                                           : ContentFilter::forDisplay(capture_->mainDisplayId()),
            config, collector);
        ASSERT_TRUE(collector.waitForNext(0));
        const xcb_drawable_t source = c.window ? target : painter_->root();
        for (int i = 0; i < 14; ++i) {
            if (i % c.holdRounds == 0) {
                collector.clear();
            }
            const uint32_t colour = 0x400000u + uint32_t(i) * 0x0b1327u;
            const bool band = i % 4 == 3;
            const int x = band ? 0 : (37 * i) % 560;
            const int y = (53 * i + 11) % 420;
            const int w = band ? width : 5 + 9 * (i % 5);
            const int h = band ? 6 : 3 + 7 * (i % 3);
            const int px = (97 * i + 40) % 560, py = (61 * i + 40) % 400;
            if (c.cursor) {
                xcb_warp_pointer(
                    painter_->c(), XCB_NONE, painter_->root(), 0, 0, 0, 0, int16_t(px), int16_t(py));
            }
            if (c.yuvRounds > 0 && i == c.yuvRounds) {
                config.pixelFormat = PixelFormat::Bgra;
                stream->updateConfiguration(config);
                collector.clear();
            }
            painter_->fill(target, x, y, w, h, colour);
            if (i < c.yuvRounds) {
                ASSERT_TRUE(collector.waitFor(0,
                    [&](const CaptureSample& s) {
                        return s.imageBuffer->format() == PixelFormat::Nv12Video;
                    }))
                    << "round " << i;
                continue;
            }
            const auto sample = collector.waitFor(0, [&](const CaptureSample& s) {
                return s.imageBuffer->format() == PixelFormat::Bgra
                    && pixelAt(*s.imageBuffer, x + w / 2, y + h / 2) == (0xff000000u | colour)
                    && (!c.cursor
                        || (s.info && s.info->cursorPosition == CapturePoint { double(px), double(py) }));
            });
            ASSERT_TRUE(sample) << "round " << i;
            std::optional<CaptureRect> skip;
            if (c.cursor) {
                skip = CaptureRect { double(px - 40), double(py - 40), 80, 80 };
            }
            EXPECT_EQ(differingPixels(
                          *sample->imageBuffer, shownPixels(painter_->c(), source, width, height), skip),
                0)
                << "round " << i;
        }
        auto* x11 = dynamic_cast<X11CaptureStream*>(stream.get());
        ASSERT_NE(x11, nullptr);
        collector.clear();
        const uint64_t before = x11->copiedPixels();
        painter_->fill(target, 300, 200, 20, 20, 0x123456);
        ASSERT_TRUE(collector.waitFor(
            0, [](const CaptureSample& s) { return pixelAt(*s.imageBuffer, 310, 210) == 0xff123456u; }));
        const uint64_t copied = x11->copiedPixels() - before;
        EXPECT_GT(copied, 0u);
        EXPECT_LT(copied, uint64_t(width * height / 10)) << "a 20×20 change read " << copied << " pixels";
        stream->stop();
        xcb_destroy_window(painter_->c(), target);
        painter_->sync();
    }
}

} // namespace

// A window the filter leaves out is blanked only where no kept window lies in front of it, so an
// application's window over another's keeps its pixels.
TEST(X11BlankedAreasTest, LeftOutWindowsAreBlankedBehindKeptOnesOnly)
{
    auto area = [](const std::vector<CaptureRect>& rects) {
        double sum = 0;
        for (const auto& r : rects)
            sum += r.width * r.height;
        return sum;
    };
    auto covers = [](const std::vector<CaptureRect>& rects, double x, double y) {
        return std::any_of(rects.begin(), rects.end(), [&](const CaptureRect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        });
    };
    const CaptureRect picture { 0, 0, 100, 100 };
    struct Case {
        const char* name;
        std::vector<StackedWindow> frontToBack;
        double blankedArea;
        std::vector<std::pair<double, double>> blank;
        std::vector<std::pair<double, double>> kept;
    };
    const Case cases[] = {
        { "left out, nothing in front", { { { 10, 10, 20, 20 }, false } }, 400, { { 15, 15 } },
            { { 5, 5 } } },
        { "kept window in front of a left-out one",
            { { { 0, 0, 50, 50 }, true }, { { 25, 25, 50, 50 }, false } }, 2500 - 625, { { 60, 60 } },
            { { 30, 30 }, { 10, 10 } } },
        { "left-out window in front of a kept one",
            { { { 25, 25, 50, 50 }, false }, { { 0, 0, 50, 50 }, true } }, 2500, { { 30, 30 } },
            { { 10, 10 } } },
        { "clipped to the picture", { { { 90, 90, 50, 50 }, false } }, 100, { { 95, 95 } }, {} },
        { "wholly covered", { { { 0, 0, 100, 100 }, true }, { { 10, 10, 10, 10 }, false } }, 0, {},
            { { 15, 15 } } },
    };
    for (const Case& c : cases) {
        const auto blanked = blankedAreas(c.frontToBack, picture);
        EXPECT_DOUBLE_EQ(area(blanked), c.blankedArea) << c.name;
        for (const auto& [x, y] : c.blank)
            EXPECT_TRUE(covers(blanked, x, y)) << c.name << " at " << x << "," << y;
        for (const auto& [x, y] : c.kept)
            EXPECT_FALSE(covers(blanked, x, y)) << c.name << " at " << x << "," << y;
    }
}

// The areas read again for a buffer: whole pixels inside the picture, each changed pixel read
// exactly once, and one whole read when the changes cover most of the picture or are too many
// to read one by one.
TEST(X11AreasToReadTest, ChangedAreasBecomeDisjointWholePixelReads)
{
    constexpr int width = 200, height = 100;
    const CaptureRect whole { 0, 0, width, height };
    std::vector<CaptureRect> scattered;
    for (int i = 0; i < 40; ++i) {
        scattered.push_back({ double(i * 2), double(i), 1, 1 });
    }
    struct Case {
        const char* name;
        std::vector<CaptureRect> changed;
        std::optional<std::vector<CaptureRect>> expected; // when the exact answer matters
    };
    const Case cases[] = {
        { "nothing", {}, std::vector<CaptureRect> {} },
        { "fractions grow to whole pixels", { { 10.5, 20.2, 4, 3.5 } },
            std::vector<CaptureRect> { { 10, 20, 5, 4 } } },
        { "outside the picture", { { -20, -20, 10, 10 }, { 250, 10, 5, 5 } }, std::vector<CaptureRect> {} },
        { "clipped at the edges", { { -5, 95, 10, 10 } }, std::vector<CaptureRect> { { 0, 95, 5, 5 } } },
        { "overlaps read once", { { 10, 10, 30, 20 }, { 20, 15, 30, 20 }, { 10, 10, 30, 20 } },
            std::nullopt },
        { "most of the picture", { { 0, 0, 150, 70 } }, std::vector<CaptureRect> { whole } },
        { "too many pieces: their bounding box", scattered, std::vector<CaptureRect> { { 0, 0, 79, 40 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto areas = areasToRead(c.changed, width, height);
        if (c.expected) {
            EXPECT_EQ(areas, *c.expected);
        }
        std::vector<int> reads(size_t(width) * height, 0);
        for (const CaptureRect& a : areas) {
            ASSERT_EQ(a.x, std::floor(a.x));
            ASSERT_EQ(a.width, std::floor(a.width));
            ASSERT_GE(a.x, 0);
            ASSERT_GE(a.y, 0);
            ASSERT_LE(a.x + a.width, width);
            ASSERT_LE(a.y + a.height, height);
            for (int y = int(a.y); y < int(a.y + a.height); ++y) {
                for (int x = int(a.x); x < int(a.x + a.width); ++x) {
                    ++reads[size_t(y) * width + x];
                }
            }
        }
        for (const CaptureRect& r : c.changed) {
            for (int y = std::max(0, int(r.y)); y < std::min(height, int(std::ceil(r.y + r.height))); ++y) {
                for (int x = std::max(0, int(r.x)); x < std::min(width, int(std::ceil(r.x + r.width))); ++x) {
                    ASSERT_GE(reads[size_t(y) * width + x], 1) << "pixel " << x << "," << y << " not read";
                }
            }
        }
        EXPECT_LE(*std::max_element(reads.begin(), reads.end()), 1) << "a pixel read twice";
    }
}
