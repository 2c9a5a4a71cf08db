// This computer's screen locker against a focused session window, on the running viewer and host:
// xss-lock starting i3lock when the X screen saver comes on, when logind locks the session and
// before a sleep (at Immersive, Locked, System keys and Typing only), and i3lock run while the
// session's screen saver service is active. The locker
// must get the keyboard at every capture level (an X server gives it to one client only), and the
// session takes it again once the person is back in the window: keys typed then reach the host.
#include "support/locked_session.h"
#include "support/viewer_window_road.h"
#include "support/xss_lock_ready.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

constexpr uint32_t kKeysymX = 0x78;

class ViewerScreenLockerTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite()
    {
        ViewerWindowTest::SetUpTestSuite();
        bus_ = new QProcess;
        logind_ = new QProcess;
        bool ready = false;
        busAddress_ = startLockedSessionBus(*bus_, *logind_, ready);
        if (!ready)
            busAddress_.clear();
        // The viewer's system and session buses are this one: logind and the screen saver service.
        viewerEnv_->insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress_);
        viewerEnv_->insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    }

    static void TearDownTestSuite()
    {
        ViewerWindowTest::TearDownTestSuite();
        endLockedSessionBus(bus_, logind_);
        QDBusConnection::disconnectFromBus(QStringLiteral("locker-test"));
    }

    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xss-lock")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("i3lock")).isEmpty())
            GTEST_SKIP() << "xss-lock or i3lock is not installed (scripts/packages.txt)";
        ASSERT_FALSE(busAddress_.isEmpty()) << "no private bus with the stand-in logind";
    }

    static QDBusConnection bus()
    {
        return QDBusConnection::connectToBus(busAddress_, QStringLiteral("locker-test"));
    }

    static bool callLogind(const char* path, const char* iface, const char* member, const QVariantList& args)
    {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QString::fromLatin1(path), QString::fromLatin1(iface), QString::fromLatin1(member));
        call.setArguments(args);
        return bus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

    static bool saverServiceActive(bool active)
    {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
        signal << active;
        return bus().send(signal);
    }

    static bool viewerSaid(const std::string& line, size_t from, std::chrono::milliseconds limit = 30s)
    {
        return pumpUntil(
            [&] { return output(viewer_, viewerOut_).find(line, from) != std::string::npos; }, limit);
    }

    // Whether another client holds the keyboard: a grab of our own is refused.
    static bool keyboardHeldElsewhere()
    {
        xcb_connection_t* c = xcb_connect(viewerDisplay_->display().c_str(), nullptr);
        const auto done = qScopeGuard([c] { xcb_disconnect(c); });
        if (xcb_connection_has_error(c))
            return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* reply = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
            xcb_flush(c);
        }
        free(reply);
        return held;
    }

    // xss-lock on the viewer's display, running "i3lock -n" when the screen saver comes on, logind
    // locks the session or a sleep is ahead; started once it watches the session logind gave it.
    static std::unique_ptr<QProcess> startXssLock()
    {
        auto xss = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(viewerDisplay_->display()));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress_);
        xss->setProcessEnvironment(env);
        xss->setProcessChannelMode(QProcess::MergedChannels);
        xss->start(QStringLiteral("xss-lock"), { QStringLiteral("--"), QStringLiteral("i3lock"), QStringLiteral("-n") });
        QByteArray heard;
        const bool up = xss->waitForStarted(5000) && pumpUntil([&] {
            heard += logind_->readAll();
            return heard.contains("GetSessionByPID " + QByteArray::number(xss->processId()));
        }) && pumpUntil([&] {
            return xssLockWatchesSession(
                busAddress_, pid_t(xss->processId()), QStringLiteral("/org/freedesktop/login1/session/c1"));
        }) && pumpUntil(QuietProcess(pid_t(xss->processId())));
        return up ? std::move(xss) : nullptr;
    }

    // The locker under `parent` takes the keyboard and keeps it. At the absorbing levels the
    // session says first that it let the keyboard go (until then a refused grab is its own).
    static testing::AssertionResult lockerHoldsTheKeyboard(
        pid_t parent, const std::string& lockerName, bool sessionHeldIt, size_t from, std::string* said)
    {
        std::optional<pid_t> locker;
        bool seen = false;
        pumpUntil(
            [&] {
                locker = descendantNamed(parent, lockerName);
                seen = seen || locker;
                if (seen && !locker)
                    return true; // it gave up
                if (!locker)
                    return false;
                if (sessionHeldIt
                    && output(viewer_, viewerOut_).find("the keyboard is left to its locker", from)
                        == std::string::npos)
                    return false;
                return keyboardHeldElsewhere();
            },
            30s);
        *said = output(viewer_, viewerOut_).substr(from);
        if (!seen)
            return testing::AssertionFailure() << "no " << lockerName << " started";
        if (!locker)
            return testing::AssertionFailure() << lockerName << " gave up: it could not take the keyboard";
        if (!keyboardHeldElsewhere())
            return testing::AssertionFailure() << lockerName << " runs but nobody holds the keyboard";
        return testing::AssertionSuccess();
    }

    // The person unlocks (the locker ends) and is back in the session window: keys typed on the
    // viewer's keyboard reach the host again.
    static void unlockAndType(pid_t parent, const std::string& lockerName)
    {
        if (const auto locker = descendantNamed(parent, lockerName)) {
            ::kill(*locker, SIGTERM);
            EXPECT_TRUE(pumpUntil([&] { return !descendantNamed(parent, lockerName); }, 10s));
        }
        // The session unlocked as logind keeps it, and the screen saver off.
        callLogind("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint",
            { false });
        QProcess::execute(QStringLiteral("env"),
            { QStringLiteral("DISPLAY=") + QString::fromStdString(viewerDisplay_->display()), QStringLiteral("xset"),
                QStringLiteral("s"), QStringLiteral("reset") });
        kovra::glass::XInputWatch host(hostDisplay_->display());
        ASSERT_TRUE(host.ok());
        bool crossed = false;
        for (int attempt = 0; attempt < 10 && !crossed; ++attempt) {
            host.refocus();
            host.clear();
            xdotool(viewerDisplay_->display(), { QStringLiteral("key"), QStringLiteral("x") });
            crossed = host.waitFor(
                [](const auto& events) { return sawKey(events, XCB_KEY_PRESS, kKeysymX); }, 3s, pumpBriefly);
        }
        EXPECT_TRUE(crossed) << "keys typed after the unlock never reached the host";
    }

    static void activateSessionWindow(uint32_t window)
    {
        ASSERT_TRUE(xdotool(viewerDisplay_->display(),
            { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window) }));
    }

    static void screenSaverOn()
    {
        QProcess::execute(QStringLiteral("env"),
            { QStringLiteral("DISPLAY=") + QString::fromStdString(viewerDisplay_->display()), QStringLiteral("xset"),
                QStringLiteral("s"), QStringLiteral("activate") });
    }

    static inline QProcess* bus_ = nullptr;
    static inline QProcess* logind_ = nullptr;
    static inline QString busAddress_;
};

