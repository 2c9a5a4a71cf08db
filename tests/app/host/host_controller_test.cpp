#include "app/host/fit_return_prompt.h"
#include "app/host/host_controller.h"
#include "app/host/open_seats.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "engine/displays/fit_state.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <fstream>
#include <sys/stat.h>

using kovra::HostController;
using kovra::HostLeg;
using kovra::NetMode;
using namespace std::chrono_literals;

namespace {

// A leg whose room work takes `delay`, or never ends (frozen).
class FakeLeg : public HostLeg {
public:
    explicit FakeLeg(std::optional<std::chrono::milliseconds> delay)
        : delay_(delay)
    {
    }
    QCoro::Task<> shutdown() override { co_await work(); }
    QCoro::Task<> leaveRoomForQuit() override { co_await work(); }
    int finished = 0;

private:
    QCoro::Task<> work()
    {
        // A frozen room: it answers only long after any bound of the host.
        co_await QCoro::sleepFor(delay_.value_or(60s));
        ++finished;
    }
    std::optional<std::chrono::milliseconds> delay_;
};

// A leg that names its viewers.
class NamingLeg : public FakeLeg {
public:
    NamingLeg()
        : FakeLeg(0ms)
    {
    }
    std::vector<std::string> viewerIds() const override { return ids; }
    std::vector<std::string> ids;
};

struct HostFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    kovra::platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    std::shared_ptr<kovra::platform::SimPermissions> permissions
        = std::make_shared<kovra::platform::SimPermissions>();
    std::vector<std::string> lines;
    std::map<std::string, int> calls;

    HostController::Services services()
    {
        HostController::Services s { defaults };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = permissions;
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.environment = kovra::platform::currentEnvironment();
        const auto count = [this](const char* name) { return [this, name] { ++calls[name]; }; };
        s.hooks.start = count("start");
        s.hooks.startHealWatchdog = count("heal");
        s.hooks.displayKeepaliveStart = count("keepalive+");
        s.hooks.displayKeepaliveStop = count("keepalive-");
        s.hooks.schedulePostSessionUpload = count("upload");
        s.hooks.armUpdateWhenIdle = [this](const std::string&) { ++calls["update"]; };
        s.timings.permissionPollPass = 20ms;
        s.timings.restartFailsafe = 150ms;
        s.timings.restartPause = 10ms;
        return s;
    }

    int count(const std::string& fragment) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
    }
};

// The Wi-Fi repair policy's viewers are who watches on which leg: one viewer taking another's
// place on the LAN changes the facts (a repair is allowed at once), as an arrival does.
TEST_F(HostFixture, TheRepairFactsNameEachLegsViewers)
{
    HostController host(services());
    auto lan = std::make_shared<NamingLeg>();
    auto relay = std::make_shared<NamingLeg>();
    lan->ids = { "viewer-b" };
    relay->ids = { "viewer-a" };
    host.setLanLeg(lan);
    host.setRelayLeg(relay);
    const auto before = host.lanRepairFacts();
    EXPECT_EQ(before.viewers, (std::vector<std::string> { "lan:viewer-b", "relay:viewer-a" }));
    EXPECT_EQ(host.otherLegViewers(), (std::vector<std::string> { "relay:viewer-a" }));
    lan->ids = { "viewer-c" };
    EXPECT_FALSE(before == host.lanRepairFacts());
    EXPECT_EQ(host.lanRepairFacts().changes(before),
        "viewers [lan:viewer-b, relay:viewer-a] \u2192 [lan:viewer-c, relay:viewer-a]");
}

