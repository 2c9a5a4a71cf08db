// The fit self-test's options, its whole cycle on the simulated display layer, and kovra-desktop's
// run on a real two-output X server (Xorg with the dummy driver), where a window is moved onto the
// second screen for the test and put back.
#include "app/host/fit_selftest.h"
#include "kovra_build_paths.h"
#include "platform/process_runner.h"
#include "platform/workspace.h"
#include "support/xorg_dummy_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace kovra {
namespace {

TEST(FitSelftest, Options)
{
    const auto ask = [](QStringList extra) { return FitSelftest::askedSize(QStringList { "app" } + extra); };
    using S = std::pair<int, int>;
    EXPECT_EQ(ask({ "--ask", "3840x2160" }), (S { 3840, 2160 }));
    EXPECT_EQ(ask({ "--ask", "3840xx2160" }), (S { 3840, 2160 }));
    EXPECT_EQ(ask({ "--ask", "3840X2160" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask", "3840" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({}), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask", "1280x800", "--ask", "640x480" }), (S { 1280, 800 })) << "the first one counts";
    EXPECT_EQ(FitSelftest::optionValue({ "app", "--out" }, "--out"), std::nullopt);
    EXPECT_EQ(FitSelftest::optionValue({ "app", "--out", "/x" }, "--out"), QString("/x"));
}

TEST(FitSelftest, CompletesItsCycleOnTheSimulatedLayer)
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/report.txt";
    testing::internal::CaptureStdout();
    const int code = FitSelftest::runCLI(
        { "app", "--fit-selftest", "--sim-displays", "--after-hostmode", "--out", out });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << printed;
    QFile report(out);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().toStdString(), printed) << "the report holds exactly the printed lines";
    EXPECT_NE(printed.find("ON: the built-in display mirrors 901 (want 901)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("OFF: separate desktops besides the screens: 0"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("FAIL"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("RESULT: PASS\n"));

    // No mirror to break: not measured at once, still with a report.
    testing::internal::CaptureStdout();
    EXPECT_EQ(FitSelftest::runCLI({ "app", "--sim-displays", "--extend-mirror", "--out", out }), 2);
    const std::string early = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        early.find("NOT MEASURED: --extend-mirror asked, but no screen is mirroring\nRESULT: NOT MEASURED\n"),
        std::string::npos)
        << early;
}

// On X11 the virtual display is a RandR monitor the display layer cannot mirror onto: the run
// ends not measured, but only after the window it moved onto the second screen is back.
TEST(FitSelftestOnX, AWindowMovedOntoTheSecondScreenIsPutBackAtTheEnd)
{
    test::XorgDummyServer xorg;
    if (!xorg.ok())
        GTEST_SKIP() << "needs Xorg with the dummy driver";
    ASSERT_TRUE(xorg.addOutput("DUMMY1", "1280x800", "DUMMY0"));
    auto env = platform::currentEnvironment();
    env["DISPLAY"] = xorg.display();
    env.erase("WAYLAND_DISPLAY");
    env["QT_QPA_PLATFORM"] = "xcb";
    platform::ProcessSpec windowJob;
    windowJob.program = KOVRA_TEST_WINDOW_PATH;
    windowJob.arguments = { "--size", "500x400", "--no-pattern" };
    windowJob.environment = env;
    const auto window = platform::ChildProcess::start(windowJob);
    const auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11, xorg.display());
    ASSERT_TRUE(workspace);
    std::optional<platform::WindowInfo> shown;
    for (int i = 0; i < 100 && !shown; ++i) {
        for (const auto& w : workspace->onScreenWindows())
            if (w.owningApplication && w.owningApplication->processId == window->pid() && w.frame.width > 100)
                shown = w;
        if (!shown)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(shown) << "the test window never showed";

    QTemporaryDir dir;
    platform::ProcessSpec job;
    job.program = KOVRA_DESKTOP_PATH;
    job.arguments = { "--fit-selftest", "--out", (dir.path() + "/report.txt").toStdString() };
    env["HOME"] = dir.path().toStdString();
    job.environment = env;
    const auto run = platform::runProcess(job, std::chrono::seconds(90));
    const std::string& out = run.standardOutput;
    EXPECT_TRUE(run.status.exited && run.status.code == 2) << out << run.standardError;
    EXPECT_NE(out.find("active screens: 2\n"), std::string::npos) << out;
    const std::string moved = "a window was moved onto screen ";
    const auto at = out.find(moved);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(" for the test (from " + std::to_string(long(shown->frame.x)) + ","
                      + std::to_string(long(shown->frame.y)) + ")\n",
                  at),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("windows on screen: 1;"), std::string::npos) << out;
    EXPECT_NE(out.find("NOT MEASURED: the virtual display could not be made ("), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("RESULT: NOT MEASURED\n")) << out;

    std::optional<platform::CaptureRect> now;
    for (int i = 0; i < 50; ++i) {
        for (const auto& w : workspace->onScreenWindows())
            if (w.windowId == shown->windowId)
                now = w.frame;
        if (now && *now == shown->frame)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, shown->frame) << "the window is back where it was";
}

} // namespace
} // namespace kovra
