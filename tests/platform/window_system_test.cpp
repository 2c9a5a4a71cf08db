#include "platform/display_identity.h"
#include "platform/window_system.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

using kovra::platform::WindowState;
using kovra::platform::WindowSystem;

namespace {

template <typename Condition> bool waitForWindowState(Condition condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (condition())
            return true;
        QTest::qWait(40);
    }
    return condition();
}

std::vector<std::uint8_t> edidBlock(std::uint16_t vendor, std::uint16_t model, std::uint32_t serial)
{
    std::vector<std::uint8_t> e(128, 0);
    const std::uint8_t header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
    std::copy(header, header + 8, e.begin());
    e[8] = std::uint8_t(vendor >> 8);
    e[9] = std::uint8_t(vendor);
    e[10] = std::uint8_t(model);
    e[11] = std::uint8_t(model >> 8);
    for (int i = 0; i < 4; ++i)
        e[12 + size_t(i)] = std::uint8_t(serial >> (8 * i));
    std::uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i)
        sum = std::uint8_t(sum + e[i]);
    e[127] = std::uint8_t(0x100 - sum);
    return e;
}

} // namespace

TEST(DisplayIdentity, EdidGivesAStableIdentityAndVirtualDisplaysAreToldApart)
{
    const auto id = kovra::platform::parseEdid(edidBlock(0x10AC, 0xA0C4, 0x4C30334B));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (kovra::platform::DisplayIdentity { 0x10AC, 0xA0C4, 0x4C30334B }));
    const std::string uuid = kovra::platform::displayUuidText(*id, "DP-1");
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid, kovra::platform::displayUuidText(*id, "DP-1"));
    EXPECT_NE(uuid, kovra::platform::displayUuidText(*id, "DP-2")) << "two identical monitors stay apart";

    auto broken = edidBlock(0x10AC, 0xA0C4, 1);
    broken[20] ^= 1; // checksum no longer zero
    EXPECT_EQ(kovra::platform::parseEdid(broken), std::nullopt);
    auto shortBlock = edidBlock(1, 2, 3);
    shortBlock.resize(127);
    EXPECT_EQ(kovra::platform::parseEdid(shortBlock), std::nullopt);
    auto noHeader = edidBlock(1, 2, 3);
    noHeader[0] = 1;
    noHeader[127] = std::uint8_t(noHeader[127] - 1);
    EXPECT_EQ(kovra::platform::parseEdid(noHeader), std::nullopt);

    EXPECT_TRUE(kovra::platform::isVirtualDisplay({ 0xEEEE, 0x1234, 0 }));
    EXPECT_TRUE(kovra::platform::isVirtualDisplay({ 0xEEEE, 0x1235, 0 }));
    EXPECT_TRUE(kovra::platform::isVirtualDisplay({ 0x756E6B6E, 0x76697274, 0 }));
    EXPECT_FALSE(kovra::platform::isVirtualDisplay({ 0xEEEE, 0x1236, 0 }));
    EXPECT_FALSE(kovra::platform::isVirtualDisplay(*id));
}

namespace {

// Openbox on its own Xvfb, a window system on it, and a plain X window of another connection,
// framed by the manager.
struct OpenboxWindow {
    kovra::test::XvfbServer xvfb { 800, 600 };
    QProcess wm;
    std::unique_ptr<WindowSystem> windows;
    xcb_connection_t* c = nullptr;
    xcb_window_t id = 0;

    // False (a test failure recorded) when a part did not come up.
    bool start()
    {
        EXPECT_TRUE(xvfb.ok());
        if (!xvfb.ok())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        wm.setProcessEnvironment(env);
        wm.start(QStandardPaths::findExecutable("openbox"), {});
        EXPECT_TRUE(wm.waitForStarted(5000));
        kovra::test::waitForWindowManager(xvfb.display());
        windows
            = kovra::platform::makeWindowSystem(kovra::platform::WindowSystemBackend::x11, xvfb.display());
        EXPECT_TRUE(windows);
        if (!windows || !waitForWindowState([&] { return windows->managed(); }, 10000)) {
            ADD_FAILURE() << "openbox did not take the display";
            return false;
        }
        c = xcb_connect(xvfb.display().c_str(), nullptr);
        EXPECT_EQ(xcb_connection_has_error(c), 0);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 50, 50, 300, 200, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, id);
        // A round trip: the server has made the window before another connection asks about it.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return true;
    }

    WindowState state() { return windows->state(id).value_or(WindowState {}); }

    ~OpenboxWindow()
    {
        if (c) {
            xcb_destroy_window(c, id);
            xcb_disconnect(c);
        }
        windows.reset();
        if (wm.state() != QProcess::NotRunning) {
            wm.terminate();
            wm.waitForFinished(3000);
        }
    }
};

bool openboxAndXvfb()
{
    return !QStandardPaths::findExecutable("openbox").isEmpty()
        && !QStandardPaths::findExecutable("Xvfb").isEmpty();
}

