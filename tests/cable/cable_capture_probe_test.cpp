// The capture probe on an Xvfb display whose background changes colour about forty times a second:
// it counts the complete frames and reports their arrivals; an unknown display is refused by name.
#include "cable/cable_capture_probe.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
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
