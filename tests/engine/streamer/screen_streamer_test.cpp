// The shared capture on the simulated desktop: sinks and the primer, stream start sizing, display
// choice, failed starts and streams that keep stopping, restarts, park and the small decisions.
#include "engine/displays/viewer_display.h"
#include "engine/streamer/capture_exclusions.h"
#include "engine/streamer/constant_rate.h"
#include "engine/streamer/screen_capture_kit_gate.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/codec/kovra_still_signal.h"
#include "platform/display_configuration.h"
#include "platform/paths.h"
#include "platform/sim/sim_displays.h"
#include "platform/sim/sim_power.h"
#include "platform/sim/sim_screen_capture.h"
#include "platform/video_decompression.h"
#include "streamer_test_support.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

using namespace kovra;
using kovra::platform::CaptureRect;
using kovra::platform::CaptureSample;
using kovra::platform::SimDisplays;
using kovra::platform::SimScreenCapture;
using kovra::test::await;
using kovra::test::LogRecorder;
using kovra::test::pumpUntil;
using kovra::test::ScriptedCapture;

namespace {

class StreamerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<SimScreenCapture>();
        capture_ = std::make_shared<ScriptedCapture>(sim_);
        displays_ = std::make_shared<SimDisplays>();
    }
    void TearDown() override
    {
        if (streamer_) {
            capture_->releaseStops();
            await(streamer_->stop());
        }
        CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, {});
        CaptureExclusions::set(CaptureExclusions::Owner::curtain, {});
    }

    std::shared_ptr<ScreenStreamer> make(bool captureOnly = true, ScreenStreamerHooks hooks = {})
    {
        ScreenStreamerOptions options;
        options.hooks = std::move(hooks);
        options.capture = capture_;
        options.displays = displays_;
        options.contentCache = cache_ = ShareableContentCache::make(capture_, std::chrono::milliseconds(0));
        options.hooks.log = log_.sink();
        options.reArmTick = 0.05;
        options.switchPollInterval = 0.01;
        options.ownScreenPollInterval = 0.01;
        options.standInAppearInterval = 0.01;
        options.restartStopLimit = 0.3;
        options.hooks.reArmPause = [](int64_t) { return 0.3; };
        streamer_ = ScreenStreamer::create(captureOnly, options);
        return streamer_;
    }

    // Two displays on the sim desktop: 1 (main, 1512 × 982 points) and 2 beside it.
    void twoDisplays()
    {
        sim_->setDisplays(
            { { 1, 1512, 982, { 0, 0, 1512, 982 }, "one" }, { 2, 800, 600, { 1512, 0, 800, 600 }, "two" } },
            1);
        displays_->setDisplays(
            { { 1, { 0, 0, 1512, 982 }, platform::DisplayMode { 1512, 982, 3024, 1964 } },
                { 2, { 1512, 0, 800, 600 }, platform::DisplayMode { 800, 600, 800, 600 } } },
            1);
    }

    std::shared_ptr<SimScreenCapture> sim_;
    std::shared_ptr<ScriptedCapture> capture_;
    std::shared_ptr<SimDisplays> displays_;
    std::shared_ptr<ScreenStreamer> streamer_;
    std::shared_ptr<ShareableContentCache::Cache> cache_;
    LogRecorder log_;
};

platform::ShareableContent contentOf(std::vector<uint32_t> ids)
{
    platform::ShareableContent content;
    for (uint32_t id : ids) {
        content.displays.push_back(
            { id, 100 * id, 50 * id, { 0, 0, double(100 * id), double(50 * id) }, "" });
    }
    return content;
}

} // namespace

TEST_F(StreamerTest, ResolveDisplayPrefersTheAskedOneThenMainThenFirst)
{
    auto streamer = make();
    displays_->setDisplays({ { 1, {}, {} }, { 2, {}, {} }, { 3, {}, {} } }, 2);
    struct Case {
        std::vector<uint32_t> listed;
        std::optional<uint32_t> preferred;
        uint32_t chosen;
        bool gone;
    };
    const Case cases[] = {
        { { 1, 2, 3 }, 3, 3, false },
        { { 1, 2, 3 }, 9, 2, true },
        { { 1, 3 }, 9, 1, true },
        { { 1, 3 }, std::nullopt, 1, false },
        { { 3, 2 }, std::nullopt, 2, false },
    };
    for (const Case& c : cases) {
        const int before = log_.count("is GONE");
        EXPECT_EQ(streamer->resolveDisplay(contentOf(c.listed), c.preferred).displayId, c.chosen);
        EXPECT_EQ(log_.count("is GONE") - before, c.gone ? 1 : 0);
    }
    EXPECT_TRUE(log_.has(
        "capture: display 9 is GONE — substituting 2 (200x100). Input maps to the captured display, "
        "so the viewer is being re-synced; a rebind nobody announced is how clicks end up on another "
        "screen."));
    try {
        streamer->resolveDisplay(contentOf({}), 1);
        ADD_FAILURE() << "a display was chosen from none";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e.domain(), "kovra");
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "no display");
    }
}

TEST_F(StreamerTest, StreamStartSizesTheOutputFromTheDisplaysLiveShape)
{
    twoDisplays();
    struct Case {
        std::optional<platform::DisplayMode> mode;
        int maxDimension;
        std::pair<int64_t, int64_t> output;
        const char* line;
        bool liveShapeLine;
    };
    const Case cases[] = {
        { platform::DisplayMode { 1512, 982, 3024, 1964 }, 0, { 3024, 1964 },
            "capture: display 1 1512x982 pt @2.0x → encoding 3024x1964 px native (maxDimension=0)", false },
        { platform::DisplayMode { 1512, 982, 3024, 1964 }, 1920, { 1920, 1246 },
            "capture: display 1 1512x982 pt @2.0x → encoding 1920x1246 px native (maxDimension=1920)",
            false },
        { std::nullopt, 0, { 3024, 1964 }, "capture: display 1 1512x982 pt @2.0x", false },
        { platform::DisplayMode { 1728, 1117, 1728, 1117 }, 0, { 1728, 1116 },
            "capture: display 1 1728x1117 pt @1.0x → encoding 1728x1116 px", true },
    };
    auto streamer = make();
    for (const Case& c : cases) {
        displays_->setMode(1, c.mode);
        streamer->setMaxDimension(c.maxDimension);
        await(streamer->switchDisplay(1));
        EXPECT_EQ(streamer->baseOutputSize(), c.output);
        EXPECT_TRUE(log_.has(c.line)) << log_.dump();
        const auto config = sim_->lastStartedConfiguration();
        ASSERT_TRUE(config);
        EXPECT_EQ(std::make_pair(int64_t(config->width), int64_t(config->height)), c.output);
        EXPECT_EQ(config->minimumFrameInterval, std::chrono::nanoseconds(1'000'000'000 / 60));
        EXPECT_EQ(config->queueDepth, 8);
        EXPECT_EQ(config->pixelFormat, platform::PixelFormat::Nv12Video);
    }
    EXPECT_EQ(
        log_.count("is listed at 1512x982 pt but is live at 1728x1117 pt (resized after the list was read); "
                   "sizing to the live shape so the picture and the clicks agree"),
        1);
    EXPECT_EQ(streamer->appliedCrop(), (CaptureRect { 0, 0, 1, 1 }));
}

TEST_F(StreamerTest, SinksGetFramesInRegistrationOrderAndThePrimerIsStampedAfterTheLast)
{
    auto streamer = make();
    EXPECT_FALSE(streamer->pushOneFrame()); // nothing captured yet
    std::mutex mutex;
    std::vector<std::pair<int, int64_t>> got;
    auto sinkOf = [&](int leg) {
        return [&, leg](const CaptureSample& s) {
            std::lock_guard lock(mutex);
            got.emplace_back(leg, s.presentationTimeNs);
        };
    };
    const QUuid a = streamer->addVideoSink(sinkOf(1));
    const QUuid b = streamer->addVideoSink(sinkOf(2));
    const QUuid c = streamer->addVideoSink(sinkOf(3));
    EXPECT_NE(a, b);
    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return streamer->frameCount() > 0; }));
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex);
        return got.size() >= 3;
    }));
    streamer->removeSinks({});
    streamer->removeSinks({ b, b, QUuid::createUuid() });
    await(streamer->stop()); // no new frames while the primer is checked
    {
        std::lock_guard lock(mutex);
        got.clear();
    }
    ASSERT_TRUE(streamer->pushOneFrame());
    ASSERT_TRUE(streamer->pushOneFrame());
    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[1].first, 3);
    EXPECT_EQ(got[0].second, got[1].second);
    EXPECT_EQ(got[2].second - got[0].second, 1'000'000'000 / 60);
    (void)c;
}

