#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/ui/session/session_tab_host.h"
#include "app/ui/session/session_windows.h"
#include "app/viewer/bar/session_prefs.h"
#include "platform/window_system.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace kovra::ui;

TEST(SessionTabHost, ChooseTabbingJoinsTheFirstVisibleWindowedHost)
{
    using K = TabChoice::Kind;
    const TabHostFacts shown { true, false }, hidden { false, false }, full { true, true };
    struct Case {
        const char* mode;
        bool fullScreenWanted;
        std::vector<TabHostFacts> hosts;
        TabChoice expected;
    };
    const Case cases[] = {
        { "tabs", false, {}, { K::newHost, 0 } },
        { "tabs", false, { shown }, { K::joinHost, 0 } },
        { "tabs", false, { hidden, full, shown, shown }, { K::joinHost, 2 } },
        { "tabs", false, { full, hidden }, { K::newHost, 0 } },
        { "tabs", true, { shown }, { K::ownWindow, 0 } }, // a full-screen session stands alone
        { "spaces", false, { shown }, { K::ownWindow, 0 } },
        { "", false, { shown }, { K::ownWindow, 0 } },
        { "Tabs", false, { shown }, { K::ownWindow, 0 } },
    };
    for (const auto& c : cases) {
        const TabChoice got = chooseTabbing(c.mode, c.fullScreenWanted, c.hosts);
        EXPECT_EQ(got, c.expected) << "mode '" << c.mode << "' full " << c.fullScreenWanted << " hosts "
                                   << c.hosts.size() << " -> " << int(got.kind) << "/" << got.host;
    }
}

namespace {

SessionRequest sessionDevice(const char* id, const char* name)
{
    return { id, name, std::string("https://relay.example/s?room=") + id, "", false, false };
}

struct TabsRig {
    kovra::test::TempHome home;
    explicit TabsRig(const char* mode)
    {
        const auto defaults = kovra::platform::Defaults::standard();
        defaults.setString("viewer_session_windows", mode);
        defaults.setBool("viewer_fullscreen_default", false);
    }
};

} // namespace

// Two sessions in the "tabs" mode share one host window; the tab in front alone takes the Session
// menu's commands; closing a tab ends that session only, and the last tab takes the host with it.
TEST(SessionTabHost, SessionsShareOneHostAndClosingATabEndsThatSessionOnly)
{
    TabsRig rig("tabs");
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* studio = windows.open(sessionDevice("mac-1", "Studio"));
    ASSERT_TRUE(studio->isTab());
    ASSERT_EQ(windows.tabHosts().size(), 1u);
    SessionTabHost* host = windows.tabHosts()[0];
    const QRect placed = host->geometry();
    SessionWindow* den = windows.open(sessionDevice("mac-2", "Den"));
    ASSERT_EQ(windows.tabHosts(), std::vector<SessionTabHost*> { host }) << "the second joins the first";
    EXPECT_TRUE(den->isJoinedTab());
    EXPECT_EQ(host->sessions(), (std::vector<SessionWindow*> { studio, den }));
    EXPECT_EQ(host->current(), den) << "the new tab comes to the front";
    EXPECT_EQ(host->windowTitle(), "Den");
    EXPECT_EQ(host->geometry(), placed) << "a joined tab leaves the host where it was";
    EXPECT_EQ(host->tabBar()->count(), 2);

    // Only the tab in front acts on the Session menu's commands.
    QApplication::setActiveWindow(host);
    std::vector<std::string> toStudio, toDen;
    studio->screen().bridge()->nativeSend = [&](const std::string& j) { return toStudio.push_back(j), true; };
    den->screen().bridge()->nativeSend = [&](const std::string& j) { return toDen.push_back(j), true; };
    const std::string take = R"({"t":"floor","a":"take"})";
    for (SessionWindow* front : { den, studio }) {
        host->setCurrent(front);
        ASSERT_EQ(host->windowTitle(), front->windowTitle()) << "the host is titled by the tab in front";
        const size_t before = toStudio.size() + toDen.size();
        kovra::viewer::NotificationCenter::shared().post("kovraMenuInject", take);
        EXPECT_EQ(toStudio.size() + toDen.size(), before + 1) << "one screen acts, not every tab";
        EXPECT_EQ((front == den ? toDen : toStudio).back(), take);
    }
    host->stepTab(1);
    EXPECT_EQ(host->current(), den) << "the next tab wraps around";

    // Opening an open request brings its tab to the front of the same host.
    EXPECT_EQ(windows.open(sessionDevice("mac-1", "Studio")), studio);
    EXPECT_EQ(host->current(), studio);

    // The tab's close button ends that session alone.
    emit host->tabBar()->tabCloseRequested(0);
    EXPECT_TRUE(studio->isClosed());
    EXPECT_FALSE(den->isClosed());
    EXPECT_TRUE(host->isVisible());
    EXPECT_EQ(host->sessions(), std::vector<SessionWindow*> { den });
    EXPECT_EQ(host->current(), den);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(windows.windows(), std::vector<SessionWindow*> { den });
    EXPECT_EQ(windows.find(sessionDevice("mac-1", "Studio")), nullptr);

    // A new session joins the host that is still open; closing the host ends every tab.
    SessionWindow* attic = windows.open(sessionDevice("mac-3", "Attic"));
    EXPECT_EQ(attic->window(), host);
    host->close();
    EXPECT_TRUE(den->isClosed());
    EXPECT_TRUE(attic->isClosed());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(windows.windows().empty());
    EXPECT_TRUE(windows.tabHosts().empty());
}

