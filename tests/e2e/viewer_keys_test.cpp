// The keys the viewer keeps on this computer, on the running viewer and host: chords typed on the
// viewer's keyboard while its session window has it (windowed at Immersive, then locked full
// screen), read from outside by an X client on the host's display that logs every key reaching
// it. A chord kept here never reaches the host, nor do its modifiers (a bare Super or Alt the
// host would act on), and neither does the escape chord's. And a
// binding of this desktop that takes the keyboard from a locked session drops the lock for a
// while: not the person's escape, so the lock comes back with the keyboard. Escape in the session
// window's own menu closes it and stays here.
#include "app/viewer/input/host_look.h"
#include "support/viewer_window_road.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

// X keycodes of Xvfb's standard keymap.
constexpr uint8_t kKeyS = 39, kKeyP = 33, kKeyK = 45, kKeyJ = 44, kKeyY = 29, kKeyR = 27, kKey3 = 12,
                  kKey4 = 13, kKey5 = 14, kKeyPause = 127;
constexpr uint32_t kKeysymPlainX = 0x78;
// The modifier keys of Xvfb's standard keymap, both sides.
const std::set<uint32_t> kModifierKeys { 37, 105, 50, 62, 64, 108, 133, 134 };

struct KeptChord {
    QString keys; // as xdotool names them
    uint8_t key; // the chord's key (not a modifier), as the host's display numbers it
};

// The screenshot keys GNOME's settings name here (Super+Shift+S, Super+P and four more).
const std::vector<KeptChord> kReadChords { { QStringLiteral("super+shift+s"), kKeyS },
    { QStringLiteral("super+p"), kKeyP }, { QStringLiteral("ctrl+alt+k"), kKeyK },
    { QStringLiteral("shift+alt+j"), kKeyJ }, { QStringLiteral("ctrl+shift+y"), kKeyY },
    { QStringLiteral("ctrl+shift+alt+r"), kKeyR } };

// The standard six, kept here when the desktop names no screenshot keys.
const std::vector<KeptChord> kStandardSix { { QStringLiteral("super+shift+3"), kKey3 },
    { QStringLiteral("super+shift+4"), kKey4 }, { QStringLiteral("super+shift+5"), kKey5 },
    { QStringLiteral("ctrl+super+shift+3"), kKey3 }, { QStringLiteral("ctrl+super+shift+4"), kKey4 },
    { QStringLiteral("ctrl+super+shift+5"), kKey5 } };

class ViewerKeysTest : public ViewerWindowTest {
protected:
    // A viewer run of its own: `env` added to its environment, the lock asked for the host when
    // full screen. The environment and the setting are put back when the returned guard goes.
    static auto viewerRunWith(const std::map<QString, QString>& env)
    {
        if (viewer_)
            endProcess(viewer_);
        writeViewerSettings([](const kovra::platform::Defaults& settings) {
            kovra::viewer::HostProfile::setLockOnFullScreen(kViewedDevice, true, settings);
        });
        for (const auto& [name, value] : env)
            viewerEnv_->insert(name, value);
        openViewerOnce();
        return qScopeGuard([env] {
            for (const auto& [name, value] : env)
                viewerEnv_->remove(name);
            writeViewerSettings([](const kovra::platform::Defaults& settings) {
                kovra::viewer::HostProfile::setLockOnFullScreen(kViewedDevice, false, settings);
            });
            if (viewer_)
                endProcess(viewer_);
        });
    }

    // Whether `line` is in the viewer's output after `from`, waiting up to `limit`.
    static bool viewerSaid(const std::string& line, size_t from = 0, std::chrono::milliseconds limit = 30s)
    {
        return pumpUntil(
            [&] { return output(viewer_, viewerOut_).find(line, from) != std::string::npos; }, limit);
    }