TEST_F(StreamerTest, AFailedStartLeavesNoStreamAndTheWatchdogRevivesTheCapture)
{
    auto streamer = make();
    capture_->failStarts = 1;
    EXPECT_THROW(await(streamer->start()), platform::CaptureError);
    EXPECT_FALSE(streamer->hasStream());
    EXPECT_TRUE(streamer->wantCapture());
    ASSERT_TRUE(pumpUntil([&] { return streamer->hasStream() && streamer->frameCount() > 0; }))
        << log_.dump();
    EXPECT_TRUE(log_.has("re-arm: capture dead (attempt 1, next in 0s) → recreating"));
    EXPECT_EQ(streamer->reArmAttempts(), 0); // the good start began the series anew
    EXPECT_FALSE(streamer->captureStalled());
}

TEST_F(StreamerTest, AStreamThatKeepsStoppingIsRecreatedOnlyAtTheWatchdogsPauses)
{
    auto streamer = make();
    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return streamer->frameCount() > 0; }));
    // A stream that delivered is recreated at once.
    const int startsBefore = capture_->starts;
    sim_->stopStreamsWithError(platform::CaptureError(platform::CaptureError::Kind::needsRestart, "lost"));
    ASSERT_TRUE(pumpUntil([&] { return capture_->starts > startsBefore && streamer->hasStream(); }))
        << log_.dump();
    EXPECT_TRUE(log_.has("capture stream stopped: lost — recreating"));

    // From now on every stream ends before its first frame: no tight loop, the re-arm paces it.
    capture_->stopAfterStart = true;
    const int loopStart = capture_->starts;
    const auto loopBegan = std::chrono::steady_clock::now();
    // The stop is repeated until it takes: one sent while the recreated stream is still being
    // registered finds nothing to stop.
    auto lastStop = loopBegan - std::chrono::seconds(1);
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (capture_->starts == loopStart
                && std::chrono::steady_clock::now() - lastStop > std::chrono::milliseconds(300)) {
                lastStop = std::chrono::steady_clock::now();
                sim_->stopStreamsWithError(
                    platform::CaptureError(platform::CaptureError::Kind::needsRestart, "lost"));
            }
            return capture_->starts - loopStart >= 2
                && log_.has("re-arm: capture dead (attempt 2, next in 0s) → recreating");
        },
        std::chrono::seconds(10)))
        << log_.dump();
    pumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    // Paced, not a tight loop: a handful of attempts a second at most, however slow the machine.
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - loopBegan).count();
    EXPECT_LE(capture_->starts - loopStart, 4 + int(4 * seconds)) << log_.dump();
    capture_->stopAfterStart = false;
    ASSERT_TRUE(pumpUntil([&] { return streamer->hasStream(); }, std::chrono::seconds(5)));
}

TEST_F(StreamerTest, TwoRestartsAtOnceMakeOneStreamAndAHungStopIsAbandoned)
{
    auto streamer = make();
    // Held by the sink: frames still in flight when the test body ends must not touch its stack.
    auto counted = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& frames = *counted;
    streamer->addVideoSink([counted](const CaptureSample&) { ++*counted; });
    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return frames > 0; }));
    capture_->stopsHang = true;
    const int starts = capture_->starts;
    auto first = streamer->restartCapture(false);
    auto second = streamer->restartCapture(false); // returns at once
    await(std::move(second), std::chrono::milliseconds(100));
    await(std::move(first));
    EXPECT_EQ(capture_->starts, starts + 1);
    EXPECT_TRUE(log_.has(
        "capture restart: the capture stream's stop did not return within 0.3s — abandoning the old stream"))
        << log_.dump();
    const int seen = frames;
    sim_->paintDisplay(1, { 0, 0, 10, 10 }, 0xffff0000);
    EXPECT_TRUE(pumpUntil([&] { return frames > seen; }));
    EXPECT_FALSE(streamer->restarting());
    capture_->releaseStops();
}

TEST_F(StreamerTest, SwitchToADisplayThatNeverShowsUpWatchesForItAndMovesWhenItComes)
{
    twoDisplays();
    auto streamer = make();
    std::vector<uint32_t> told;
    streamer->addCapturedDisplayChangedHandler(QUuid::createUuid(), [&](uint32_t id) { told.push_back(id); });
    await(streamer->start());
    EXPECT_EQ(streamer->capturedDisplayID(), 1u);

    await(streamer->switchDisplay(2));
    EXPECT_EQ(streamer->capturedDisplayID(), 2u);
    EXPECT_TRUE(log_.has("switched capture to display 2 (800x600)"));

    await(streamer->switchDisplay(5));
    EXPECT_EQ(streamer->capturedDisplayID(), 1u);
    EXPECT_TRUE(
        log_.has("switched capture to display 1 (1512x982) — display 5 was asked for and is not up yet; "
                 "watching for it"));
    sim_->setDisplays(
        { { 1, 1512, 982, { 0, 0, 1512, 982 }, "one" }, { 5, 640, 480, { 1512, 0, 640, 480 }, "five" } }, 1);
    displays_->setDisplays(
        { { 1, { 0, 0, 1512, 982 }, std::nullopt }, { 5, { 1512, 0, 640, 480 }, std::nullopt } }, 1);
    ASSERT_TRUE(pumpUntil([&] { return streamer->capturedDisplayID() == 5; }, std::chrono::seconds(5)))
        << log_.dump();
    EXPECT_TRUE(log_.has("capture: display 5 is up now — moving capture onto it from 1")) << log_.dump();
    EXPECT_EQ(told, (std::vector<uint32_t> { 2, 1, 5 }));
    EXPECT_EQ(streamer->selectedDisplayID(), 5u);
}

