// The capture probe on an Xvfb display whose background changes colour about forty times a second:
// it counts the complete frames and reports their arrivals; an unknown display is refused by name.
#include "cable/cable_capture_probe.h"
#include "cable/cable_clock.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

TEST(CableCaptureProbe, CountsAndTimesTheFramesOfAChangingDisplay)
{
    kovra::test::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    auto capture = std::shared_ptr<kovra::platform::ScreenCapture>(
        kovra::platform::makeScreenCapture(kovra::platform::ScreenCaptureBackend::x11, xvfb.display()));
    kovra::cable::CableCaptureProbe probe(capture);
    const auto refused = probe.start(4242, 320, 240, 60);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("display 4242 is not in the shareable list (have: [", 0), 0u) << *refused;

    const uint32_t display = capture->mainDisplayId();
    ASSERT_FALSE(probe.start(display, 320, 240, 60));
    for (int i = 0; i < 40; ++i) {
        char command[160];
        std::snprintf(command, sizeof command, "xsetroot -display %s -solid '#%02x%02x40' >/dev/null 2>&1",
            xvfb.display().c_str(), (i * 37) & 0xFF, (i * 91) & 0xFF);
        ASSERT_EQ(std::system(command), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    probe.stop();
    const std::string report = probe.report();
    EXPECT_EQ(report.rfind("capture: delivered ", 0), 0u) << report;
    EXPECT_NE(report.find("(key: 0, value: "), std::string::npos) << report;
    EXPECT_NE(report.find("capture arrival:      "), std::string::npos) << report;
    EXPECT_EQ(report.find("NOT MEASURED"), std::string::npos) << report;
    EXPECT_GT(probe.completeFps(), 5) << report;
    probe.reset();
    EXPECT_EQ(probe.report(),
        "capture: delivered 0 sample buffers, 0 with new content; status counts []\n"
        "capture arrival:      NOT MEASURED (fewer than 3 complete frames)\n");
}

TEST(CableCaptureProbe, IntervalsBetweenStampsReadAsOneLine)
{
    using kovra::cable::IntervalStats;
    EXPECT_FALSE(IntervalStats::of({ 0, 0.1 })) << "two stamps make one interval: too few";
    const auto even = IntervalStats::of({ 0, 0.1, 0.2, 0.3 });
    ASSERT_TRUE(even);
    EXPECT_EQ(even->count, 4);
    for (double ms : { even->meanMs, even->p50Ms, even->p95Ms, even->p99Ms, even->maxMs })
        EXPECT_NEAR(ms, 100, 1e-9);
    EXPECT_NEAR(even->fps, 10, 1e-9);
    EXPECT_EQ(even->description(),
        "n=4 fps=10.0 interval mean=100.00 p50=100.00 p95=100.00 p99=100.00 max=100.00 ms");
    // Intervals 30, 10 and 20 ms: sorted before the percentiles are read.
    const auto uneven = IntervalStats::of({ 0, 0.03, 0.04, 0.06 });
    ASSERT_TRUE(uneven);
    EXPECT_NEAR(uneven->p50Ms, 20, 1e-9);
    EXPECT_NEAR(uneven->maxMs, 30, 1e-9);
    EXPECT_NEAR(uneven->fps, 50, 1e-9);
    EXPECT_EQ(IntervalStats::of({ 0, 0, 0 })->fps, 0) << "no time between the stamps";
    EXPECT_TRUE(std::isnan(kovra::cable::percentile({}, 0.5)));
    EXPECT_EQ(kovra::cable::percentile({ 10, 1, 9, 2, 8, 3, 7, 4, 6, 5 }, 0.5), 5) << "index 4 of 10";
    EXPECT_EQ(kovra::cable::percentile({ 10, 1, 9, 2, 8, 3, 7, 4, 6, 5 }, 0.95), 9) << "index 8 of 10";
}