    // A plain X typed on the viewer's keyboard until the host's watch has it: the session takes
    // keys, and keys sent from here on arrive in order.
    static bool plainKeyCrosses(kovra::glass::XInputWatch& host)
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            host.refocus();
            host.clear();
            xdotool(viewerDisplay_->display(), { QStringLiteral("key"), QStringLiteral("x") });
            if (host.waitFor([](const auto& events) { return sawKey(events, XCB_KEY_PRESS, kKeysymPlainX); },
                    3s, pumpBriefly))
                return true;
        }
        return false;
    }

    // Each chord pressed on the viewer's keyboard, then a plain X: once X is at the host, any
    // chord before it would be too. The chords whose key reached the host.
    static std::vector<std::string> chordsThatCrossed(
        kovra::glass::XInputWatch& host, const std::vector<KeptChord>& chords)
    {
        host.refocus();
        host.clear();
        for (const KeptChord& chord : chords)
            EXPECT_TRUE(xdotool(viewerDisplay_->display(), { QStringLiteral("key"), chord.keys }));
        xdotool(viewerDisplay_->display(), { QStringLiteral("key"), QStringLiteral("x") });
        std::vector<kovra::glass::XInputWatch::Event> seen;
        const bool through = host.waitFor(
            [&](const auto& events) {
                seen = events;
                return sawKey(events, XCB_KEY_PRESS, kKeysymPlainX);
            },
            20s, pumpBriefly);
        EXPECT_TRUE(through) << "the plain key after the chords never reached the host"
            << (host.hasFocus() ? "" : " (the host's watch had lost the focus)");
        std::vector<std::string> crossed;
        for (const auto& e : seen)
            if (e.type == XCB_KEY_PRESS && kModifierKeys.count(e.detail))
                crossed.push_back("modifier key " + std::to_string(e.detail));
        for (const KeptChord& chord : chords) {
            const bool arrived = std::any_of(seen.begin(), seen.end(),
                [&](const auto& e) { return e.type == XCB_KEY_PRESS && e.detail == chord.key; });
            if (arrived)
                crossed.push_back(chord.keys.toStdString());
        }
        return crossed;
    }

    // The session window windowed, then locked full screen: in each, the chords stay here, the
    // viewer saying why under that level.
    static void chordsStayHereWindowedAndLocked(
        kovra::glass::XInputWatch& host, const std::vector<KeptChord>& chords, const std::string& why)
    {
        const std::string display = viewerDisplay_->display();
        const auto window = viewerWindow();
        ASSERT_TRUE(window) << "no session window on the viewer's display";
        ASSERT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); }).difference)
            << "the window never showed a host frame";
        ASSERT_TRUE(autoRepeatOff(display));
        ASSERT_TRUE(xdotool(display,
            { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }));
        ASSERT_TRUE(viewerSaid("systemkeytap: the whole keyboard is grabbed (Immersive)"));
        ASSERT_TRUE(plainKeyCrosses(host)) << "no key typed here reached the host";
        EXPECT_EQ(chordsThatCrossed(host, chords), std::vector<std::string> {}) << "windowed, at Immersive";
        EXPECT_TRUE(viewerSaid(" stays on this computer: " + why + ", under Immersive"));

        const size_t before = output(viewer_, viewerOut_).size();
        ASSERT_TRUE(askFullScreenUntil(display, *window, true))
            << "no full screen; windows:" << visibleWindows(display);
        ASSERT_TRUE(viewerSaid("full screen with a live picture -> Locked (his per-host setting)", before));
        ASSERT_TRUE(plainKeyCrosses(host));
        EXPECT_EQ(chordsThatCrossed(host, chords), std::vector<std::string> {}) << "locked full screen";
        EXPECT_TRUE(viewerSaid(" stays on this computer: " + why + ", under Locked", before));
        EXPECT_EQ(output(viewer_, viewerOut_).find("stays on this Mac"), std::string::npos);
    }

    // Locked full screen, the escape chord gives the keyboard back; its Control, Alt and Shift
    // stay here with it.
    static void escapeChordLeavesNoModifierAtTheHost(kovra::glass::XInputWatch& host)
    {
        const size_t locked = output(viewer_, viewerOut_).size();
        EXPECT_EQ(chordsThatCrossed(host, { { QStringLiteral("ctrl+alt+shift+Escape"), 9 } }),
            std::vector<std::string> {})
            << "the escape chord";
        EXPECT_TRUE(viewerSaid("lock left by his escape chord", locked));
    }
};