TEST_F(StreamerTest, LateWatchWithNoChecksGivesUpAtOnce)
{
    auto streamer = make();
    streamer->watchForLateDisplay(7, 0, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return log_.has("never appeared"); }));
    EXPECT_TRUE(log_.has("capture: display 7 never appeared; staying on 1"));
}

TEST_F(StreamerTest, OwnScreenThatDoesNotComeBackLeavesCaptureOnTheMainDisplay)
{
    twoDisplays();
    std::vector<uint32_t> rebuilds;
    ScreenStreamerOptions own;
    own.capture = capture_;
    own.displays = displays_;
    own.contentCache = ShareableContentCache::make(capture_, std::chrono::milliseconds(0));
    own.hooks.log = log_.sink();
    own.switchPollInterval = 0.005;
    own.ownScreenPollInterval = 0.005;
    own.hooks.viewerDisplayActiveId = [] { return uint32_t(9); };
    own.hooks.rebuildIfGone = [&](uint32_t id) {
        rebuilds.push_back(id);
        return uint32_t(0);
    };
    streamer_ = ScreenStreamer::create(true, own);
    // A switch to the own screen whose stream fails to start leaves it selected.
    capture_->failStarts = 1;
    EXPECT_THROW(await(streamer_->switchDisplay(9)), platform::CaptureError);
    await(streamer_->start());
    EXPECT_EQ(rebuilds, (std::vector<uint32_t> { 9 }));
    EXPECT_TRUE(
        log_.has("capture: Kovra's own screen 9 is not listed (asleep, or the X server took it away); waking the "
                 "display and waiting for it before capturing any other screen"));
    EXPECT_TRUE(
        log_.has("capture: Kovra's own screen 9 did not come back within 10 s; capturing the main display "
                 "meanwhile and moving back the moment it returns"));
    EXPECT_EQ(streamer_->capturedDisplayID(), 1u);
}

// The program's own road: the adopted viewer display that the system dropped is made again from
// its plan while capture waits for it, and capture moves onto the new one.
TEST_F(StreamerTest, OwnScreenThatIsGoneIsMadeAgainFromItsPlan)
{
    twoDisplays();
    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    ViewerDisplay::useConfiguration(config);
    std::vector<uint32_t> made { 9, 2 }; // the adopted display, then the one made again (listed)
    size_t creates = 0;
    ViewerDisplay::Provider provider;
    provider.create = [&](uint32_t, uint32_t, uint32_t, bool, const std::string&) {
        return creates < made.size() ? made[creates++] : uint32_t(0);
    };
    provider.destroy = [] {};
    provider.current = [&] { return creates ? made[creates - 1] : uint32_t(0); };
    provider.note = [] { return std::string(); };
    provider.hasRealScreen = [] { return true; };
    ViewerDisplay::setProvider(provider);
    ASSERT_EQ(ViewerDisplay::adopt(*ViewerDisplay::plan(1600, 1000, 1.0, {}, {}, {})), 9u);

    // The own-screen hooks the programs give their capture.
    ScreenStreamerHooks hooks;
    ViewerDisplay::captureHooks(hooks);
    auto streamer = make(true, std::move(hooks));
    capture_->failStarts = 1; // the switch fails to start, leaving display 9 selected
    EXPECT_THROW(await(streamer->switchDisplay(9)), platform::CaptureError);
    await(streamer->start());
    EXPECT_EQ(creates, 2u) << log_.dump();
    EXPECT_TRUE(log_.has("capture: Kovra's own screen 9 did not come back; rebuilt it as 2")) << log_.dump();
    EXPECT_EQ(streamer->capturedDisplayID(), 2u);
    EXPECT_EQ(ViewerDisplay::activeID(), 2u);

    ViewerDisplay::release();
    ViewerDisplay::setProvider(std::nullopt);
    ViewerDisplay::useConfiguration(nullptr);
}

TEST_F(StreamerTest, StandInScreenIsAskedForOnlyWithoutAnyDisplay)
{
    auto streamer = make();
    struct Case {
        bool installed;
        bool makes;
        int listedAtCheck; // 0: never
        const char* line;
    };
    const Case cases[] = {
        { false, false, 0, nullptr },
        { true, false, 0,
            "capture: no display, and the app made no stand-in screen (a real screen counts, or the setting "
            "is off)" },
        { true, true, 3,
            "capture: no display, so the app made a stand-in screen; listed after 3 check(s) → capturing "
            "it" },
        { true, true, 0,
            "capture: the app made a stand-in screen but the X server still lists none after 2.5s; the "
            "re-arm keeps trying" },
    };
    for (const Case& c : cases) {
        sim_->setDisplays({}, 0);
        int reads = 0;
        const int listedAt = c.listedAtCheck;
        auto counting = std::make_shared<ShareableContentCache::Cache>(
            std::chrono::seconds(0), [&, listedAt]() -> QCoro::Task<platform::ShareableContentPtr> {
                ++reads;
                auto content = std::make_shared<platform::ShareableContent>();
                if (listedAt && reads >= listedAt) {
                    content->displays.push_back({ 1, 10, 10, { 0, 0, 10, 10 }, "" });
                }
                co_return content;
            });
        ScreenStreamerOptions options;
        options.capture = capture_;
        options.displays = displays_;
        options.contentCache = counting;
        options.hooks.log = log_.sink();
        options.standInAppearInterval = 0.001;
        auto s = ScreenStreamer::create(true, options);
        if (c.installed) {
            ScreenStreamer::setMakeScreenWhenNone([makes = c.makes] { return makes; });
        } else {
            ScreenStreamer::setMakeScreenWhenNone({});
        }
        const size_t before = log_.lines().size();
        await(s->askAppForScreen(std::make_shared<platform::ShareableContent>()));
        const auto lines = log_.lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.line);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    ScreenStreamer::setMakeScreenWhenNone({});
    EXPECT_FALSE(ScreenStreamer::shouldAskForScreen(1, true));
    EXPECT_FALSE(ScreenStreamer::shouldAskForScreen(0, false));
    (void)streamer;
}

TEST_F(StreamerTest, CableParkLogsOnlyWhenTheParkChangesAndWakeClearsIt)
{
    int intents = 0;
    ScreenStreamerOptions options;
    options.capture = capture_;
    options.displays = displays_;
    options.hooks.log = log_.sink();
    options.hooks.applyIdleIntent = [&] { ++intents; };
    streamer_ = ScreenStreamer::create(true, options);
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    streamer_->setCablePark(true, a);
    streamer_->setCablePark(true, b);
    streamer_->setCablePark(false, a);
    EXPECT_EQ(log_.count("cable display: this capture is parked (the cable carries the picture)"), 1);
    EXPECT_EQ(log_.count("no longer parked"), 0);
    EXPECT_TRUE(streamer_->holdsCablePark(b));
    streamer_->setCablePark(false, b);
    EXPECT_EQ(log_.count("cable display: this capture is no longer parked for the cable"), 1);
    EXPECT_EQ(intents, 4);

    streamer_->setCablePark(true, a);
    streamer_->wakeAndRestart("ping without a frame");
    EXPECT_FALSE(streamer_->isCableParked());
    EXPECT_TRUE(log_.has("capture: waking the display and restarting (ping without a frame)"));
    EXPECT_TRUE(log_.has(
        "cable display: this capture is no longer parked for the cable (a viewer asked for a frame)"));
    ASSERT_TRUE(pumpUntil([&] { return streamer_->hasStream(); }));
}