TEST_F(HostFixture, SettingsAreReadOnceWithTheirDefaults)
{
    struct Case {
        const char* what;
        std::optional<std::string> netmode;
        std::optional<bool> lanEnabled;
        NetMode mode;
        bool lan;
    };
    const Case cases[] = {
        { "nothing stored", std::nullopt, std::nullopt, NetMode::wifi, true },
        { "Rozeruva", "Rozeruva", false, NetMode::tailscale, false },
        { "lower-case other text", "anywhere", true, NetMode::wifi, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults.remove("netmode");
        defaults.remove("lan_enabled");
        if (c.netmode)
            defaults.setString("netmode", *c.netmode);
        if (c.lanEnabled)
            defaults.setBool("lan_enabled", *c.lanEnabled);
        HostController host(services());
        EXPECT_EQ(host.mode(), c.mode);
        EXPECT_EQ(host.lanEnabled(), c.lan);
        EXPECT_TRUE(host.hostShareable());
        EXPECT_TRUE(host.accountPairing());
        EXPECT_EQ(host.room(), "kovra-0123456789ab");
        EXPECT_EQ(host.relayLaunchTag().size(), 4u);
        EXPECT_EQ(host.phoneURL(), "ws://127.0.0.1:7880");
        EXPECT_EQ(host.phase(), HostController::Phase::off);
    }
}

TEST_F(HostFixture, SettersStoreLogAndRestartOnlyWhenTheyMust)
{
    HostController host(services());
    host.setLanEnabled(true); // unchanged: nothing at all
    EXPECT_FALSE(defaults.contains("lan_enabled"));
    EXPECT_TRUE(lines.empty());

    host.setLanEnabled(false); // not hosting, no server: stored and logged only
    EXPECT_EQ(defaults.contains("lan_enabled"), true);
    EXPECT_FALSE(defaults.boolValue("lan_enabled"));
    EXPECT_EQ(count("lan toggle → off (relay-only test mode)"), 1);
    EXPECT_FALSE(host.isRestarting());

    host.setPublishing(true);
    host.setMode(NetMode::wifi); // same mode while hosting still restarts
    EXPECT_EQ(defaults.string("netmode"), "Home");
    EXPECT_TRUE(host.isRestarting());
    host.restart(); // a second restart while one runs is skipped
    EXPECT_EQ(count("restart: already in progress — skipped"), 1);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.isRestarting(); }));
    EXPECT_EQ(calls["start"], 1);
}

TEST_F(HostFixture, RestartGuardFailsafeBringsHostingBack)
{
    HostController host(services());
    ASSERT_TRUE(host.beginRestartGuard("restart"));
    EXPECT_FALSE(host.beginRestartGuard("lan restart"));
    EXPECT_EQ(count("lan restart: already in progress — skipped"), 1);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.isRestarting(); }));
    EXPECT_EQ(count("restart-guard: failsafe cleared isRestarting after 25s"), 1);
    EXPECT_EQ(calls["start"], 1) << "not publishing: hosting starts again";
}

TEST_F(HostFixture, ViewerTransitionsMakeOneSession)
{
    HostController host(services());
    for (const int n : { 2, 1, 0 })
        host.setViewers(n);
    EXPECT_EQ(count("session: started (2 viewer)"), 1);
    EXPECT_EQ(calls["keepalive+"], 1);
    EXPECT_EQ(calls["keepalive-"], 1);
    EXPECT_EQ(calls["upload"], 1);
    EXPECT_EQ(calls["update"], 1);
    host.setViewers(1); // the session is still open: no new line, but the keep-alive starts again
    EXPECT_EQ(count("session: started"), 1);
    EXPECT_EQ(calls["keepalive+"], 2);
}

// The last viewer gone: after the pause the session's upload goes, unless a viewer came back or
// only the health probe looked in (then one line and no bundle). Joins and counts come as a leg
// reports them.
TEST_F(HostFixture, TheSessionsEndSendsItsUploadUnlessOnlyTheProbeCame)
{
    auto s = services();
    s.hooks.schedulePostSessionUpload = nullptr;
    std::vector<std::string> sent;
    s.hooks.autoSendDiagnostics = [&](const std::string& reason) { sent.push_back(reason); };
    s.timings.postSessionCheck = 50ms;
    HostController host(s);
    auto lan = std::make_shared<NamingLeg>();
    lan->tallyKey = 7;
    host.setLanLeg(lan);
    auto leg = host.legEvents(7, false);
    const auto viewers = [&](int n) {
        leg.viewersChanged(n);
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.viewers() == n; }));
    };
    const auto settle = [] { QTest::qWait(200); };

    leg.viewerJoined("viewer-a", false);
    leg.viewerJoined("kovra-probe-1", true);
    viewers(1);
    viewers(0);
    viewers(1); // back within the pause: the session goes on
    settle();
    EXPECT_TRUE(sent.empty());
    viewers(0);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(sent, std::vector<std::string> { "session-short dur=0s" });
    EXPECT_FALSE(host.sessionActive());

    // The next session only the probe looked in, twice under one identity.
    leg.viewerJoined("kovra-probe-1", true);
    leg.viewerJoined("kovra-probe-1", true);
    viewers(1);
    viewers(0);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return count("only the health probe") == 1; }));
    EXPECT_EQ(
        count("session: ended after 0s; only the health probe looked in (kovra-probe-1), no bundle"), 1);
    EXPECT_EQ(sent.size(), 1u);

    // Hosting stopping meanwhile ends the pending check with the session.
    leg.viewerJoined("viewer-b", false);
    viewers(1);
    viewers(0);
    host.stopAutoDiag();
    settle();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(host.sessionActive());
}