// Reads the state until `condition` holds, without running the event loop (at most `ms`).
template <typename Condition> bool readUntil(OpenboxWindow& rig, Condition condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (condition(rig.state()))
            return true;
        QThread::msleep(10);
    }
    return condition(rig.state());
}

} // namespace

// The real window manager (openbox) under Xvfb takes a plain X window into full screen and back,
// keeps it above and sticky, minimises it and brings it back, and each change arrives as a notice.
TEST(X11WindowSystem, OpenboxGrantsFullScreenMinimiseAndActivation)
{
    if (!openboxAndXvfb())
        GTEST_SKIP() << "needs openbox and Xvfb";
    OpenboxWindow rig;
    ASSERT_TRUE(rig.start());
    auto& windows = rig.windows;
    const xcb_window_t id = rig.id;
    EXPECT_TRUE(kovra::platform::readOutputIdentities(rig.xvfb.display()).empty())
        << "Xvfb's output has no EDID";

    std::vector<WindowState> notices;
    windows->watch(id, [&](WindowSystem::WindowId, const WindowState& s) { notices.push_back(s); });
    const auto state = [&] { return rig.state(); };
    // Managed once openbox has framed it (openbox focuses new windows).
    waitForWindowState([&] { return windows->activeWindow() == WindowSystem::WindowId(id); }, 2000);

    windows->setFullScreen(id, true);
    ASSERT_TRUE(waitForWindowState([&] { return state().fullScreen; }, 5000));
    ASSERT_TRUE(waitForWindowState([&] { return !notices.empty() && notices.back().fullScreen; }, 3000));
    windows->setFullScreen(id, false);
    ASSERT_TRUE(waitForWindowState([&] { return !state().fullScreen; }, 5000));
    windows->setAbove(id, true);
    windows->setSticky(id, true);
    ASSERT_TRUE(waitForWindowState([&] { return state().above && state().sticky; }, 5000));
    windows->minimize(id);
    ASSERT_TRUE(waitForWindowState([&] { return state().minimized; }, 5000));
    ASSERT_TRUE(waitForWindowState([&] { return !notices.empty() && notices.back().minimized; }, 3000));
    windows->activate(id);
    ASSERT_TRUE(waitForWindowState([&] { return !state().minimized; }, 5000));
    EXPECT_TRUE(
        waitForWindowState([&] { return windows->activeWindow() == WindowSystem::WindowId(id); }, 5000));

    windows->forget(id);
    const size_t seen = notices.size();
    windows->setFullScreen(id, true);
    ASSERT_TRUE(waitForWindowState([&] { return state().fullScreen; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(notices.size(), seen) << "a forgotten window sends no notices";
}

// A change that is read back and undone before the main loop reads its property events (a busy
// loop, a loaded machine) is still told, and in order: whoever read "full screen" and acted on it
// also hears it left.
TEST(X11WindowSystem, AStateReadBeforeItsEventsAreTakenIsToldInOrder)
{
    if (!openboxAndXvfb())
        GTEST_SKIP() << "needs openbox and Xvfb";
    OpenboxWindow rig;
    ASSERT_TRUE(rig.start());
    std::vector<WindowState> notices;
    rig.windows->watch(rig.id, [&](WindowSystem::WindowId, const WindowState& s) { notices.push_back(s); });
    waitForWindowState([&] { return rig.windows->activeWindow() == WindowSystem::WindowId(rig.id); }, 2000);
    QTest::qWait(0);
    notices.clear();

    rig.windows->setFullScreen(rig.id, true);
    ASSERT_TRUE(readUntil(
        rig, [](const WindowState& s) { return s.fullScreen; }, 5000));
    rig.windows->setFullScreen(rig.id, false);
    ASSERT_TRUE(readUntil(
        rig, [](const WindowState& s) { return !s.fullScreen; }, 5000));
    EXPECT_TRUE(notices.empty()) << "notices come from the main loop, not from inside a read";

    ASSERT_TRUE(waitForWindowState([&] { return notices.size() >= 2; }, 3000))
        << notices.size() << " notices";
    EXPECT_TRUE(notices[0].fullScreen);
    EXPECT_FALSE(notices[1].fullScreen);
    QTest::qWait(100);
    EXPECT_EQ(notices.size(), 2u) << "each change is told once";
}

TEST(SimWindowSystem, GrantsOrIgnoresAndReportsChanges)
{
    kovra::platform::SimWindowSystem sim;
    std::vector<WindowState> notices;
    sim.watch(7, [&](WindowSystem::WindowId, const WindowState& s) { notices.push_back(s); });
    sim.setFullScreen(7, true);
    sim.setFullScreen(7, true); // no change: no notice
    sim.grants = false;
    sim.minimize(7);
    EXPECT_FALSE(sim.state(7)->minimized);
    sim.grants = true;
    sim.minimize(7);
    sim.activate(7);
    EXPECT_EQ(sim.activeWindow(), WindowSystem::WindowId(7));
    EXPECT_EQ(notices.size(), 3u);
    EXPECT_EQ(sim.requests,
        (std::vector<std::string> { "fullscreen on", "fullscreen on", "minimize", "minimize", "activate" }));
}