TEST(StreamerDecisionsTest, EvenEdgesPixelFormatAndFirstFrameWatch)
{
    struct Edges {
        double w, h;
        int64_t ew, eh;
    };
    for (const Edges& e :
        { Edges { 1246.98, 1920.0, 1246, 1920 }, Edges { 1.0, 2.6, 2, 2 }, Edges { 3.4, 5.5, 2, 6 } }) {
        EXPECT_EQ(ScreenStreamer::evenEdges(e.w, e.h), std::make_pair(e.ew, e.eh));
    }

    struct Format {
        const char* env; // nullptr: unset
        bool fullChroma;
        platform::PixelFormat format;
    };
    const Format formats[] = { { nullptr, false, platform::PixelFormat::Nv12Video },
        { nullptr, true, platform::PixelFormat::Bgra }, { "1", false, platform::PixelFormat::Bgra },
        { "true", false, platform::PixelFormat::Nv12Video },
        { "0", false, platform::PixelFormat::Nv12Video } };
    for (const Format& f : formats) {
        if (f.env) {
            setenv("KOVRA_CAPTURE_BGRA", f.env, 1);
        } else {
            unsetenv("KOVRA_CAPTURE_BGRA");
        }
        EXPECT_EQ(ScreenStreamer::capturePixelFormat(f.fullChroma), f.format) << (f.env ? f.env : "unset");
    }
    unsetenv("KOVRA_CAPTURE_BGRA");

    const auto t0 = std::chrono::system_clock::now();
    using namespace std::chrono_literals;
    EXPECT_TRUE(FirstFrameWatchdog::decide(0, true, false, t0, t0 + 12001ms, 12.0));
    EXPECT_FALSE(FirstFrameWatchdog::decide(0, true, false, t0, t0 + 12s, 12.0));
    EXPECT_FALSE(FirstFrameWatchdog::decide(1, true, false, t0, t0 + 60s, 12.0));
    EXPECT_FALSE(FirstFrameWatchdog::decide(0, true, true, t0, t0 + 60s, 12.0));
    EXPECT_FALSE(FirstFrameWatchdog::decide(0, false, false, t0, t0 + 60s, 12.0));
    EXPECT_FALSE(FirstFrameWatchdog::decide(0, true, false, std::nullopt, t0 + 60s, 12.0));

    FirstFrameHealState heal;
    using Action = FirstFrameHealState::Action;
    const Action expected[]
        = { Action::restart, Action::restart, Action::restart, Action::backoff, Action::backoff };
    for (Action a : expected) {
        EXPECT_EQ(heal.recordStall(), a);
    }
    EXPECT_EQ(heal.consecutiveStalls, 3);
    heal.reset();
    EXPECT_EQ(heal.recordStall(), Action::restart);
}

TEST(StreamerDecisionsTest, DisplayInfoJsonNeedsAllSixKeys)
{
    const DisplayInfo info { 5, 1920, 1080, -1920, 0, true };
    EXPECT_EQ(DisplayInfo::fromJson(info.toJson().dump()), info);
    EXPECT_EQ(DisplayInfo::fromJson(R"({"id":5,"w":1,"h":2,"x":3,"y":4,"main":false,"extra":1})"),
        (DisplayInfo { 5, 1, 2, 3, 4, false }));
    for (const char* bad :
        { R"({"id":5,"w":1,"h":2,"x":3,"y":4})", R"({"id":5,"w":"1","h":2,"x":3,"y":4,"main":true})",
            R"({"id":-1,"w":1,"h":2,"x":3,"y":4,"main":true})", "[]", "not json" }) {
        EXPECT_EQ(DisplayInfo::fromJson(bad), std::nullopt) << bad;
    }
}

TEST(SourceFrameGrabTest, OneMarkerGivesOneOwnerOnlyPngAndLinksAreNotFollowed)
{
    kovra::test::TempHome home;
    const auto folder = platform::Paths::applicationSupport();
    auto picture = platform::PixelBuffer::create(8, 6, platform::PixelFormat::Bgra);
    picture->fillBlack();

    SourceFrameGrab::maybeWrite(picture); // no marker: nothing
    EXPECT_FALSE(std::filesystem::exists(folder / "frame-grabs"));

    // A planted link at every name the grab could take in the next seconds.
    platform::Paths::ensurePrivateFolder(folder / "frame-grabs");
    const std::filesystem::path victim = std::filesystem::path(home.path().toStdString()) / "victim";
    std::ofstream(victim) << "keep";
    const int64_t now = int64_t(std::time(nullptr));
    for (int64_t t = now; t < now + 3; ++t) {
        std::filesystem::create_symlink(
            victim, folder / "frame-grabs" / ("source-" + std::to_string(t) + ".png"));
    }
    std::ofstream(folder / "source-grab.request") << "";
    SourceFrameGrab::maybeWrite(picture);
    EXPECT_FALSE(std::filesystem::exists(folder / "source-grab.request"));
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");

    for (const auto& entry : std::filesystem::directory_iterator(folder / "frame-grabs")) {
        std::filesystem::remove(entry.path());
    }
    std::ofstream(folder / "source-grab.request") << "";
    SourceFrameGrab::maybeWrite(picture);
    SourceFrameGrab::maybeWrite(picture); // the marker was used up
    std::vector<std::filesystem::path> pngs;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "frame-grabs")) {
        pngs.push_back(entry.path());
    }
    ASSERT_EQ(pngs.size(), 1u);
    struct stat st { };
    ASSERT_EQ(stat(pngs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 8);
}