TEST_F(HostFixture, GrantsLatchAndTheSuppressionLineComesOnce)
{
    permissions->setAccessibility(true);
    HostController host(services());
    EXPECT_TRUE(host.axOK());
    EXPECT_FALSE(host.screenOK());
    permissions->setAccessibility(false);
    for (int i = 0; i < 3; ++i)
        host.refreshPermissions(true);
    EXPECT_TRUE(host.axOK()) << "a grant seen once stays for the process";
    EXPECT_EQ(count("permissions: not running the screen-list probe"), 1);
    EXPECT_EQ(count("Run the signed, installed copy."), 1);

    auto s = services();
    s.heroShotActive = true;
    lines.clear();
    HostController hero(s);
    EXPECT_TRUE(hero.screenOK() && hero.axOK());
    EXPECT_TRUE(lines.empty());
}

TEST_F(HostFixture, ProbeThatSeesADisplayConfirmsScreenAccess)
{
    auto s = services();
    s.countDisplays = [] { return 1; };
    HostController host(s);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.screenOK(); }));
    host.refreshPermissions(false);
    EXPECT_TRUE(host.screenOK()) << "stays after a preflight that still says no";
}

TEST_F(HostFixture, PollStartsHostingOnceScreenIsGrantedAndEndsAfterItsPasses)
{
    auto s = services();
    s.timings.permissionPollPasses = 4;
    HostController host(s);
    permissions->setScreenCapture(true); // granted after the last refresh: the baseline says no
    host.pollPermissions();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return count("permissions: poll ended") == 1; }));
    // The baseline is never updated, and hosting did not come up: every pass says it again.
    EXPECT_EQ(count("permissions: grant observed — screenOK=true axOK=false"), 4);
    EXPECT_EQ(count("permissions: screen granted → starting"), 4);
    EXPECT_EQ(calls["start"], 4);
    EXPECT_EQ(count("permissions: poll ended — screenOK=true axOK=false"), 1);

    // A new poll replaces a running one silently; with both grants it ends after one pass.
    lines.clear();
    permissions->setAccessibility(true);
    host.setPublishing(true);
    host.pollPermissions();
    host.pollPermissions();
    kovra::test::pumpUntil([] { return false; }, 150ms);
    EXPECT_EQ(count("permissions: grant observed"), 1);
    EXPECT_EQ(count("poll ended"), 0);
}

TEST_F(HostFixture, QuitLeavesRoomsWithinItsBoundEvenWhenARoomIsFrozen)
{
    HostController idle(services());
    EXPECT_TRUE(idle.leaveRoomsOnQuit(2500ms));
    EXPECT_EQ(count("quit: no relay publisher to disconnect (this computer was not hosting)"), 1);

    struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> lan, relay;
        bool hasRelay;
        bool left;
        const char* line;
    };
    const Case cases[] = {
        { "both legs leave quickly", 20ms, 40ms, true, true,
            "quit: left the LAN and relay rooms cleanly (no zombie)" },
        { "a LAN leg alone leaves", 20ms, std::nullopt, false, true,
            "quit: left the LAN room cleanly (no zombie)" },
        { "the relay room is frozen", 20ms, std::nullopt, true, false,
            "quit: room disconnect did not finish in 2.5s — a stale participant MAY be stranded" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        HostController host(services());
        auto lan = std::make_shared<FakeLeg>(c.lan);
        auto relay = std::make_shared<FakeLeg>(c.relay);
        host.setLanLeg(lan);
        if (c.hasRelay)
            host.setRelayLeg(relay);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(host.leaveRoomsOnQuit(2500ms), c.left);
        EXPECT_LT(clock.elapsed(), 3500) << "the quit bound holds";
        EXPECT_FALSE(host.hasLanLeg() || host.hasRelayLeg());
        EXPECT_EQ(lan->finished, 1) << "the LAN leg's room work ran in the nested loop";
        EXPECT_EQ(count(c.line), 1);
    }
}

