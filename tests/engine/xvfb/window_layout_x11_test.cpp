// The person's windows saved and put back around a screen change on a real X display with a real
// window manager (openbox) and real programs' windows: moved windows go back, a window whose
// title changed is found by its place, a closed one is counted as not found, and windows already
// in place are left alone.
#include "engine/displays/window_layout.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace kovra {
namespace {

bool pumpUntilMs(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::optional<platform::WindowInfo> windowTitled(platform::Workspace& workspace, const std::string& title)
{
    for (const auto& w : workspace.onScreenWindows()) {
        if (w.title == title)
            return w;
    }
    return std::nullopt;
}

bool near(const platform::CaptureRect& a, const platform::CaptureRect& b)
{
    return std::fabs(a.x - b.x) < 2 && std::fabs(a.y - b.y) < 2 && std::fabs(a.width - b.width) < 2
        && std::fabs(a.height - b.height) < 2;
}

// Activating a window brings it to the front of the stacking order, asked of a real window
// manager (openbox) as a pager asks. (Without a manager the workspace lists no windows to order.)
TEST(WindowLayoutX11, AnActivatedWindowComesToTheFront)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xmessage").isEmpty()
        || QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs the private X display, openbox and xmessage";
    {
        QProcess wm;
        wm.start(QStringLiteral("openbox"), {});
        ASSERT_TRUE(wm.waitForStarted(5000));
        ASSERT_TRUE(test::waitForWindowManager(qgetenv("DISPLAY").toStdString()))
            << "openbox did not take the screen";
        QProcess a, b;
        a.start(QStringLiteral("xmessage"), { "-geometry", "300x200+20+40", "-title", "front-a", "first" });
        b.start(QStringLiteral("xmessage"), { "-geometry", "300x200+60+80", "-title", "front-b", "second" });
        auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
        ASSERT_TRUE(workspace);
        ASSERT_TRUE(pumpUntilMs(
            [&] { return windowTitled(*workspace, "front-a") && windowTitled(*workspace, "front-b"); }, 15000));
        const auto front = [&] {
            const auto windows = workspace->onScreenWindows();
            return windows.empty() ? std::string() : windows.front().title.value_or("");
        };
        for (const char* title : { "front-a", "front-b", "front-a" }) {
            ASSERT_TRUE(workspace->activateWindow(windowTitled(*workspace, title)->windowId));
            EXPECT_TRUE(pumpUntilMs([&] { return front() == title; }, 5000)) << title << " is not in front: " << front();
        }
        EXPECT_FALSE(workspace->activateWindow(0x7ffffff0)) << "a window that does not exist";
        a.kill();
        b.kill();
        a.waitForFinished(5000);
        b.waitForFinished(5000);
        wm.kill();
        wm.waitForFinished(5000);
    }
}

TEST(WindowLayoutX11, MovedWindowsGoBackByTitleThenByPlace)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xmessage").isEmpty()
        || QStandardPaths::findExecutable("openbox").isEmpty()
        || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs the private X display, openbox, xmessage and xdotool";
    QProcess wm;
    wm.start(QStringLiteral("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    ASSERT_TRUE(test::waitForWindowManager(qgetenv("DISPLAY").toStdString()))
        << "openbox did not take the screen";
    QProcess a, b;
    a.start(QStringLiteral("xmessage"), { "-geometry", "300x200+20+40", "-title", "layout-a", "first" });
    b.start(QStringLiteral("xmessage"), { "-geometry", "250x150+400+300", "-title", "layout-b", "second" });
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(pumpUntilMs(
        [&] { return windowTitled(*workspace, "layout-a") && windowTitled(*workspace, "layout-b"); }, 15000));
    pumpUntilMs([] { return false; }, 500); // openbox has framed and placed both

    const auto saved = WindowLayout::snapshotBlocking(*workspace);
    const auto savedA = windowTitled(*workspace, "layout-a")->frame;
    const auto savedB = windowTitled(*workspace, "layout-b")->frame;
    ASSERT_EQ(saved.size(), 2u) << "the two programs' windows (openbox has none of its own)";
    EXPECT_EQ(WindowLayout::restoreBlocking(*workspace, saved), (WindowLayout::Restored { 0, 0 }))
        << "all in place";

    // The screen change moved both; the second program changed its title meanwhile.
    const uint32_t idA = windowTitled(*workspace, "layout-a")->windowId;
    const uint32_t idB = windowTitled(*workspace, "layout-b")->windowId;
    workspace->moveResizeWindow(idA, { 100, 100, 200, 120 });
    workspace->moveResizeWindow(idB, { 10, 10, 400, 300 });
    ASSERT_EQ(QProcess::execute(
                  QStringLiteral("xdotool"), { "set_window", "--name", "renamed-b", QString::number(idB) }),
        0);
    // Both moves and the new title have landed (on a loaded machine each comes on its own).
    ASSERT_TRUE(pumpUntilMs(
        [&] {
            const auto movedA = windowTitled(*workspace, "layout-a");
            const auto movedB = windowTitled(*workspace, "renamed-b");
            return movedA && !near(movedA->frame, savedA) && movedB && !near(movedB->frame, savedB);
        },
        5000));

    const auto back = WindowLayout::restoreBlocking(*workspace, saved);
    EXPECT_EQ(back.moved, 2);
    EXPECT_EQ(back.missing, 0);
    EXPECT_TRUE(pumpUntilMs(
        [&] {
            const auto nowA = windowTitled(*workspace, "layout-a");
            const auto nowB = windowTitled(*workspace, "renamed-b");
            return nowA && nowB && near(nowA->frame, savedA) && near(nowB->frame, savedB);
        },
        5000))
        << "the renamed window is found by its place";

    b.kill();
    b.waitForFinished(5000);
    ASSERT_TRUE(pumpUntilMs([&] { return !windowTitled(*workspace, "renamed-b"); }, 5000));
    workspace->moveResizeWindow(idA, { 100, 100, 200, 120 });
    ASSERT_TRUE(pumpUntilMs([&] { return !near(windowTitled(*workspace, "layout-a")->frame, savedA); }, 5000));
    auto restoring = WindowLayout::restore(workspace, saved);
    std::optional<WindowLayout::Restored> result;
    auto mark = [](QCoro::Task<WindowLayout::Restored> task,
                    std::optional<WindowLayout::Restored>* out) -> QCoro::Task<void> {
        auto done = co_await task;
        *out = done;
    };
    auto marking = mark(std::move(restoring), &result);
    ASSERT_TRUE(pumpUntilMs([&] { return result.has_value(); }, 10000)) << "the serial thread's put-back ends";
    EXPECT_EQ(result->moved, 1);
    EXPECT_EQ(result->missing, 1) << "the closed program's window";
    EXPECT_TRUE(pumpUntilMs([&] { return near(windowTitled(*workspace, "layout-a")->frame, savedA); }, 5000));

    a.kill();
    a.waitForFinished(5000);
    wm.kill();
    wm.waitForFinished(5000);
}

} // namespace
} // namespace kovra