TEST_F(StreamerTest, CongestionReportsFoldIntoOneCeilingThatOnlyLowers)
{
    std::vector<int> qualities;
    ScreenStreamerOptions options;
    options.capture = capture_;
    options.displays = displays_;
    options.hooks.log = log_.sink();
    // The congestion policy's fold: any clear lifts; else the mildest cap's tier.
    options.hooks.combineCongestion = [](const std::vector<LegCongestionReport>& reports) {
        std::optional<int> level;
        for (const auto& r : reports) {
            if (!r.cappedLevel) {
                return CongestionCeiling {};
            }
            level = std::min(level.value_or(*r.cappedLevel), *r.cappedLevel);
        }
        if (level == 1) {
            return CongestionCeiling { 1280, std::nullopt };
        }
        if (level == 2) {
            return CongestionCeiling { 960, 15 };
        }
        return CongestionCeiling {};
    };
    options.hooks.setQuality = [&](int maxDim) { qualities.push_back(maxDim); };
    streamer_ = ScreenStreamer::create(true, options);
    int lan = 0;
    int relay = 0;
    int rail = 0;

    streamer_->setCongestionReport(LegCongestionReport { 2 }, &lan, "lan");
    EXPECT_EQ(streamer_->congestionCeiling(), (CongestionCeiling { 960, 15 }));
    EXPECT_EQ(streamer_->maxFPS(), 15);
    EXPECT_TRUE(log_.has("congestion: shared capture ceiling 960px @ 15fps (lan reported capped(level: 2); 1 "
                         "leg(s) reporting)"));
    EXPECT_TRUE(log_.has("fps: congestion ceiling → capturing at 15 fps"));

    streamer_->setCongestionReport(LegCongestionReport { 1 }, &relay, "relay");
    EXPECT_EQ(streamer_->congestionCeiling(), (CongestionCeiling { 1280, std::nullopt }));
    EXPECT_EQ(streamer_->maxFPS(), 60); // back to the rate in force before the first ceiling

    const size_t lines = log_.lines().size();
    streamer_->setCongestionReport(LegCongestionReport { 1 }, &relay, "relay"); // no change
    EXPECT_EQ(log_.lines().size(), lines);
    EXPECT_EQ(qualities.size(), 2u);

    streamer_->setCongestionReport(LegCongestionReport {}, &rail, "rail");
    EXPECT_TRUE(
        log_.has("congestion: shared capture ceiling lifted (rail reported clear; 3 leg(s) reporting)"));
    streamer_->setCongestionReport(std::nullopt, &rail, "rail");
    streamer_->setCongestionReport(std::nullopt, &relay, "relay");
    streamer_->setCongestionReport(std::nullopt, &lan, "lan");
    EXPECT_TRUE(
        log_.has("congestion: shared capture ceiling lifted (lan reported no viewers; 0 leg(s) reporting)"));
    EXPECT_EQ(streamer_->maxFPS(), 60);
    streamer_->setCongestionReport(std::nullopt, &lan, "lan"); // never reported now: nothing
}

namespace {

struct EchoSeen {
    CaptureRect rect;
    int pxW = 0;
    int pxH = 0;
    int v = 0;
};

// Records the crop echoes and the sizes of the frames that follow each one. Held by its sinks,
// so it outlives every sink call.
struct CropWatch : std::enable_shared_from_this<CropWatch> {
    std::mutex mutex;
    std::vector<EchoSeen> echoes;
    std::vector<std::pair<int, int>> frameSizes;
    void attach(ScreenStreamer& streamer)
    {
        streamer.addCropSink([self = shared_from_this()](const CaptureRect& rect, int w, int h, int v) {
            std::lock_guard lock(self->mutex);
            self->echoes.push_back({ rect, w, h, v });
        });
        streamer.addVideoSink([self = shared_from_this()](const CaptureSample& s) {
            std::lock_guard lock(self->mutex);
            if (s.imageBuffer)
                self->frameSizes.emplace_back(s.imageBuffer->width(), s.imageBuffer->height());
        });
    }
    size_t echoCount()
    {
        std::lock_guard lock(mutex);
        return echoes.size();
    }
    EchoSeen lastEcho()
    {
        std::lock_guard lock(mutex);
        return echoes.back();
    }
    std::pair<int, int> lastFrameSize()
    {
        std::lock_guard lock(mutex);
        return frameSizes.empty() ? std::make_pair(0, 0) : frameSizes.back();
    }
};

} // namespace

