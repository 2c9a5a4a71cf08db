// The shared capture on a private Xvfb: every leg's sinks get every frame in registration order,
// RandR monitors that come and go are followed, and a hanging stop is abandoned. Integration
// tests (they start an X server and run xrandr).
#include "engine/streamer/screen_streamer.h"
#include "platform/process_runner.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"
#include "streamer_test_support.h"
#include "support/async_wait.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <tuple>
#include <xcb/xcb.h>

using namespace kovra;
using kovra::platform::CaptureRect;
using kovra::platform::CaptureSample;
using kovra::test::await;
using kovra::test::LogRecorder;
using kovra::test::pumpUntil;
using kovra::test::ScriptedCapture;
using kovra::test::XvfbServer;

namespace {

// A plain X client that paints one window in changing colours, so the capture sees damage.
class Painter {
public:
    explicit Painter(const std::string& display)
    {
        c_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const uint32_t values[] = { 0x202020, 1 };
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 10, 10, 100, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
            values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        sync();
    }
    ~Painter() { xcb_disconnect(c_); }

    void paint(uint32_t rgb)
    {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r { 0, 0, 100, 100 };
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        sync();
    }
    uint32_t atom(const char* name)
    {
        auto* r
            = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const uint32_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

class StreamerX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new XvfbServer(640, 480); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        if (!server_->ok()) {
            GTEST_SKIP() << "Xvfb did not start";
        }
        x11_ = std::shared_ptr<platform::ScreenCapture>(platform::X11ScreenCapture::open(server_->display()));
        ASSERT_TRUE(x11_);
        capture_ = std::make_shared<ScriptedCapture>(x11_);
        displays_ = std::shared_ptr<platform::Displays>(platform::X11Displays::open(server_->display()));
        painter_ = std::make_unique<Painter>(server_->display());

        ScreenStreamerOptions options;
        options.capture = capture_;
        options.displays = displays_;
        options.contentCache = ShareableContentCache::make(capture_, std::chrono::milliseconds(0));
        options.hooks.log = log_.sink();
        options.reArmTick = 0.1;
        options.switchPollInterval = 0.02;
        options.restartStopLimit = 0.3;
        options.hooks.reArmPause = [](int64_t) { return 0.2; };
        streamer_ = ScreenStreamer::create(true, options);
    }
    void TearDown() override
    {
        if (streamer_) {
            capture_->releaseStops();
            await(streamer_->stop());
            streamer_.reset();
        }
        xrandr({ "--delmonitor", "LATE" });
    }

    bool xrandr(const std::vector<std::string>& arguments)
    {
        platform::ProcessSpec job;
        job.program = "xrandr";
        job.arguments = { "-d", server_->display() };
        job.arguments.insert(job.arguments.end(), arguments.begin(), arguments.end());
        return platform::runProcess(job, std::chrono::seconds(10), 1 << 16).status.succeeded();
    }

    static XvfbServer* server_;
    std::shared_ptr<platform::ScreenCapture> x11_;
    std::shared_ptr<ScriptedCapture> capture_;
    std::shared_ptr<platform::Displays> displays_;
    std::unique_ptr<Painter> painter_;
    LogRecorder log_;
    std::shared_ptr<ScreenStreamer> streamer_;
};

XvfbServer* StreamerX11Test::server_ = nullptr;

} // namespace

TEST_F(StreamerX11Test, EveryLegsSinksGetEveryFrameInRegistrationOrder)
{
    // Held by the sinks: frames still in flight when the test body ends must not touch its stack.
    struct Calls {
        std::mutex mutex;
        std::vector<std::pair<std::string, int64_t>> calls;
    };
    auto shared = std::make_shared<Calls>();
    std::mutex& mutex = shared->mutex;
    auto& calls = shared->calls;
    auto record = [shared](std::string who) {
        return [shared, who](const CaptureSample& s) {
            std::lock_guard lock(shared->mutex);
            shared->calls.emplace_back(who, s.presentationTimeNs);
        };
    };
    streamer_->setOnSampleBuffer(record("own"));
    streamer_->addVideoSink(record("lan"));
    streamer_->addVideoSink(record("relay"));
    await(streamer_->start());
    EXPECT_EQ(streamer_->pointPixelScale(), 1.0);
    EXPECT_EQ(streamer_->baseOutputSize(), std::make_pair(int64_t(640), int64_t(480)));
    for (uint32_t i = 1; i <= 5; ++i) {
        const int64_t before = streamer_->frameCount();
        painter_->paint(0x100000 * i);
        ASSERT_TRUE(pumpUntil([&] { return streamer_->frameCount() > before; }));
    }
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex);
        return calls.size() >= size_t(3 * streamer_->frameCount());
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size() % 3, 0u);
    for (size_t i = 0; i < calls.size(); i += 3) {
        EXPECT_EQ(calls[i].first, "own");
        EXPECT_EQ(calls[i + 1].first, "lan");
        EXPECT_EQ(calls[i + 2].first, "relay");
        EXPECT_EQ(calls[i].second, calls[i + 1].second);
        EXPECT_EQ(calls[i].second, calls[i + 2].second);
        if (i > 0) {
            EXPECT_GT(calls[i].second, calls[i - 3].second);
        }
    }
    EXPECT_GE(calls.size() / 3, 5u);
}

