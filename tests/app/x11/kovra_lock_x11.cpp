// Kovra Lock on a real X display with two RandR monitors: the covers lie over both, the display's
// own mouse and keyboard are floated while posted input (xdotool, as the viewer's injector) passes
// through the covers to the window below, and everything comes back on release; devices a dead run
// left floating come back at the next start. kovra-desktop itself, locked by a link, is judged
// from outside: what the screen shows on both monitors, the flag, the devices.
#include "app/lock/lock_controller.h"
#include "kovra_build_paths.h"
#include "platform/input_gate.h"
#include "platform/secure_input.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"
#include "x11/tray_support.h"
#include "x_client.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

bool runsOk(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

int floating()
{
    auto h = platform::openX11Hierarchy();
    int n = 0;
    for (const auto& d : h ? h->devices() : std::vector<platform::InputDevice> {})
        n += d.use == platform::InputDevice::Use::floating ? 1 : 0;
    return n;
}

// The modifiers the session's core keyboard holds now (XCB_MOD_MASK_…); none without a display.
std::optional<uint16_t> sessionModifiers()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<uint16_t> mask;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            mask = reply->mask;
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return mask;
}

KovraLockController::Dependencies sims(const std::filesystem::path& folder, std::vector<std::string>& lines)
{
    KovraLockController::Dependencies d;
    d.flagFolder = folder;
    d.log = [&lines](const std::string& line) { lines.push_back(line); };
    d.checkPassword = [](std::string& pw) {
        pw.clear();
        return false;
    };
    d.lockScreen = [] { return platform::ScreenLockOutcome { false, "no locker in this test" }; };
    d.battery = [] { return platform::BatteryState {}; };
    d.holdAwake = [] { return 1u; };
    d.releaseAwake = [](uint32_t) {};
    return d;
}

TEST(KovraLockOnX, CoversBothMonitorsHoldsTheDevicesAndLetsPostedClicksThrough)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(runsOk("xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" }));
    ASSERT_TRUE(runsOk("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" }));
    ASSERT_TRUE(test::pumpUntil([] { return QGuiApplication::screens().size() == 2; }, 5s));
    test::TempHome home;
    QTemporaryDir dir;
    std::vector<std::string> lines;
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    glass::XInputWatch below(display); // the client under the covers
    ASSERT_TRUE(below.ok());
    {
        KovraLockController lock(sims(dir.path().toStdString(), lines));
        lock.engage("the menu-bar panel", false, false);
        ASSERT_TRUE(lock.engaged());
        EXPECT_EQ(lock.covers()->count(), 2);
        EXPECT_EQ(lock.covers()->windowIDs().size(), 2u);
        EXPECT_EQ(lock.gate().floated().size(), 2u) << "Xvfb's own mouse and keyboard";
        EXPECT_EQ(floating(), 2);
        test::pumpUntil([] { return false; }, 600ms); // covers mapped and raised by the tick
        below.clear();
        ASSERT_TRUE(runsOk("xdotool", { "mousemove", "480", "240", "click", "1" }));
        EXPECT_TRUE(below.waitFor(
            [](const auto& events) {
                return std::any_of(
                    events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_RELEASE; });
            },
            5s, [] { test::pumpUntil([] { return false; }, 10ms); }))
            << "a posted click did not pass the right monitor's cover";
        lock.release("unlocked at the computer");
        EXPECT_EQ(floating(), 0);
        EXPECT_EQ(lock.covers()->count(), 0);
    }
    runsOk("xrandr", { "--delmonitor", "RIGHT" });
    runsOk("xrandr", { "--delmonitor", "LEFT" });
    test::pumpUntil([] { return QGuiApplication::screens().size() == 1; }, 5s);
}

