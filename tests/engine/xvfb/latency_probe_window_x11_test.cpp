// The latency probe's barcode on a real X display: the window sits in the bottom-left corner of
// the captured display, and a picture captured from the screen reads back a clock time just taken;
// the probe's report of those pictures claims no compositor time, which X11 does not have.
#include "engine/streamer/latency_probe.h"
#include "engine/streamer/latency_probe_window.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/xvfb_test_main.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace kovra {
namespace {

double hostSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool pumpFor(const std::function<bool()>& done, int milliseconds)
{
    for (int i = 0; i < milliseconds / 5 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(LatencyProbeWindowX11, ACapturedPictureReadsBackTheClockTheWindowDrew)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "needs the private X display";
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    std::shared_ptr<platform::Displays> displays = platform::X11Displays::open(display);
    std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open(display);
    ASSERT_TRUE(displays && capture);
    const uint32_t main = displays->mainDisplayId();

    auto window = std::make_shared<LatencyProbeWindow>(displays);
    window->show(0xdead); // unknown display: nothing shows
    EXPECT_EQ(window->shownOn(), 0u);
    window->show(main);
    EXPECT_EQ(window->shownOn(), main);
    // 640 px wide: blocks of 8 px, 22 × 2 of them on the bottom edge.
    EXPECT_EQ(window->frame(), (platform::CaptureRect { 0, 464, 176, 16 }));

    // The probe as the streamer feeds it, on a clock that can be moved to the end of its window.
    std::atomic<double> ahead { 0 };
    LatencyProbe probe([&] { return hostSeconds() + ahead.load(); }, {}, false);
    std::vector<std::string> reports;
    probe.ask(
        true, [main] { return main; }, [&](const std::string& line) { reports.push_back(line); });

    std::mutex mutex;
    std::optional<std::pair<uint32_t, double>> read; // stamp and when its picture came
    platform::StreamConfiguration config;
    config.pixelFormat = platform::PixelFormat::Bgra;
    config.minimumFrameInterval = std::chrono::milliseconds(16);
    auto stream = capture->createStream(
        platform::ContentFilter::forDisplay(main), config, [](const platform::CaptureError&) {});
    stream->addOutput(platform::StreamOutputType::screen,
        [&](const platform::CaptureSample& s, platform::StreamOutputType) {
            if (!s.imageBuffer)
                return;
            probe.noteCaptured(s, hostSeconds());
            if (const auto stamp = LatencyStamp::read(*s.imageBuffer)) {
                std::lock_guard lock(mutex);
                read = std::make_pair(*stamp, hostSeconds());
            }
        });
    stream->start();
    const bool stamped = pumpFor(
        [&] {
            std::lock_guard lock(mutex);
            return read.has_value();
        },
        5000);
    stream->stop();
    ASSERT_TRUE(stamped) << "no captured picture carried a readable stamp";
    const double age = LatencyStamp::delta(LatencyStamp::timeUnits(read->second), read->first);
    EXPECT_GT(age, -0.005);
    EXPECT_LT(age, 5.0);
    // X11 has no compositor time: the report measures draw to capture and claims nothing else.
    ahead = LatencyProbe::windowSeconds;
    probe.tick();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().rfind("latprobe host: n=", 0), 0u) << reports.back();
    EXPECT_NE(reports.back().find(" draw→composite none | composite→capture none | draw→capture p50 "),
        std::string::npos)
        << reports.back();

    window->follow(main); // same display, same shape: stays
    EXPECT_EQ(window->shownOn(), main);
    window->hide();
    EXPECT_EQ(window->shownOn(), 0u);
    EXPECT_TRUE(window->frame().isEmpty());
}

} // namespace
} // namespace kovra