TEST_F(ViewerScreenLockerTest, TheLockerGetsTheKeyboardAtEveryLevelAndTheSessionTakesItBackAfter)
{
    openViewerOnce();
    ASSERT_FALSE(HasFatalFailure());
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    ASSERT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); })
            .difference)
        << "the window never showed a host frame";
    ASSERT_TRUE(autoRepeatOff(viewerDisplay_->display()));
    activateSessionWindow(*window);
    ASSERT_TRUE(viewerSaid("systemkeytap: the whole keyboard is grabbed (Immersive)", 0));
    const auto xss = startXssLock();
    ASSERT_TRUE(xss) << "xss-lock did not start";
    const auto stopXss = qScopeGuard([&] {
        xss->terminate();
        xss->waitForFinished(5000);
    });
    const pid_t xssPid = pid_t(xss->processId());

    struct Road {
        const char* what;
        std::function<void()> lock;
        std::function<void()> after; // once the locker is gone
    };
    const Road saver { "the screen saver comes on (xset s activate)", [] { screenSaverOn(); }, [] {} };
    const Road logindLock { "logind locks the session",
        [] {
            EXPECT_TRUE(callLogind("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "LockSession",
                { QStringLiteral("c1") }));
        },
        [] {
            EXPECT_TRUE(callLogind("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "UnlockSession",
                { QStringLiteral("c1") }));
        } };
    const Road sleep { "a sleep is ahead",
        [] { EXPECT_TRUE(callLogind("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Suspend", { false })); },
        [] { EXPECT_TRUE(callLogind("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "WakeUp", {})); } };

    struct Step {
        const char* level;
        std::vector<QString> chord; // pressed before, to reach the level
        std::string levelLine;
        bool absorbing;
        std::vector<const Road*> roads;
    };
    const Step steps[] = {
        { "Immersive", {}, "", true, { &saver, &logindLock, &sleep } },
        { "Locked", { QStringLiteral("ctrl+alt+shift+k") }, "systemkeytap: LOCKED", true, { &saver } },
        { "System keys", { QStringLiteral("ctrl+alt+shift+Escape") }, "keyboard handed back by", false, { &saver } },
    };
    for (const Step& step : steps) {
        for (const Road* road : step.roads) {
            SCOPED_TRACE(std::string(step.level) + ": " + road->what);
            size_t from = output(viewer_, viewerOut_).size();
            for (const QString& chord : step.chord) {
                // The chord is the tap's once its grab is back in place (the line "back in the
                // session window" comes as it asks for the grab, not once it holds it).
                ASSERT_TRUE(pumpUntil([] { return keyboardHeldElsewhere(); }, 10s))
                    << "the session did not take the keyboard again";
                ASSERT_TRUE(xdotool(viewerDisplay_->display(), { QStringLiteral("key"), chord }));
                ASSERT_TRUE(viewerSaid(step.levelLine, from)) << "the level was not reached";
                from = output(viewer_, viewerOut_).size();
            }
            road->lock();
            std::string said;
            EXPECT_TRUE(lockerHoldsTheKeyboard(xssPid, "i3lock", step.absorbing, from, &said))
                << "xss-lock and i3lock said: " << xss->readAll().toStdString() << "\nthe viewer said: " << said;
            unlockAndType(xssPid, "i3lock");
            road->after();
            if (step.absorbing) {
                EXPECT_TRUE(viewerSaid("back in the session window after this desktop's lock", from));
            }
            if (HasFatalFailure())
                return;
        }
    }
}

// At Typing only the session holds no grab at all: the locker gets the keyboard as it would with
// no session open, and typing reaches the host after the unlock.
TEST_F(ViewerScreenLockerTest, AtTypingOnlyTheLockerGetsTheKeyboardToo)
{
    writeViewerSettings([](const kovra::platform::Defaults& settings) {
        settings.setString("viewer.capture.level", "off");
    });
    const auto putBack = qScopeGuard([] {
        writeViewerSettings([](const kovra::platform::Defaults& settings) {
            settings.setString("viewer.capture.level", "immersive");
        });
        if (viewer_)
            endProcess(viewer_);
    });
    if (viewer_)
        endProcess(viewer_);
    const size_t runStart = output(viewer_, viewerOut_).size();
    openViewerOnce();
    ASSERT_FALSE(HasFatalFailure());
    const auto window = viewerWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); })
            .difference);
    activateSessionWindow(*window);
    const auto xss = startXssLock();
    ASSERT_TRUE(xss) << "xss-lock did not start";
    const auto stopXss = qScopeGuard([&] {
        xss->terminate();
        xss->waitForFinished(5000);
    });
    const size_t from = output(viewer_, viewerOut_).size();
    screenSaverOn();
    std::string said;
    EXPECT_TRUE(lockerHoldsTheKeyboard(pid_t(xss->processId()), "i3lock", false, from, &said))
        << xss->readAll().toStdString() << "\nthe viewer said: " << said;
    unlockAndType(pid_t(xss->processId()), "i3lock");
    EXPECT_EQ(output(viewer_, viewerOut_).find("systemkeytap: capturing at", runStart), std::string::npos)
        << "the session took the keyboard at Typing only";
}