// A popup of the app itself opened under the covers (a viewer opening the tray panel) holds the
// keyboard grab: that is the app holding the keyboard, not another program's prompt to fight.
TEST(KovraLockOnX, TheAppsOwnPopupUnderTheCoversIsNotAnotherProgramsPrompt)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    test::TempHome home;
    QTemporaryDir dir;
    std::vector<std::string> lines;
    auto d = sims(dir.path().toStdString(), lines);
    d.watchdogAlive = [] { return true; };
    d.mayRegisterWatchdog = false;
    KovraLockController lock(std::move(d));
    lock.engage("the menu-bar panel", false, false);
    ASSERT_TRUE(lock.engaged());
    QWidget popup(nullptr, Qt::Popup);
    popup.setGeometry(100, 100, 200, 150);
    popup.show();
    ASSERT_TRUE(
        test::pumpUntil([] { return platform::SecureInput::keyboardGrabbedElsewhere().value_or(false); }, 5s))
        << "an open popup holds the keyboard";
    test::pumpUntil([] { return false; }, 2500ms); // two readings of the grab by the tick
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("another app holds secure keyboard input") != std::string::npos;
    })) << "the lock fought its own popup";
    popup.close();
    lock.release("unlocked at the computer");
}

TEST(KovraLockOnX, ControlAltSuperLPressedWithXdotoolEngagesTheLockAndNeverReleasesIt)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    test::TempHome home;
    QTemporaryDir dir;
    std::vector<std::string> lines;
    auto d = sims(dir.path().toStdString(), lines);
    d.mode = [] { return KovraLockMode::off; }; // no idle locking in this test
    d.watchdogAlive = [] { return true; };
    d.mayRegisterWatchdog = false;
    KovraLockController lock(std::move(d));
    lock.start();
    ASSERT_NE(std::find(lines.begin(), lines.end(), "kovra lock: shortcut Ctrl+Alt+Super+L registered"), lines.end());
    test::pumpUntil([] { return false; }, 300ms); // the grab is taken on its thread
    ASSERT_TRUE(runsOk("xdotool", { "key", "ctrl+alt+super+l" }));
    EXPECT_TRUE(test::pumpUntil([&] { return lock.engaged(); }, 5s));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "kovra lock: engaging (the Ctrl+Alt+Super+L shortcut)"), lines.end());
    ASSERT_TRUE(runsOk("xdotool", { "key", "ctrl+alt+super+l" }));
    test::pumpUntil([] { return false; }, 500ms);
    EXPECT_TRUE(lock.engaged());
    lock.release("unlocked at the computer");
    EXPECT_EQ(floating(), 0);
}

TEST(KovraLockOnX, DevicesADeadRunLeftFloatingComeBackAtTheNextStart)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    test::TempHome home;
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    auto h = platform::openX11Hierarchy();
    ASSERT_TRUE(h);
    // A child that has ended stands for the run that died.
    QProcess gone;
    gone.start("true", {});
    ASSERT_TRUE(gone.waitForFinished(5000));
    platform::FloatRecord record { gone.processId(), {}, {}, {} };
    for (const auto& d : platform::devicesToFloat(h->devices())) {
        ASSERT_TRUE(h->floatDevice(d.id));
        record.devices.push_back(d.id);
        record.masters.push_back(d.attachment);
    }
    ASSERT_EQ(floating(), 2);
    std::ofstream(KovraLockFlag::floatRecordFile(folder)) << platform::encodeFloatRecord(record);
    std::vector<std::string> lines;
    KovraLockController lock(sims(folder, lines));
    lock.start();
    EXPECT_EQ(floating(), 0);
    EXPECT_FALSE(std::filesystem::exists(KovraLockFlag::floatRecordFile(folder)));
    // start() goes on to arm idle locking and the hot key, so the line is looked for among all.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("gave back 2 input device(s) a previous run") != std::string::npos;
    }));
}