TEST(SessionTabHost, OwnWindowsOutsideTheTabsModeOrForFullScreenDevices)
{
    {
        TabsRig rig("spaces");
        SessionWindows windows([](const SessionRequest&) { return new QWidget; });
        SessionWindow* a = windows.open(sessionDevice("mac-1", "Studio"));
        SessionWindow* b = windows.open(sessionDevice("mac-2", "Den"));
        EXPECT_TRUE(a->isWindow() && b->isWindow());
        EXPECT_FALSE(a->isTab() || b->isTab());
        EXPECT_TRUE(windows.tabHosts().empty());
    }
    {
        TabsRig rig("tabs");
        SessionWindows windows([](const SessionRequest&) { return new QWidget; });
        SessionWindow* a = windows.open(sessionDevice("mac-1", "Studio"));
        kovra::FullScreenDevices::shared().toggle("mac-2");
        SessionWindow* b = windows.open(sessionDevice("mac-2", "Den"));
        kovra::FullScreenDevices::shared().toggle("mac-2");
        EXPECT_TRUE(a->isTab());
        EXPECT_TRUE(b->isWindow() && !b->isTab()) << "a device that opens in full screen joins no tab";
        EXPECT_EQ(windows.tabHosts().size(), 1u);
    }
}

namespace {

constexpr const char* kTabsChild = "KOVRA_SESSION_TABS_CHILD";

template <typename Condition> bool waitFor(Condition condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (condition())
            return true;
        QTest::qWait(50);
    }
    return condition();
}

bool diagSaid(const std::string& part)
{
    for (const auto& line : kovra::DiagLog::shared().lines())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

// Runs as the child of the next test, on its Xvfb display under openbox: two sessions share one
// managed window; after the first tab closes, the other's screen still drives full screen and hears
// the window manager's notices.
TEST(SessionTabHostOnXChild, TwoSessionsShareOneManagedWindowAndOutliveEachOther)
{
    if (qEnvironmentVariableIsEmpty(kTabsChild))
        GTEST_SKIP() << "runs only as the child of the X display test";
    TabsRig rig("tabs");
    auto x11 = kovra::platform::makeWindowSystem(kovra::platform::WindowSystemBackend::x11);
    ASSERT_TRUE(x11 && x11->managed());
    SessionWindows windows([](const SessionRequest&) { return new QWidget; });
    SessionWindow* studio = windows.open(sessionDevice("mac-1", "Studio"));
    SessionWindow* den = windows.open(sessionDevice("mac-2", "Den"));
    ASSERT_EQ(windows.tabHosts().size(), 1u);
    SessionTabHost* host = windows.tabHosts()[0];
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host, 10000));
    ASSERT_EQ(studio->window(), host);
    ASSERT_EQ(den->window(), host);
    const auto id = static_cast<kovra::platform::WindowSystem::WindowId>(host->winId());
    const auto full = [&] { return x11->state(id).value_or(kovra::platform::WindowState {}).fullScreen; };

    emit host->tabBar()->tabCloseRequested(host->sessions().front() == studio ? 0 : 1);
    ASSERT_TRUE(studio->isClosed());
    ASSERT_FALSE(den->isClosed());
    QTest::qWait(300);
    ASSERT_TRUE(host->isVisible()) << "closing one tab keeps the window of the other";
    ASSERT_TRUE(x11->state(id).has_value());

    den->keeper().toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
    ASSERT_TRUE(waitFor(full, 8000)) << "the remaining tab takes its window into full screen";
    // The display's every row is the session's: the tab strip hides, and leaving brings it back.
    EXPECT_TRUE(waitFor([&] { return !host->tabBar()->isVisible(); }, 5000))
        << "the tab strip stays in full screen";
    den->keeper().toggleFullScreenByHim(FullScreenAsk::Asker::barButton);
    ASSERT_TRUE(waitFor([&] { return !full(); }, 8000));
    EXPECT_TRUE(waitFor([&] { return host->tabBar()->isVisible(); }, 5000))
        << "leaving full screen did not bring the tab strip back";
    // Either cause: the ask counts as his only while the notice comes within a second of it,
    // which a loaded machine may miss; what matters here is that the notice reaches the tab.
    EXPECT_TRUE(waitFor([] { return diagSaid("'Den' left full screen: "); }, 5000))
        << "the remaining tab hears the window's notices";
    host->close();
    EXPECT_TRUE(den->isClosed());
}

TEST(SessionTabHostOnX, TwoSessionsShareOneManagedWindowAndOutliveEachOther)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    kovra::test::XvfbServer xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.remove("KOVRA_SESSION_WINDOWS");
    env.remove("KOVRA_OPEN_SESSION_DEMO2");
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start(openbox, { "--sm-disable" });
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(xvfb.display());
    env.insert(kTabsChild, "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=SessionTabHostOnXChild.*", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool finished = child.waitForFinished(60000);
    wm.terminate();
    wm.waitForFinished(3000);
    ASSERT_TRUE(finished);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}