TEST_F(StreamerTest, ACropIsAppliedAfterItsDelayAndEchoedWithThePixelSizeTheFramesShow)
{
    twoDisplays();
    auto streamer = make();
    // A crop before the stream has a filter is not kept and echoes nothing.
    auto early = std::make_shared<CropWatch>();
    early->attach(*streamer);
    streamer->setCrop({ 0.25, 0.25, 0.5, 0.5 }, 2, "viewer-a");
    pumpUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(early->echoCount(), 0u);

    auto shared = std::make_shared<CropWatch>();
    shared->attach(*streamer);
    CropWatch& watch = *shared;
    await(streamer->start());
    struct Case {
        CaptureRect asked;
        int v;
        CaptureRect inForce;
        int pxW;
        int pxH;
    };
    const Case cases[] = {
        { { 0.25, 0.25, 0.5, 0.5 }, 3, { 0.25, 0.25, 0.5, 0.5 }, 1512, 982 },
        { { 0.1, 0.1, 0.8, 0.8 }, 4, { 0.1, 0.1, 0.8, 0.8 }, 1920, 1246 }, // under the 1920 crop edge
        { { 0.5, 0.5, 0.8, 0.8 }, 5, { 0.2, 0.2, 0.8, 0.8 }, 1920, 1246 }, // moved inside the display
        { { 0.0005, 0, 0.9995, 1 }, 6, { 0.0005, 0, 0.9995, 1 }, 3024, 1964 }, // counts as the full frame
    };
    for (const Case& c : cases) {
        const size_t before = watch.echoCount();
        streamer->setCrop(c.asked, c.v, "viewer-a");
        ASSERT_TRUE(pumpUntil([&] { return watch.echoCount() > before; })) << log_.dump();
        const EchoSeen echo = watch.lastEcho();
        EXPECT_EQ(echo.v, c.v);
        EXPECT_EQ(std::make_pair(echo.pxW, echo.pxH), std::make_pair(c.pxW, c.pxH));
        EXPECT_NEAR(echo.rect.x, c.inForce.x, 1e-9);
        EXPECT_NEAR(echo.rect.width, c.inForce.width, 1e-9);
        EXPECT_NEAR(streamer->appliedCrop().x, c.inForce.x, 1e-9);
        sim_->paintDisplay(1, { 0, 0, 1512, 982 }, 0xff000000u + uint32_t(c.v));
        EXPECT_TRUE(pumpUntil([&] { return watch.lastFrameSize() == std::make_pair(c.pxW, c.pxH); }))
            << log_.dump();
    }
    EXPECT_TRUE(log_.has("crop applied: x=0.250 y=0.250 w=0.500 h=0.500 → 1512x982 px")) << log_.dump();
    EXPECT_TRUE(log_.has("crop applied: FULL"));

    // Three crops within the delay: only the newest is applied and echoed.
    const int applied = log_.count("crop applied:");
    const size_t before = watch.echoCount();
    streamer->setCrop({ 0.1, 0.1, 0.3, 0.3 }, 7, "viewer-a");
    streamer->setCrop({ 0.2, 0.2, 0.3, 0.3 }, 8, "viewer-a");
    streamer->setCrop({ 0.3, 0.3, 0.3, 0.3 }, 9, "viewer-a");
    ASSERT_TRUE(pumpUntil([&] { return watch.echoCount() > before; }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(log_.count("crop applied:"), applied + 1) << log_.dump();
    EXPECT_EQ(watch.lastEcho().v, 9);

    // A frame-rate change re-applies the crop in force and echoes the last version again.
    const size_t reapplied = watch.echoCount();
    streamer->setFPS(30);
    ASSERT_TRUE(pumpUntil([&] { return watch.echoCount() > reapplied; }));
    EXPECT_EQ(watch.lastEcho().v, 9);
    EXPECT_NEAR(watch.lastEcho().rect.x, 0.3, 1e-9);
    EXPECT_TRUE(log_.has("fps: requested=30 applied=30 → capturing at 30 fps")) << log_.dump();

    // The owner leaving gives everybody the full frame.
    EXPECT_TRUE(streamer->viewerLeft("viewer-a"));
    EXPECT_TRUE(log_.has("crop owner viewer-a left → restoring full frame"));
    EXPECT_TRUE(pumpUntil([&] { return streamer->appliedCrop() == CaptureRect { 0, 0, 1, 1 }; }));
    EXPECT_FALSE(streamer->viewerLeft("viewer-b"));
}

TEST_F(StreamerTest, StandbyStopsTheStreamAndLetsTheDisplaySleepUntilAViewerComesBack)
{
    auto power = std::make_shared<platform::SimPower>();
    ScreenStreamerOptions options;
    options.capture = capture_;
    options.displays = displays_;
    options.contentCache = ShareableContentCache::make(capture_, std::chrono::milliseconds(0));
    options.hooks.log = log_.sink();
    options.power = power;
    options.reArmTick = 0.05;
    streamer_ = ScreenStreamer::create(true, options);
    await(streamer_->start());
    EXPECT_TRUE(power->displaySleepPrevented());
    streamer_->setShowsCursor(false, "viewer-a");
    EXPECT_TRUE(log_.has("showsCursor → false (hidden by viewer-a)"));

    streamer_->setStandby(true);
    streamer_->setStandby(true);
    EXPECT_EQ(
        log_.count("idle(no viewer) → stopping capture (recording indicator off; heal paths suspended)"), 1);
    ASSERT_TRUE(pumpUntil([&] { return !streamer_->hasStream(); })) << log_.dump();
    EXPECT_TRUE(pumpUntil([&] { return !power->displaySleepPrevented(); }));
    EXPECT_EQ(power->heldCount(), 0u);
    // The watchdog leaves an idle capture alone.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(streamer_->hasStream());

    // A cable owner keeps it idle when standby ends; the owner letting go brings a viewer back.
    const QUuid cable = QUuid::createUuid();
    streamer_->setCablePark(true, cable);
    streamer_->setStandby(false);
    EXPECT_FALSE(log_.has("viewer connected"));
    streamer_->setCablePark(false, cable);
    EXPECT_TRUE(log_.has("viewer connected → restarting capture"));
    ASSERT_TRUE(pumpUntil([&] { return streamer_->hasStream(); })) << log_.dump();
    EXPECT_EQ(power->declarations(), 1);
    // The display-sleep hold follows the stream start, beside the wake.
    EXPECT_TRUE(pumpUntil([&] { return power->displaySleepPrevented() && power->heldCount() == 2u; }));
    EXPECT_TRUE(sim_->lastStartedConfiguration()->showsCursor); // the idle tail gave the pointer back

    streamer_->setCablePark(true, cable);
    EXPECT_TRUE(log_.has("idle(cable display) → stopping capture"));
    ASSERT_TRUE(pumpUntil([&] { return !streamer_->hasStream(); }));
    EXPECT_EQ(power->heldCount(), 0u);
}

// With the program's cache age, readers within it share one listing: the displays read for a
// joining viewer must not leave the capture restart that follows it an empty list.
TEST_F(StreamerTest, AViewerArrivingJustAfterADisplayListingRestartsTheCapture)
{
    ScreenStreamerOptions options;
    options.capture = capture_;
    options.displays = displays_;
    options.contentCache = ShareableContentCache::make(capture_, std::chrono::seconds(30));
    options.hooks.log = log_.sink();
    options.reArmTick = 0.05;
    options.hooks.reArmPause = [](int64_t) { return 30.0; }; // only the restart itself may bring it back
    streamer_ = ScreenStreamer::create(true, options);
    await(streamer_->start());
    streamer_->setStandby(true);
    ASSERT_TRUE(pumpUntil([&] { return !streamer_->hasStream(); })) << log_.dump();

    for (int read = 0; read < 3; ++read)
        EXPECT_EQ(await(streamer_->listDisplays()).size(), 1u) << "read " << read;
    streamer_->setStandby(false);
    ASSERT_TRUE(pumpUntil([&] { return streamer_->hasStream(); }, std::chrono::seconds(5))) << log_.dump();
    EXPECT_FALSE(log_.has("capture restart failed"));
}

TEST_F(StreamerTest, SingleAppCaptureSwapsTheFilterLiveAndTheNewestRequestWins)
{
    twoDisplays();
    platform::RunningApplicationInfo editor { 42, "editor", "Editor" };
    sim_->setWindows({ { 7, { 378, 245.5, 756, 491 }, "notes", 0, editor, true } });
    sim_->setRunningApplications({ editor });
    auto streamer = make();
    await(streamer->start());
    const int starts = capture_->starts;

    await(streamer->setCaptureApp(std::string("editor")));
    EXPECT_TRUE(log_.has("focus: LIVE filter swap → editor (no restart)")) << log_.dump();
    EXPECT_EQ(capture_->starts, starts);
    ASSERT_TRUE(streamer->currentFilter());
    EXPECT_EQ(streamer->currentFilter()->includedProcessIds, std::vector<int32_t> { 42 });
    EXPECT_EQ(streamer->captureAppBundleID(), "editor");

    // Two requests at once: the older one, overtaken while it waited, never reaches the stream.
    auto first = streamer->setCaptureApp(std::string("ghost"));
    auto second = streamer->setCaptureApp(std::nullopt);
    await(std::move(first));
    await(std::move(second));
    EXPECT_FALSE(log_.has("focus: LIVE filter swap → ghost"));
    EXPECT_TRUE(log_.has("focus: LIVE filter swap → whole display (no restart)"));
    EXPECT_FALSE(streamer->captureAppBundleID());
    EXPECT_FALSE(streamer->currentFilter()->includedProcessIds);
    EXPECT_EQ(capture_->starts, starts);
}

// Full chroma asked for by the codec verdict: the capture comes back in BGRA, and in NV12 again
// when it is withdrawn; each change is one log line, a repeated verdict none.
TEST_F(StreamerTest, FullChromaRestartsTheCaptureInItsPixelFormatAndSaysSo)
{
    auto streamer = make();
    await(streamer->start());
    ASSERT_EQ(capture_->lastPixelFormat.load(), platform::PixelFormat::Nv12Video);
    const struct {
        bool on;
        platform::PixelFormat format;
        const char* line;
    } steps[] = {
        { true, platform::PixelFormat::Bgra, "chroma: capture BGRA (4:4:4 negotiated)" },
        { false, platform::PixelFormat::Nv12Video, "chroma: capture NV12 (4:2:0)" },
    };
    for (const auto& step : steps) {
        const int starts = capture_->starts;
        streamer->setFullChroma(step.on);
        streamer->setFullChroma(step.on);
        ASSERT_TRUE(pumpUntil([&] {
            return capture_->starts > starts && streamer->hasStream() && !streamer->restarting();
        })) << log_.dump();
        EXPECT_EQ(capture_->lastPixelFormat.load(), step.format) << step.line;
        EXPECT_EQ(log_.count(step.line), 1) << log_.dump();
    }
}

// Not capture-only: the streamer encodes H.264 itself. Its units decode into pictures of the
// output size, each start opens with parameter sets and a key picture, and the raw sinks get nothing.
TEST_F(StreamerTest, SelfEncodingHandsOnDecodableUnitsAndANewSessionAtEachStart)
{
    sim_->setDisplays({ { 1, 320, 240, { 0, 0, 320, 240 }, "small" } }, 1);
    displays_->setDisplays({ { 1, { 0, 0, 320, 240 }, platform::DisplayMode { 320, 240, 320, 240 } } }, 1);
    sim_->setAnimated(true);
    auto streamer = make(false);
    struct Got {
        int64_t picture; // frameCount while the unit went out: units of one picture share it
        std::vector<uint8_t> bytes;
        bool key;
    };
    auto got = std::make_shared<std::pair<std::mutex, std::vector<Got>>>();
    ScreenStreamer* raw = streamer.get();
    streamer->setOnEncoded([got, raw](const std::vector<uint8_t>& unit, bool key) {
        std::lock_guard lock(got->first);
        got->second.push_back({ raw->frameCount(), unit, key });
    });
    std::atomic<int> rawFrames { 0 };
    streamer->addVideoSink([&rawFrames](const CaptureSample&) { ++rawFrames; });
    auto units = [&] {
        std::lock_guard lock(got->first);
        return got->second;
    };
    auto nalType = [](const Got& g) { return g.bytes.size() > 4 ? g.bytes[4] & 0x1f : -1; };

    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return streamer->frameCount() >= 10; })) << log_.dump();
    EXPECT_FALSE(streamer->firstFrameStalled());
    await(streamer->stop());
    auto first = units();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(nalType(first[0]), 7);
    EXPECT_EQ(nalType(first[1]), 8);
    EXPECT_TRUE(first[0].key && first[1].key);
    for (const auto& g : first) {
        EXPECT_EQ(g.bytes[0] | g.bytes[1] | g.bytes[2], 0);
        EXPECT_EQ(g.bytes[3], 1);
        if (nalType(g) == 5 || nalType(g) == 7 || nalType(g) == 8) {
            EXPECT_TRUE(g.key);
        }
        if (nalType(g) == 1) {
            EXPECT_FALSE(g.key);
        }
    }
    EXPECT_EQ(rawFrames.load(), 0);

    // Every picture's units decode into one picture of the output size.
    auto decoder = platform::VideoDecompressionSession::create({ platform::VideoCodecType::H264, {}, {} });
    ASSERT_TRUE(decoder);
    int pictures = 0;
    int wrongSize = 0;
    auto onPicture = [&](int32_t status, platform::PixelBuffer::Ptr image, int64_t) {
        if (status == 0 && image) {
            ++pictures;
            wrongSize += (image->width() != 320 || image->height() != 240) ? 1 : 0;
        }
    };
    std::vector<uint8_t> accessUnit;
    int64_t groups = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        accessUnit.insert(accessUnit.end(), first[i].bytes.begin(), first[i].bytes.end());
        if (i + 1 == first.size() || first[i + 1].picture != first[i].picture) {
            decoder->decodeFrame(accessUnit.data(), accessUnit.size(), first[i].picture, onPicture);
            accessUnit.clear();
            ++groups;
        }
    }
    decoder->finishDelayedFrames(onPicture);
    EXPECT_EQ(pictures, groups);
    EXPECT_GE(pictures, 10);
    EXPECT_EQ(wrongSize, 0);

    // A new start makes a new session: its first units are parameter sets again.
    const size_t before = units().size();
    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return units().size() >= before + 3; }));
    const auto again = units();
    EXPECT_EQ(nalType(again[before]), 7);
    EXPECT_TRUE(again[before].key);
}