TEST(KovraLockOnX, KovraDesktopLockedByALinkCoversBothMonitorsAsSeenFromOutside)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs Xvfb and openbox";
    test::TempHome home;
    QProcess wm;
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    // A window mapped while openbox is still starting has its map request taken and dropped: it
    // stays unmapped for good, so the green windows below are shown once the manager runs.
    ASSERT_TRUE(test::waitForWindowManager(qEnvironmentVariable("DISPLAY").toStdString()));
    ASSERT_TRUE(runsOk("xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" }));
    ASSERT_TRUE(runsOk("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" }));
    ASSERT_TRUE(test::pumpUntil([] { return QGuiApplication::screens().size() == 2; }, 5s));
    // A green window on each monitor, for the covers to hide.
    auto below = test::colourWindowsAt({ QRect(40, 120, 200, 200), QRect(380, 120, 200, 200) });
    const QPoint points[] = { { 140, 220 }, { 480, 220 } };
    for (QPoint p : points)
        ASSERT_TRUE(test::pumpUntil([&] { return test::shownAtPoint(p) == QColor(Qt::green); }, 5s));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), {});
    ASSERT_TRUE(host.waitForStarted(10000));
    std::string output;
    const auto said = [&](const std::string& text) {
        output += host.readAll().toStdString();
        return output.find(text) != std::string::npos;
    };
    ASSERT_TRUE(test::pumpUntil([&] { return said("kovra lock: shortcut Ctrl+Alt+Super+L registered"); }, 60s)) << output;
    // A second launch hands the link to the running one, as a browser would.
    QProcess link;
    link.setProcessEnvironment(env);
    link.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "kovradesktop://lock" });
    ASSERT_TRUE(link.waitForFinished(20000));
    ASSERT_TRUE(test::pumpUntil([&] { return said("kovra lock: ENGAGED on 2 display(s)"); }, 20s)) << output;
    EXPECT_TRUE(said("kovra lock: engaging (a kovradesktop://lock link)"));
    // Each monitor shows a cover, not the green window under it.
    for (QPoint p : points) {
        EXPECT_TRUE(test::pumpUntil([&] { return test::shownAtPoint(p).green() < 120; }, 5s))
            << p.x() << "," << p.y() << " shows " << test::shownAtPoint(p).name().toStdString();
    }
    EXPECT_EQ(floating(), 2) << "the display's own mouse and keyboard are held";
    const auto first = KovraLockFlag::readState(KovraLockFlag::lockFile());
    ASSERT_TRUE(first && first->locked);
    EXPECT_EQ(first->pid, host.processId());
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            const auto now = KovraLockFlag::readState(KovraLockFlag::lockFile());
            return now && now->heartbeat > first->heartbeat && now->since == first->since;
        },
        5s))
        << "the heartbeat is renewed every second";
    // A viewer's Shift, posted as the injector posts it, whose release never came.
    ASSERT_TRUE(runsOk("xdotool", { "keydown", "shift" }));
    ASSERT_TRUE(sessionModifiers().value_or(0) & XCB_MOD_MASK_SHIFT);
    // A signal quits it even while locked: the devices come back on the way out, and the Shift
    // is let go.
    host.terminate();
    ASSERT_TRUE(host.waitForFinished(20000));
    EXPECT_TRUE(said("kovra lock: quitting while engaged; input devices given back")) << output;
    EXPECT_EQ(floating(), 0);
    EXPECT_TRUE(said("kovra lock: released modifiers the session still held")) << output;
    EXPECT_EQ(sessionModifiers().value_or(XCB_MOD_MASK_SHIFT) & XCB_MOD_MASK_SHIFT, 0)
        << "the viewer's Shift is still held after the quit";
    runsOk("xdotool", { "keyup", "shift" });
    for (QPoint p : points)
        EXPECT_TRUE(test::pumpUntil([&] { return test::shownAtPoint(p) == QColor(Qt::green); }, 5s));
    below.clear();
    wm.terminate();
    wm.waitForFinished(5000);
    runsOk("xrandr", { "--delmonitor", "RIGHT" });
    runsOk("xrandr", { "--delmonitor", "LEFT" });
    test::pumpUntil([] { return QGuiApplication::screens().size() == 1; }, 5s);
}

} // namespace
} // namespace kovra
