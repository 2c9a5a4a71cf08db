// The host state on a real X display, its session told by the stand-in logind on a private bus:
// the screen saver going on is heard as it happens (its notify event), and the reading that follows
// says "screensaver" from the X server's own state. With no logind to ask, the state is unknown.
#include "engine/access/host_state_watch.h"
#include "kovra_build_paths.h"
#include "platform/session_events.h"
#include "platform/session_facts.h"
#include "support/async_wait.h"
#include "support/xvfb_test_main.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cstdlib>
#include <xcb/xcb.h>

namespace kovra {
namespace {

void forceScreenSaver(bool on)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_force_screen_saver(c, on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// A private bus that KOVRA_LOGIND_BUS names, with the stand-in logind on it or not.
class HostStateOnX11 : public ::testing::Test {
protected:
    void startBus(bool withLogind)
    {
        bus_.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
        if (!bus_.waitForStarted(5000)
            || !test::pumpUntil([&] { return bus_.canReadLine(); }, std::chrono::seconds(5)))
            GTEST_SKIP() << "dbus-daemon did not start";
        const QString address = QString::fromUtf8(bus_.readLine()).trimmed();
        if (withLogind) {
            logind_.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH), { QStringLiteral("--bus"), address });
            QByteArray out;
            ASSERT_TRUE(logind_.waitForStarted(5000) && test::pumpUntil([&] {
                out += logind_.readAll();
                return out.contains("ready");
            }));
        }
        setenv("KOVRA_LOGIND_BUS", address.toUtf8().constData(), 1);
    }
    void TearDown() override
    {
        unsetenv("KOVRA_LOGIND_BUS");
        for (QProcess* p : { &logind_, &bus_ }) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }

    QProcess bus_, logind_;
};

TEST_F(HostStateOnX11, TheScreenSaverIsHeardAtOnceAndReadFromTheServer)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb";
    startBus(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    std::vector<std::string> heard;
    auto events = platform::createScreenSaverEvents();
    ASSERT_TRUE(events->start([&](const std::string& what) { heard.push_back(what); }));
    HostStateWatch::Services services;
    services.facts = [] { return platform::readSessionFacts(); };
    services.pollInterval = std::chrono::hours(1);
    services.events = [] { return platform::createScreenSaverEvents(); };
    HostStateWatch watch(services);
    EXPECT_EQ(watch.readNow(), HostState::active);
    std::vector<HostState> states;
    watch.addSink([&](HostState s) { states.push_back(s); });
    watch.start();
    forceScreenSaver(true);
    EXPECT_TRUE(test::pumpUntil([&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front(), "ScreenSaverOn");
    EXPECT_TRUE(test::pumpUntil([&] { return !states.empty() && states.back() == HostState::screensaver; }))
        << "without waiting for the hour-long poll";
    forceScreenSaver(false);
    EXPECT_TRUE(test::pumpUntil([&] { return states.back() != HostState::screensaver; }));
}

// The X server answers, but nobody can say whether this is the console's session: not "active".
TEST_F(HostStateOnX11, WithoutLogindTheStateIsUnknown)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb";
    startBus(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(platform::readSessionFacts(), std::nullopt);
    HostStateWatch::Services services;
    services.facts = [] { return platform::readSessionFacts(); };
    HostStateWatch watch(services);
    EXPECT_EQ(watch.readNow(), HostState::unknown);
}

} // namespace
} // namespace kovra