TEST_F(StreamerTest, SelfEncodingFailsTheStartWhenTheSessionCannotBeMade)
{
    sim_->setDisplays({ { 1, 320, 240, { 0, 0, 320, 240 }, "small" } }, 1);
    displays_->setDisplays({ { 1, { 0, 0, 320, 240 }, platform::DisplayMode { 320, 240, 320, 240 } } }, 1);
    auto streamer = make(false);
    streamer->setMaxDimension(10); // 10 × 8 pixels: too small to encode
    try {
        await(streamer->start());
        ADD_FAILURE() << "the start went through";
    } catch (const StreamerError& error) {
        EXPECT_EQ(error.domain(), "kovra");
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(std::string(error.what()), "the encoder would not open (status -12902)");
    }
    EXPECT_FALSE(streamer->hasStream());
    EXPECT_EQ(capture_->starts.load(), 0);
}

// The host lock's cover windows stay out of the picture: a start reads them (a cover not listed
// is left out by its id, with no wait for a listing), and a change while the stream runs swaps
// its filter live before the setter hears that it is in force.
TEST_F(StreamerTest, CaptureExclusionsKeepCoverWindowsOutAndAChangeSwapsTheFilterLive)
{
    twoDisplays();
    sim_->setWindows({ { 7, { 0, 0, 400, 300 }, "cover", 0, std::nullopt, true },
        { 8, { 500, 0, 400, 300 }, "cover two", 0, std::nullopt, true } });
    auto streamer = make();

    // Empty: nothing excluded, and no listing is read for it.
    int64_t reads = cache_->fetchCount();
    await(streamer->start());
    const int64_t plainReads = cache_->fetchCount() - reads;
    EXPECT_TRUE(streamer->currentFilter()->exceptedWindowIds.empty());
    await(streamer->stop());

    // Set before a stream runs: no swap; the start reads the listing once and leaves out both, the
    // unlisted one by its id (X11 never lists override-redirect covers).
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, { 7, 99 });
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    reads = cache_->fetchCount();
    const int starts = capture_->starts;
    await(streamer->start());
    EXPECT_EQ(capture_->starts, starts + 1);
    EXPECT_EQ(cache_->fetchCount() - reads, plainReads + 1);
    ASSERT_TRUE(streamer->currentFilter());
    EXPECT_EQ(streamer->currentFilter()->exceptedWindowIds, (std::vector<uint32_t> { 7, 99 }));
    EXPECT_TRUE(log_.has("capture: 1 of 2 Kovra Lock windows not listed; left out by their ids"))
        << log_.dump();
    EXPECT_FALSE(log_.has("focus: LIVE filter swap"));

    // A change while it runs: one live swap, no restart, and only then is it in force; the same
    // set again changes nothing and is in force at once.
    std::optional<std::vector<uint32_t>> inForceWith;
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, { 8 },
        [&] { inForceWith = streamer->currentFilter()->exceptedWindowIds; });
    ASSERT_TRUE(pumpUntil([&] { return inForceWith.has_value(); })) << log_.dump();
    EXPECT_EQ(*inForceWith, std::vector<uint32_t> { 8 }) << "in force before the swap";
    EXPECT_TRUE(log_.has("focus: LIVE filter swap → whole display (no restart)")) << log_.dump();
    EXPECT_EQ(streamer->currentFilter()->exceptedWindowIds, std::vector<uint32_t> { 8 });
    bool again = false;
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, { 8 }, [&] { again = true; });
    ASSERT_TRUE(pumpUntil([&] { return again; }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(log_.count("focus: LIVE filter swap"), 1);
    EXPECT_EQ(capture_->starts, starts + 1);

    // The curtain's windows join the covers' rather than replacing them, and stay when the covers go.
    CaptureExclusions::set(CaptureExclusions::Owner::curtain, { 7 });
    ASSERT_TRUE(pumpUntil([&] { return log_.count("focus: LIVE filter swap") == 2; })) << log_.dump();
    EXPECT_EQ(streamer->currentFilter()->exceptedWindowIds, (std::vector<uint32_t> { 7, 8 }));
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, {});
    ASSERT_TRUE(pumpUntil([&] { return log_.count("focus: LIVE filter swap") == 3; })) << log_.dump();
    EXPECT_EQ(streamer->currentFilter()->exceptedWindowIds, std::vector<uint32_t> { 7 });
    CaptureExclusions::set(CaptureExclusions::Owner::curtain, {});
    ASSERT_TRUE(pumpUntil([&] { return log_.count("focus: LIVE filter swap") == 4; })) << log_.dump();
    EXPECT_TRUE(streamer->currentFilter()->exceptedWindowIds.empty());

    // After a stop the change waits for the next start instead of reviving the capture.
    const int swaps = log_.count("focus: LIVE filter swap");
    await(streamer->stop());
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, { 7 });
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(capture_->starts, starts + 1);
    EXPECT_EQ(log_.count("focus: LIVE filter swap"), swaps);
}

