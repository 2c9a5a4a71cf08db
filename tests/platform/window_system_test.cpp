#include "platform/display_identity.h"
#include "platform/window_system.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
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

// The real window manager (openbox) under Xvfb takes a plain X window into full screen and back,
// keeps it above and sticky, minimises it and brings it back, and each change arrives as a notice.
TEST(X11WindowSystem, OpenboxGrantsFullScreenMinimiseAndActivation)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    kovra::test::XvfbServer xvfb(800, 600);
    ASSERT_TRUE(xvfb.ok());
    QProcess wm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    wm.setProcessEnvironment(env);
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(xvfb.display());

    auto windows
        = kovra::platform::makeWindowSystem(kovra::platform::WindowSystemBackend::x11, xvfb.display());
    ASSERT_TRUE(windows);
    ASSERT_TRUE(waitForWindowState([&] { return windows->managed(); }, 10000));
    EXPECT_TRUE(kovra::platform::readOutputIdentities(xvfb.display()).empty()) << "Xvfb's output has no EDID";

    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 50, 50, 300, 200, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, id);
    // A round trip: the server has made the window before another connection asks about it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    std::vector<WindowState> notices;
    windows->watch(id, [&](WindowSystem::WindowId, const WindowState& s) { notices.push_back(s); });
    const auto state = [&] { return windows->state(id).value_or(WindowState {}); };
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
    xcb_destroy_window(c, id);
    xcb_disconnect(c);
    windows.reset();
    wm.terminate();
    wm.waitForFinished(3000);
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