TEST_F(HostFixture, TeardownWaitsForSlowLegsOnlyUntilItsBound)
{
    auto s = services();
    s.timings.teardownBound = 200ms;
    HostController host(s);
    auto frozen = std::make_shared<FakeLeg>(std::nullopt);
    host.setLanLeg(frozen);
    host.setPublishing(true);
    QElapsedTimer clock;
    clock.start();
    kovra::test::await(host.teardownAsync(), 5s);
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(host.publishing());
    EXPECT_FALSE(host.hasLanLeg());
}

TEST(RunBounded, ReturnsAtTheLimitAndKeepsTheBodyAlive)
{
    auto ended = std::make_shared<bool>(false);
    QElapsedTimer clock;
    clock.start();
    const bool inTime = kovra::test::await(
        kovra::runBounded(50ms, [ended, payload = std::string(64, 'x')]() -> QCoro::Task<> {
            return [](std::shared_ptr<bool> ended, std::string payload) -> QCoro::Task<> {
                co_await QCoro::sleepFor(200ms);
                *ended = payload.size() == 64; // the body's state outlived the call
            }(ended, payload);
        }));
    EXPECT_FALSE(inTime);
    EXPECT_LT(clock.elapsed(), 180);
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return *ended; }, 2s));

    EXPECT_TRUE(kovra::test::await(kovra::runBounded(2s, []() -> QCoro::Task<> { co_return; })));
}

TEST(Signature, ClassifiesAdHocAndTeamlessCopies)
{
    using kovra::SigningInfo;
    struct Case {
        std::optional<SigningInfo> info;
        bool cannotHold;
    };
    const Case cases[] = {
        { std::nullopt, false },
        { SigningInfo { 0, "ABCDE12345" }, false },
        { SigningInfo { SigningInfo::kAdHocFlag, "ABCDE12345" }, true },
        { SigningInfo { 0, std::nullopt }, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(kovra::classifySignature(c.info), c.cannotHold);
}

} // namespace

// Another Mac about to open this one asks the host's gateway to release an idle window onto it:
// the ask reaches this process's idle closer, which weighs the window (open for seconds here, so
// it stays) against this machine's own input clock.
TEST_F(HostFixture, TheGatewaysReleaseAskReachesTheIdleWindowCloser)
{
    struct ShownSeat : kovra::AdoptableSeat {
        bool hasStarted() const override { return true; }
        bool hasStopped() const override { return false; }
    };
    HostController::Services s = services();
    s.loopbackOnly = true;
    s.gatewayPort = kovra::test::freeLoopbackPort();
    HostController host(std::move(s));
    host.startWebViewer();
    ASSERT_TRUE(host.webViewer() && host.webViewer()->listening());

    const auto seat = std::make_shared<ShownSeat>();
    kovra::OpenSeats::shared().registerSeat(seat, "kovra-release0001");
    QWidget window;
    kovra::IdleSessionCloser::shared().watch(&window, "release0001", "Release Desk");

    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/showing?device=release0001&release=1")
                                 .arg(host.webViewer()->listeningPort())))));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return reply->isFinished(); }, 10s));
    EXPECT_EQ(reply->readAll().toStdString(), R"({"showing":true})");
    const auto ring = kovra::DiagLog::shared().lines();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const std::string& line) {
        return line.find("mirror-release: kept the window onto Release Desk") != std::string::npos;
    })) << "the release ask never reached the idle closer";
}

TEST(FitReturnAnswers, AScreenPutBackByHandIsToldInTheDiagnosticsRing)
{
    kovra::FitReturnAnswers::shared().install(false);
    const auto callbacks = kovra::FitState::shared().returnCallbacks();
    ASSERT_TRUE(callbacks.onReturnedByHand);
    callbacks.onReturnedByHand("mac-viewer-0042", "the pointer moved steadily for 2 s");
    kovra::FitState::shared().setReturnCallbacks({});
    const auto ring = kovra::DiagLog::shared().lines();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const std::string& line) {
        return line.find("fitScreen: welcome back by hand (the pointer moved steadily for 2 s); displays put "
                         "back, the viewing device stays connected")
            != std::string::npos;
    })) << "the person's return went to the engine log alone";
}