// A desktop's own screen saver service turned active (GNOME's or KDE's locker shows): i3lock run
// then gets the keyboard; the service inactive again with the window in front, the session takes
// the keyboard back.
TEST_F(ViewerScreenLockerTest, TheSessionsScreenSaverServiceLetsALockerTakeTheKeyboard)
{
    openViewerOnce();
    ASSERT_FALSE(HasFatalFailure());
    const auto window = viewerWindow();
    ASSERT_TRUE(window);
    activateSessionWindow(*window);
    ASSERT_TRUE(viewerSaid("systemkeytap: the whole keyboard is grabbed", 0));
    const size_t from = output(viewer_, viewerOut_).size();
    ASSERT_TRUE(saverServiceActive(true));
    ASSERT_TRUE(viewerSaid("the keyboard is left to its locker", from));
    QProcess locker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(viewerDisplay_->display()));
    locker.setProcessEnvironment(env);
    locker.setProcessChannelMode(QProcess::MergedChannels);
    // i3lock forks unless told not to: a shell of our own holds it, so it is found under us.
    locker.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("i3lock -n; echo ended $?") });
    ASSERT_TRUE(locker.waitForStarted(5000));
    const auto stop = qScopeGuard([&] {
        locker.kill();
        locker.waitForFinished(5000);
    });
    std::string said;
    EXPECT_TRUE(lockerHoldsTheKeyboard(pid_t(locker.processId()), "i3lock", true, from, &said))
        << locker.readAll().toStdString() << "\nthe viewer said: " << said;
    unlockAndType(pid_t(locker.processId()), "i3lock");
    ASSERT_TRUE(saverServiceActive(false));
    EXPECT_TRUE(viewerSaid("back in the session window after this desktop's lock", from));
}

} // namespace