// A picture the still repeats leave alone (too small, sharpening not wanted) is repeated at the
// capture rate (15 a second at most) for one second once it has been still for half a second, so the encoder
// can refine it; the run is not marked as a still, and nothing more follows until the screen changes.
TEST_F(StreamerTest, AStillPictureGetsOneRefinementRunAtTheCaptureRate)
{
    auto streamer = make(true);
    streamer->setFPS(20);
    struct Sent {
        std::chrono::steady_clock::time_point at;
        int64_t pts;
        platform::PixelBuffer::Ptr picture;
    };
    auto sent = std::make_shared<std::pair<std::mutex, std::vector<Sent>>>();
    streamer->addVideoSink([sent](const CaptureSample& s) {
        std::lock_guard lock(sent->first);
        sent->second.push_back({ std::chrono::steady_clock::now(), s.presentationTimeNs, s.imageBuffer });
    });
    auto copy = [&] {
        std::lock_guard lock(sent->first);
        return sent->second;
    };
    await(streamer->start());
    const int run = StillRepeat::refineFrames(streamer->maxFPS());
    const auto sharingTheLast = [](const std::vector<Sent>& list) {
        return int(std::count_if(
            list.begin(), list.end(), [&](const Sent& s) { return s.picture == list.back().picture; }));
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto now = copy();
            return !now.empty() && sharingTheLast(now) >= 1 + run;
        },
        std::chrono::seconds(15)))
        << log_.dump();
    pumpUntil([] { return false; }, std::chrono::milliseconds(1500)); // nothing after the run
    const auto got = copy();
    ASSERT_EQ(sharingTheLast(got), 1 + run);
    const size_t first = got.size() - size_t(1 + run); // the real frame, then its repeats
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    EXPECT_GE(seconds(got[first].at, got[first + 1].at), 0.45);
    for (size_t i = first + 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].picture, got[first].picture) << i;
        EXPECT_GT(got[i].pts, got[i - 1].pts) << i;
    }
    EXPECT_FALSE(parlane::KovraStillSignal::lookup(got[first].picture.get()));
    EXPECT_TRUE(log_.has("still: refinement run of ")) << log_.dump();

    // A change: the fresh picture goes out after the run, and gets a run of its own.
    sim_->paintDisplay(1, { 0, 0, 100, 100 }, 0xff00ff00u);
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto now = copy();
            return now.back().picture != got.back().picture && sharingTheLast(now) >= 1 + run;
        },
        std::chrono::seconds(15)));
    const auto after = copy();
    EXPECT_GT(after[got.size()].pts, got.back().pts);
}

// A large still picture is sent again 0.5 s after it came, then once a second, marked as a still
// repeat of that picture; a fresh picture ends the still.
TEST_F(StreamerTest, AStillLargePictureIsRepeatedAndMarkedUntilTheScreenChanges)
{
    sim_->setDisplays({ { 1, 2560, 1600, { 0, 0, 2560, 1600 }, "large" } }, 1); // 4.1 MP
    displays_->setDisplays(
        { { 1, { 0, 0, 2560, 1600 }, platform::DisplayMode { 2560, 1600, 2560, 1600 } } }, 1);
    ScreenStreamerHooks hooks;
    hooks.stillWanted = [] { return true; };
    auto streamer = make(true, hooks);
    struct Sent {
        std::chrono::steady_clock::time_point at;
        int64_t pts;
        platform::PixelBuffer::Ptr picture;
    };
    auto sent = std::make_shared<std::pair<std::mutex, std::vector<Sent>>>();
    streamer->addVideoSink([sent](const CaptureSample& s) {
        std::lock_guard lock(sent->first);
        sent->second.push_back({ std::chrono::steady_clock::now(), s.presentationTimeNs, s.imageBuffer });
    });
    auto copy = [&] {
        std::lock_guard lock(sent->first);
        return sent->second;
    };
    await(streamer->start());
    ASSERT_TRUE(pumpUntil([&] { return copy().size() >= 3; }, std::chrono::seconds(15))) << log_.dump();
    auto got = copy();
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    EXPECT_EQ(got[1].picture, got[0].picture);
    EXPECT_EQ(got[2].picture, got[0].picture);
    EXPECT_GE(seconds(got[0].at, got[1].at), 0.45);
    EXPECT_GE(seconds(got[1].at, got[2].at), 0.9);
    EXPECT_GT(got[1].pts, got[0].pts);
    EXPECT_GT(got[2].pts, got[1].pts);
    const auto still = parlane::KovraStillSignal::lookup(got[0].picture.get());
    ASSERT_TRUE(still);
    EXPECT_TRUE(log_.has("still: repeat of the last frame after ")) << log_.dump();
    EXPECT_TRUE(log_.has(", 1 repeats so far, 2560x1600)")) << log_.dump();

    // A change: the fresh picture goes out after the repeats and the old still is forgotten.
    const size_t before = got.size();
    sim_->paintDisplay(1, { 0, 0, 100, 100 }, 0xff00ff00u);
    ASSERT_TRUE(pumpUntil([&] {
        const auto now = copy();
        for (size_t i = before; i < now.size(); ++i) {
            if (now[i].picture != got[0].picture)
                return true;
        }
        return false;
    }));
    EXPECT_FALSE(parlane::KovraStillSignal::lookup(got[0].picture.get()));
    got = copy();
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_GT(got[i].pts, got[i - 1].pts) << i;
    }
}
