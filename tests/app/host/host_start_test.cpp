// The start sequence: its retry delays and status words, and the controller bringing its legs up
// through a leg starter, counting what the legs report and parking their capture while nobody
// watches.
#include "app/host/host_controller.h"
#include "app/host/start_policy.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <thread>

using kovra::HostController;
using kovra::HostLeg;
using kovra::LegJoin;
using namespace std::chrono_literals;

namespace {

TEST(StartPolicy, RetryDelaysCoverTheSettleWindow)
{
    struct Case {
        double window;
        size_t delays;
        int covered;
    };
    for (const Case c :
        { Case { 15, 6, 70 }, Case { 70, 6, 70 }, Case { 71, 7, 80 }, Case { 180, 17, 180 } }) {
        EXPECT_EQ(kovra::AutostartRetry::delays(c.window).size(), c.delays) << c.window;
        EXPECT_EQ(kovra::AutostartRetry::covered(c.window), c.covered) << c.window;
    }
    EXPECT_EQ(kovra::AutostartRetry::settleWindow(120), 180);
    EXPECT_EQ(kovra::AutostartRetry::settleWindow(600), 15);
}

TEST(StartPolicy, SelfTestAndPermissionLaunchesNeverHostAndTheStatusNamesTheLegs)
{
    EXPECT_TRUE(kovra::launchNeverHosts({ "--permission-check" }));
    EXPECT_TRUE(kovra::launchNeverHosts({ "x", "--audio-selftest" }));
    EXPECT_TRUE(kovra::launchNeverHosts({ "--assist", "AB12" }));
    EXPECT_FALSE(kovra::launchNeverHosts({ "--assisted" }));
    EXPECT_FALSE(kovra::launchNeverHosts({ "kovradesktop://connect", "--selftests" }));
    EXPECT_EQ(kovra::publishingStatus(true, false), "Publishing · Wi-Fi");
    EXPECT_EQ(kovra::publishingStatus(false, true), "Publishing · Rozeruva");
    EXPECT_EQ(kovra::publishingStatus(true, true), "Publishing · Wi-Fi + Rozeruva");
}

// A leg that joins after `joinTime` and records what the controller asks of it.
class StartedLeg : public HostLeg {
public:
    QCoro::Task<> shutdown() override
    {
        ++shutdowns;
        co_return;
    }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    const void* captureIdentity() const override { return capture; }
    void setCaptureStandby(bool on) override { standby.push_back(on); }
    const void* capture = this;
    int shutdowns = 0;
    std::vector<bool> standby;
};

struct StartFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    std::vector<std::string> lines;
    std::vector<LegJoin> joins;
    std::vector<std::shared_ptr<StartedLeg>> made;
    std::chrono::milliseconds joinTime { 0 };
    int viewersAtJoin = 0;

    HostController::Services services()
    {
        HostController::Services s { kovra::platform::Defaults(root / "config" / "KovraDesktop.ini") };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<kovra::platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin"; // no server here: the legs are the starter's fakes
        s.loopbackOnly = true;
        s.serverPort = 7999;
        s.gatewayPort = kovra::test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.timings.restartPause = 10ms;
        s.hooks.joinLeg = [this](LegJoin join) -> QCoro::Task<std::shared_ptr<HostLeg>> {
            joins.push_back(join);
            // A room that already holds viewers reports them while its leg is still joining.
            if (viewersAtJoin > 0) {
                join.events.viewersChanged(viewersAtJoin);
                join.events.watchersChanged(viewersAtJoin);
            }
            co_await QCoro::sleepFor(joinTime);
            auto leg = std::make_shared<StartedLeg>();
            made.push_back(leg);
            co_return leg;
        };
        return s;
    }
};