TEST_F(ViewerKeysTest, ScreenshotKeysReadFromTheDesktopStayOnThisComputer)
{
    // GNOME's screenshot keys, in a key file of GSettings under a schema compiled here.
    QTemporaryDir schemas;
    ASSERT_TRUE(schemas.isValid());
    std::ofstream(schemas.filePath("org.gnome.shell.gschema.xml").toStdString())
        << "<schemalist><schema id='org.gnome.shell.keybindings' path='/org/gnome/shell/keybindings/'>"
           "<key name='show-screenshot-ui' type='as'><default>[]</default></key>"
           "</schema></schemalist>";
    ASSERT_EQ(QProcess::execute(QStringLiteral("glib-compile-schemas"), { schemas.path() }), 0);
    const QString config = viewerEnv_->value(QStringLiteral("XDG_CONFIG_HOME"));
    ASSERT_FALSE(config.isEmpty());
    const std::filesystem::path keyFile
        = std::filesystem::path(config.toStdString()) / "glib-2.0/settings/keyfile";
    std::filesystem::create_directories(keyFile.parent_path());
    std::ofstream(keyFile) << "[org/gnome/shell/keybindings]\n"
                              "show-screenshot-ui=['<Super><Shift>s', '<Super>p', '<Ctrl><Alt>k', "
                              "'<Shift><Alt>j', '<Ctrl><Shift>y', '<Ctrl><Shift><Alt>R']\n";
    const auto removeKeyFile = qScopeGuard([keyFile] { std::filesystem::remove(keyFile); });
    const auto run = viewerRunWith({ { QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile") },
        { QStringLiteral("GSETTINGS_SCHEMA_DIR"), schemas.path() } });
    // One watch for the whole case: a watch window that goes drops the host's focus, and the
    // window manager's answer to that (its own window focused) may land after a new watch took it.
    kovra::glass::XInputWatch host(hostDisplay_->display());
    ASSERT_TRUE(host.ok());
    chordsStayHereWindowedAndLocked(host, kReadChords, "a screenshot chord of this computer");
    if (!HasFatalFailure())
        escapeChordLeavesNoModifierAtTheHost(host);
}

TEST_F(ViewerKeysTest, TheStandardSixStayOnThisComputerAndABindingThatTakesTheKeyboardDropsTheLockForAWhile)
{
    const auto run = viewerRunWith({});
    kovra::glass::XInputWatch host(hostDisplay_->display());
    ASSERT_TRUE(host.ok());
    chordsStayHereWindowedAndLocked(host, kStandardSix, "a screenshot chord of this computer");
    if (HasFatalFailure())
        return;

    // A program of this desktop binds Pause on the root window, as a window manager binds its
    // screenshot key (openbox's own Print would run scrot, or say in a window that it cannot).
    // Pause has no key on the wire: the tap hands it to the desktop, whose binding then holds
    // the keyboard for as long as the key is down.
    const std::string display = viewerDisplay_->display();
    xcb_connection_t* binder = xcb_connect(display.c_str(), nullptr);
    const auto unbind = qScopeGuard([binder] { xcb_disconnect(binder); });
    ASSERT_EQ(xcb_connection_has_error(binder), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(binder)).data->root;
    xcb_generic_error_t* refused = xcb_request_check(binder,
        xcb_grab_key_checked(
            binder, 1, root, XCB_MOD_MASK_ANY, kKeyPause, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(refused, nullptr) << "Pause could not be bound";

    const size_t before = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(xdotool(display, { QStringLiteral("key"), QStringLiteral("Pause") }));
    EXPECT_TRUE(viewerSaid("lock left on its own (this desktop would not give Kovra the keyboard)", before))
        << "the drop was not told as the desktop's";
    // The desktop gives the keyboard back once Pause is up: the tap takes it on its retry, and the
    // lock comes back while the window stays full screen and in front.
    ASSERT_TRUE(viewerSaid("the desktop gave the keyboard on retry 1", before));
    const size_t retried
        = output(viewer_, viewerOut_).find("the desktop gave the keyboard on retry 1", before);
    EXPECT_TRUE(viewerSaid("full screen with a live picture -> Locked (his per-host setting)", retried))
        << "the lock did not come back with the keyboard";
    EXPECT_EQ(output(viewer_, viewerOut_).find("lock left by his escape chord", before), std::string::npos);
    EXPECT_TRUE(plainKeyCrosses(host)) << "keys no longer reach the host after the lock came back";
}

// Windowed at Immersive, the person opens the session window's own Session menu with a click and
// presses Escape: the menu closes and Escape never reaches the host; keys cross again after.
TEST_F(ViewerKeysTest, EscapeClosesTheSessionWindowsOwnMenuAndStaysHere)
{
    const auto run = viewerRunWith({});
    kovra::glass::XInputWatch host(hostDisplay_->display());
    ASSERT_TRUE(host.ok());
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    ASSERT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); }).difference);
    ASSERT_TRUE(autoRepeatOff(display));
    ASSERT_TRUE(xdotool(
        display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }));
    ASSERT_TRUE(viewerSaid("systemkeytap: the whole keyboard is grabbed (Immersive)"));
    ASSERT_TRUE(plainKeyCrosses(host)) << "no key typed here reached the host";

    // "Session", the first entry of the menu bar along the top of the session page.
    const auto frame = windowGeometry(display, *window);
    ASSERT_TRUE(frame);
    const size_t before = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(xdotool(display,
        { QStringLiteral("mousemove"), QString::number(frame->x() + 32), QString::number(frame->y() + 20),
            QStringLiteral("click"), QStringLiteral("1") }));
    ASSERT_TRUE(viewerSaid("systemkeytap: a menu of Kovra is open", before))
        << "the click opened no menu\n"
        << output(viewer_, viewerOut_).substr(before);
    host.refocus();
    host.clear();
    ASSERT_TRUE(xdotool(display, { QStringLiteral("key"), QStringLiteral("Escape") }));
    EXPECT_TRUE(viewerSaid("systemkeytap: Kovra's menu closed", before)) << "Escape left the menu open";
    xdotool(display, { QStringLiteral("key"), QStringLiteral("x") });
    std::vector<kovra::glass::XInputWatch::Event> seen;
    EXPECT_TRUE(host.waitFor(
        [&](const auto& events) {
            seen = events;
            return sawKey(events, XCB_KEY_PRESS, kKeysymPlainX);
        },
        20s, pumpBriefly))
        << "keys did not cross again once the menu was gone";
    EXPECT_FALSE(sawKey(seen, XCB_KEY_PRESS, 0xff1b)) << "Escape reached the host";
}