TEST_F(StreamerX11Test, FollowsAMonitorThatComesLateAndLeavesWhenItGoes)
{
    await(streamer_->start());
    const uint32_t main = streamer_->capturedDisplayID();
    const uint32_t late = painter_->atom("LATE");

    await(streamer_->switchDisplay(late));
    EXPECT_EQ(streamer_->capturedDisplayID(), main);
    EXPECT_TRUE(log_.has("switched capture to display " + std::to_string(main) + " (640x480) — display "
        + std::to_string(late) + " was asked for and is not up yet; watching for it"))
        << log_.dump();

    ASSERT_TRUE(xrandr({ "--setmonitor", "LATE", "320/100x240/75+320+0", "none" }));
    ASSERT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == late && streamer_->hasStream(); },
        std::chrono::seconds(8)))
        << log_.dump();
    EXPECT_TRUE(log_.has("capture: display " + std::to_string(late)
        + " is up now — moving capture onto it from " + std::to_string(main)));
    EXPECT_EQ(streamer_->baseOutputSize(), std::make_pair(int64_t(320), int64_t(240)));
    const auto listed = await(streamer_->listDisplays());
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const DisplayInfo& d) {
        return d == DisplayInfo { late, 320, 240, 320, 0, displays_->mainDisplayId() == late };
    }));

    // The monitor goes: the stream ends at its next change, and the restart substitutes main.
    const int64_t before = streamer_->frameCount();
    ASSERT_TRUE(xrandr({ "--delmonitor", "LATE" }));
    painter_->paint(0x00ff00);
    ASSERT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == main && streamer_->hasStream(); },
        std::chrono::seconds(8)))
        << log_.dump();
    EXPECT_TRUE(log_.has("capture: display " + std::to_string(late) + " is GONE — substituting "
        + std::to_string(main) + " (640x480)"))
        << log_.dump();
    painter_->paint(0x0000ff);
    EXPECT_TRUE(pumpUntil([&] { return streamer_->frameCount() > before; }));
}

TEST_F(StreamerX11Test, AHangingStopIsAbandonedAndFramesResume)
{
    // New pictures the sinks got (repeats of a still picture share the one before).
    struct Counted {
        std::atomic<int> frames { 0 };
        const void* last = nullptr; // the sinks' thread only
    };
    auto counted = std::make_shared<Counted>();
    std::atomic<int>& frames = counted->frames;
    streamer_->addVideoSink([counted](const CaptureSample& s) {
        if (s.imageBuffer.get() != counted->last) {
            counted->last = s.imageBuffer.get();
            ++counted->frames;
        }
    });
    await(streamer_->start());
    painter_->paint(0xff0000);
    ASSERT_TRUE(pumpUntil([&] { return frames > 0; }));

    capture_->stopsHang = true;
    await(streamer_->restartCapture(false));
    EXPECT_TRUE(log_.has(
        "capture restart: the capture stream's stop did not return within 0.3s — abandoning the old stream"))
        << log_.dump();
    EXPECT_TRUE(streamer_->hasStream());
    // The abandoned stream still runs until its stop returns; only the new one feeds the sinks.
    for (uint32_t colour : { 0x00ff00u, 0x0000ffu }) {
        const int seen = frames;
        painter_->paint(colour);
        ASSERT_TRUE(pumpUntil([&] { return frames > seen; }));
    }
    const int64_t count = streamer_->frameCount();
    EXPECT_LE(frames.load(), count);
    capture_->releaseStops();
}