TEST_F(StartFixture, TheLanLegJoinsTheOwnServerAndItsReportsReachTheController)
{
    HostController host(services());
    host.start();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.publishing(); }, 5s));
    EXPECT_FALSE(host.starting());
    EXPECT_EQ(host.status(), "Publishing · Wi-Fi");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].legName, "lan");
    EXPECT_EQ(joins[0].url, "ws://127.0.0.1:7999");
    EXPECT_EQ(joins[0].identity, "mac-host-0123456789ab");
    EXPECT_FALSE(joins[0].token.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "start: LAN=true relay=false"), lines.end());
    // Nobody watches yet: the capture is parked.
    ASSERT_FALSE(made[0]->standby.empty());
    EXPECT_TRUE(made[0]->standby.back());

    // The leg reports from its own threads; the controller counts on its own.
    std::thread([&] {
        joins[0].events.viewersChanged(2);
        joins[0].events.watchersChanged(1);
    }).join();
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return host.viewers() == 2 && host.watchingViewers() == 1; }, 5s));
    EXPECT_EQ(host.legViewers(false), 2);
    EXPECT_EQ(host.legViewers(true), 0);
    EXPECT_FALSE(made[0]->standby.back());
    EXPECT_TRUE(host.roomHoldsUpdate());
    std::thread([&] { joins[0].events.watchersChanged(0); }).join();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return made[0]->standby.back(); }, 5s));
    EXPECT_TRUE(host.roomHoldsUpdate()) << "idle for less than 600 s still holds the update";
}

TEST_F(StartFixture, ASecondStartReplacesTheFirstAndItsLateLegIsShutDown)
{
    joinTime = 200ms;
    HostController host(services());
    host.start();
    kovra::test::pumpUntil([] { return false; }, 50ms); // the first start is joining
    host.start();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.publishing() && made.size() == 2; }, 5s));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return made[0]->shutdowns == 1; }, 5s));
    EXPECT_EQ(made[1]->shutdowns, 0);
    EXPECT_EQ(host.allPublishers().size(), 1u);
}

TEST_F(StartFixture, ViewersReportedWhileTheLegJoinedAreCountedOnceItIsUp)
{
    joinTime = 100ms;
    viewersAtJoin = 1;
    HostController host(services());
    host.start();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.publishing(); }, 5s));
    EXPECT_EQ(host.viewers(), 1);
    EXPECT_EQ(host.watchingViewers(), 1);
    ASSERT_FALSE(made[0]->standby.empty());
    EXPECT_FALSE(made[0]->standby.back()) << "the capture was parked with a viewer watching";
}

TEST_F(StartFixture, ARestartWhileTheFirstLegJoinsNeverAdoptsThatLeg)
{
    joinTime = 200ms;
    auto s = services();
    s.timings.restartPause = 600ms; // the first leg comes while the restart pauses
    HostController host(std::move(s));
    host.start();
    kovra::test::pumpUntil([] { return false; }, 50ms);
    host.restart();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return made.size() == 2 && host.publishing(); }, 5s));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return made[0]->shutdowns == 1; }, 5s));
    ASSERT_EQ(host.allPublishers().size(), 1u);
    EXPECT_EQ(host.allPublishers().front(), made[1]);
    EXPECT_FALSE(host.starting());
}

TEST_F(StartFixture, ADeafReportRebuildsOnlyTheLegThatIsStillLive)
{
    HostController host(services());
    host.start();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.publishing(); }, 5s));
    const auto live = host.allPublishers().front();
    StartedLeg replaced;
    host.rebuildDeafLeg("lan", &replaced);
    host.rebuildDeafLeg("relay", live.get()); // not the relay leg
    EXPECT_FALSE(host.isRestarting());
    host.rebuildDeafLeg("lan", live.get());
    EXPECT_TRUE(host.isRestarting());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.isRestarting() && host.publishing(); }, 5s));
    EXPECT_EQ(made.size(), 2u) << "the restart brought a fresh LAN leg";
    EXPECT_EQ(made[0]->shutdowns, 1);
}

} // namespace