// Over a host screen that stays still no frame comes: the lock the desktop took the keyboard from
// comes back with the keyboard and the window all the same.
TEST_F(ViewerKeysTest, OverAStillHostScreenTheLockComesBackWithTheKeyboard)
{
    const auto run = viewerRunWith({});
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    ASSERT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); }).difference);
    ASSERT_TRUE(autoRepeatOff(display));
    ASSERT_TRUE(xdotool(display,
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*window) }));
    const size_t before = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(askFullScreenUntil(display, *window, true));
    ASSERT_TRUE(viewerSaid("full screen with a live picture -> Locked (his per-host setting)", before));

    // The host's screen stops changing (the pattern, a child of this test, is paused) for longer
    // than a picture counts as live, 10 s.
    const auto pattern = descendantNamed(getpid(), "kovra-test-patt"); // its name as /proc keeps it
    ASSERT_TRUE(pattern) << "the host's pattern is not running";
    ASSERT_EQ(::kill(*pattern, SIGSTOP), 0);
    const auto resume = qScopeGuard([&] { ::kill(*pattern, SIGCONT); });
    pumpUntil([] { return false; }, 12s);

    // A binding of this desktop takes the keyboard while Pause is down (as in the case above).
    xcb_connection_t* binder = xcb_connect(display.c_str(), nullptr);
    const auto unbind = qScopeGuard([binder] { xcb_disconnect(binder); });
    ASSERT_EQ(xcb_connection_has_error(binder), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(binder)).data->root;
    ASSERT_EQ(xcb_request_check(binder,
                  xcb_grab_key_checked(
                      binder, 1, root, XCB_MOD_MASK_ANY, kKeyPause, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
        nullptr);
    const size_t still = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(xdotool(display, { QStringLiteral("key"), QStringLiteral("Pause") }));
    ASSERT_TRUE(viewerSaid("lock left on its own", still));
    ASSERT_TRUE(viewerSaid("the desktop gave the keyboard on retry 1", still));
    const size_t given = output(viewer_, viewerOut_).find("the desktop gave the keyboard on retry 1", still);
    // The coordinator looks again every second: a few of its looks, well inside the 10 s.
    EXPECT_TRUE(viewerSaid("-> Locked (his per-host setting)", given, 5s))
        << "the lock waited for a frame of the still screen";
}

} // namespace