namespace {

// BGRA colour (0xRRGGBB) of one pixel of a captured picture.
uint32_t pixelAt(const platform::PixelBuffer& picture, int x, int y)
{
    const uint8_t* p = picture.planeData(0) + size_t(y) * size_t(picture.planeStride(0)) + size_t(x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}

} // namespace

TEST_F(StreamerX11Test, ACropArrivesInTheFramesAndItsEchoCarriesTheAppliedPixelSize)
{
    struct Seen {
        std::mutex mutex;
        std::vector<std::tuple<CaptureRect, int, int, int>> echoes;
        platform::PixelBuffer::Ptr latest;
    };
    auto seen = std::make_shared<Seen>(); // held by the sinks, which may outlive the test body
    std::mutex& mutex = seen->mutex;
    auto& echoes = seen->echoes;
    auto& latest = seen->latest;
    streamer_->addCropSink([seen](const CaptureRect& r, int w, int h, int v) {
        std::lock_guard lock(seen->mutex);
        seen->echoes.emplace_back(r, w, h, v);
    });
    streamer_->addVideoSink([seen](const CaptureSample& s) {
        std::lock_guard lock(seen->mutex);
        seen->latest = s.imageBuffer;
    });
    streamer_->setFullChroma(true); // BGRA pictures, read back below
    await(streamer_->start());
    painter_->paint(0x00ff00); // the window at (10, 10), 100 × 100

    struct Case {
        CaptureRect crop;
        int v;
        int pxW;
        int pxH;
        bool showsWindow; // at picture point (50, 50)
    };
    const Case cases[] = {
        { { 0, 0, 0.25, 0.25 }, 1, 160, 120, true },
        { { 0.5, 0.5, 0.5, 0.5 }, 2, 320, 240, false },
    };
    for (const Case& c : cases) {
        size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = echoes.size();
        }
        streamer_->setCrop(c.crop, c.v, "viewer-a");
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex);
            return echoes.size() > before;
        })) << log_.dump();
        {
            std::lock_guard lock(mutex);
            const auto& [rect, w, h, v] = echoes.back();
            EXPECT_EQ(rect, c.crop);
            EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.pxW, c.pxH));
            EXPECT_EQ(v, c.v);
        }
        EXPECT_EQ(streamer_->appliedCrop(), c.crop);
        painter_->paint(0x00ff00);
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex);
            return latest && latest->width() == c.pxW && latest->height() == c.pxH;
        })) << log_.dump();
        std::lock_guard lock(mutex);
        EXPECT_EQ(pixelAt(*latest, 50, 50) == 0x00ff00, c.showsWindow);
    }
    EXPECT_TRUE(log_.has("crop echo on frame: +") || log_.has("crop echo via backstop")) << log_.dump();
}

TEST_F(StreamerX11Test, FrameRateRequestsAreAppliedAndMeasured)
{
    struct Stamps {
        std::mutex mutex;
        std::vector<int64_t> stamps; // presentation times handed to the sink
    };
    auto shared = std::make_shared<Stamps>(); // held by the sink, which may outlive the test body
    std::mutex& mutex = shared->mutex;
    auto& stamps = shared->stamps;
    streamer_->addVideoSink([shared](const CaptureSample& s) {
        std::lock_guard lock(shared->mutex);
        shared->stamps.push_back(s.presentationTimeNs);
    });
    await(streamer_->start());
    streamer_->setFPS(10);
    EXPECT_EQ(streamer_->maxFPS(), 10);
    EXPECT_TRUE(log_.has("fps: requested=10 applied=10 → capturing at 10 fps")) << log_.dump();

    // A screen that changes all the time is captured no faster than the asked rate.
    std::atomic<bool> painting { true };
    std::thread painter([&] {
        Painter own(server_->display());
        for (uint32_t i = 0; painting && i < 2000; ++i) {
            own.paint(0x010101 * (i % 200));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    size_t from = 0;
    {
        std::lock_guard lock(mutex);
        from = stamps.size();
    }
    const auto began = std::chrono::steady_clock::now();
    pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    size_t moving = 0;
    {
        std::lock_guard lock(mutex);
        moving = stamps.size() - from;
    }
    EXPECT_LE(double(moving), 10 * seconds + 2);
    EXPECT_GE(moving, 3u);

    // Constant rate on a still screen: the last picture goes out again once per 100 ms slot.
    streamer_->setConstantFPS(true);
    pumpUntil([] { return false; }, std::chrono::milliseconds(700)); // past the hold after the change
    painting = false;
    painter.join();
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex);
        from = stamps.size();
    }
    const auto stillBegan = std::chrono::steady_clock::now();
    pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    const double stillSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - stillBegan).count();
    std::lock_guard lock(mutex);
    const size_t repeats = stamps.size() - from;
    EXPECT_LE(double(repeats), 10 * stillSeconds + 2);
    EXPECT_GE(repeats, 3u) << log_.dump();
    for (size_t i = from + 1; i < stamps.size(); ++i) {
        const int64_t step = stamps[i] - stamps[i - 1];
        EXPECT_GT(step, 0);
        EXPECT_EQ(step % 100'000'000, 0) << "repeats keep the 10 fps slots: " << step;
    }
}
