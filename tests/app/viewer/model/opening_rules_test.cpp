// The opening rules (front=1, un-minimizing remembered windows, finding a device's window by who
// asked), the session request's coding, the address for the desktop's screen-sharing viewer with
// its private-tunnel probe against a loopback gateway.
#include "../connect/scripted_http.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/apple_host.h"
#include "app/viewer/model/opening_rules.h"
#include "app/viewer/model/session_request.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "platform/network_interfaces.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QVariantMap>
#include <QWidget>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace {

using namespace kovra;
using namespace kovra::viewer;
using kovra::test::pumpUntil;

int count(const std::string& piece)
{
    int n = 0;
    for (const auto& line : DiagLog::shared().lines())
        n += line.find(piece) != std::string::npos;
    return n;
}

TEST(OpeningRulesTest, OnlyAnExactFrontOneInTheQueryAsksForFront)
{
    const std::vector<std::pair<std::string, bool>> cases {
        { "kovradesktop://open?room=r&front=1", true },
        { "kovradesktop://open?front=true&room=r", false },
        { "kovradesktop://open?Front=1&room=r", false },
        { "kovradesktop://open?front&room=r", false },
        { "kovradesktop://open?room=r#front=1", false },
        { "kovra-r", false },
        { "", false },
    };
    for (const auto& [link, asks] : cases)
        EXPECT_EQ(OpeningRules::linkAsksFront(link), asks) << link;
}

TEST(OpeningRulesTest, PersonAskedUnminimizesOnlyTheRecordNamedAsPassed)
{
    kovra::test::TempHome home;
    const auto defaults = platform::Defaults::standard();
    defaults.setValue("winstate_kovra-a", QVariantMap { { "minimized", true }, { "frame", "x" } });
    defaults.setValue("winstate_a", QVariantMap { { "minimized", true } });
    defaults.setValue("winstate_b", QVariantMap { { "minimized", "yes" } });
    std::vector<std::string> cleared;
    auto saved = OpeningRules::neighbours();
    OpeningRules::neighbours().clearAutomaticMarks = [&](const auto& keys) { cleared = keys; };
    OpeningRules::personAsked({ "kovra-a", "b" });
    OpeningRules::neighbours() = saved;
    EXPECT_EQ(cleared, (std::vector<std::string> { "a", "b" }));
    const auto room = defaults.value("winstate_kovra-a")->toMap();
    EXPECT_EQ(room.value("minimized"), QVariant(false));
    EXPECT_EQ(room.value("frame"), QVariant("x"));
    EXPECT_EQ(defaults.value("winstate_a")->toMap().value("minimized"), QVariant(true));
    EXPECT_EQ(defaults.value("winstate_b")->toMap().value("minimized"), QVariant("yes"));
}

TEST(OpeningRulesTest, ADevicesWindowIsFoundByItsTitlesAndLeftAloneWhenTheAppAsked)
{
    kovra::test::TempHome home;
    QWidget unknown, alpha, other;
    unknown.setWindowTitle("kovra-u");
    alpha.setWindowTitle("Alpha");
    other.setWindowTitle("Unknown device");
    for (QWidget* w : { &unknown, &alpha, &other })
        w->show();
    auto saved = OpeningRules::neighbours();
    OpeningRules::neighbours().windows = [&] { return std::vector<QWidget*> { &other, &unknown, &alpha }; };
    std::vector<std::string> taken;
    OpeningRules::neighbours().takeAutomaticMark = [&](const std::string& key) { taken.push_back(key); };
    std::vector<std::string> again;
    auto watch = NotificationCenter::shared().observe(
        "kovraSessionOpenedAgain", std::nullopt, [&](const Notification& n) { again.push_back(*n.object); });

    // A device shown as "Unknown device" matches only by its id forms.
    EXPECT_TRUE(OpeningRules::frontSessionWindow("u", "Unknown device", OpenOrigin::person));
    EXPECT_EQ(again, (std::vector<std::string> { "kovra-u" }));
    EXPECT_FALSE(OpeningRules::frontSessionWindow("z", "Unknown device", OpenOrigin::person));
    const int before = count("is already open and Kovra asked");
    EXPECT_TRUE(OpeningRules::frontSessionWindow("kovra-a", "Alpha", OpenOrigin::kovra));
    EXPECT_EQ(taken, (std::vector<std::string> { "a" }));
    EXPECT_EQ(count("viewer: Alpha is already open and Kovra asked, not him; its window is left as it is"),
        before + 1);
    EXPECT_TRUE(OpeningRules::frontSessionWindow("a", "Alpha", OpenOrigin::link));
    EXPECT_EQ(again.size(), 1u); // only the person's own asks are announced

    // A visible window of that name keeps its quality; without one a fresh quality is chosen.
    const int fresh = count("quality: new session for ");
    OpeningRules::beginFreshSession("a", "Alpha");
    EXPECT_EQ(count("quality: new session for "), fresh);
    alpha.hide();
    OpeningRules::beginFreshSession("a", "Alpha");
    EXPECT_EQ(count("quality: new session for Alpha opens at "), fresh + 1);
    // Each open is recent use, newest first, one entry per device.
    OpeningRules::beginFreshSession("b", "Beta");
    ASSERT_GE(RecentSessions::shared().items().size(), 2u);
    EXPECT_EQ(RecentSessions::shared().items()[0].deviceId, "b");
    EXPECT_EQ(RecentSessions::shared().items()[1].deviceId, "a");
    OpeningRules::beginFreshSession("a", "Alpha");
    EXPECT_EQ(RecentSessions::shared().items()[0].deviceId, "a");
    EXPECT_EQ(RecentSessions::shared().items()[1].deviceId, "b");
    OpeningRules::neighbours() = saved;
}

// The app's own neighbours: the person's open frees a device the keeper held closed by hand and
// drops its automatic mark; the app's own ask of an open window uses its mark up; the app's own
// opens are marked where the native session reads them.
TEST(OpeningRulesTest, ThePersonsOpenReachesTheKeeperAndTheOriginMarks)
{
    kovra::test::TempHome home;
    auto& keeper = KeepConnected::shared();
    auto& origin = SessionOpenOrigin::shared();
    keeper.toggle("kovra-k", "K");
    keeper.windowClosed("k", std::nullopt);
    ASSERT_EQ(keeper.closedByHand(), (std::set<std::string> { "k" }));
    origin.markAutomatic({ "k" }, SessionOpenOrigin::steadyNow());
    OpeningRules::personAsked({ "kovra-k" });
    EXPECT_TRUE(keeper.closedByHand().empty());
    EXPECT_EQ(count("keep-connected: he opened k; no longer held closed"), 1);
    EXPECT_FALSE(origin.takeAutomatic("k", SessionOpenOrigin::steadyNow()));

    QWidget window;
    window.setWindowTitle("kovra-k");
    window.show();
    origin.markAutomatic({ "k" }, SessionOpenOrigin::steadyNow());
    EXPECT_TRUE(OpeningRules::frontSessionWindow("kovra-k", "K", OpenOrigin::kovra));
    EXPECT_FALSE(origin.takeAutomatic("k", SessionOpenOrigin::steadyNow()));
    keeper.toggle("kovra-k", "K");

    // The model's own reopen marks its devices for the native session and the origin alike.
    ViewerModelServices::standard().markAutomaticOpens({ "kovra-m" });
    EXPECT_EQ(AutomaticOpens::marks().count("m"), 1u);
    EXPECT_TRUE(origin.takeAutomatic("m", SessionOpenOrigin::steadyNow()));
    AutomaticOpens::marks().erase("m");
}

TEST(SessionRequestTest, CodingKeepsAllSixFieldsAndRequiresAllButTheAppleHost)
{
    const SessionRequest request { "kovra-a", "Alpha", "https://relay.example/connect?room=kovra-a",
        std::nullopt, true, false };
    const auto coded = request.toJson();
    EXPECT_FALSE(coded.contains("appleHost"));
    EXPECT_EQ(SessionRequest::fromJson(coded), request);
    auto withHost = request;
    withHost.appleHost = "mac.local";
    EXPECT_NE(withHost.hash(), request.hash());
    EXPECT_EQ(SessionRequest::fromJson(withHost.toJson()), withHost);
    for (const char* key : { "deviceId", "name", "url", "isPC", "autoStarted" }) {
        auto broken = coded;
        broken.erase(key);
        EXPECT_FALSE(SessionRequest::fromJson(broken)) << key;
    }
    auto extra = coded;
    extra["other"] = 1;
    EXPECT_EQ(SessionRequest::fromJson(extra), request);
}

class AppleHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = viewerConnectServices();
        viewerConnectServices().railHost = "127.0.0.1";
        viewerConnectServices().gatewayPort = gateway.port();
        viewerConnectServices().interfaces = [this] {
            std::vector<LocalInterface> list;
            if (onTunnel)
                list.push_back({ "wg0", "wg0", PathMedium::wired, *platform::parseIpv4("10.77.0.5"),
                    *platform::parseIpv4("255.255.255.0") });
            return list;
        };
        AppleHost::RailProbe::reset(&clock);
    }
    void TearDown() override
    {
        viewerConnectServices() = saved;
        AppleHost::RailProbe::reset();
    }

    kovra::test::TempHome home;
    ViewerConnectServices saved;
    ManualClock clock;
    bool onTunnel = true;
    int status = 200;
    kovra::test::ScriptedHttp gateway { [this](const kovra::test::ScriptedRequest&) {
        kovra::test::ScriptedAnswer answer;
        answer.status = status;
        return answer;
    } };
};

TEST_F(AppleHostTest, WindowsPCsAndTheSwitchOffGetNoAddress)
{
    ViewerDevice pc;
    pc.deviceId = "p";
    pc.platform = "WINDOWS";
    pc.room = "kovra-p";
    EXPECT_FALSE(AppleHost::forDevice(pc));
    ViewerDevice mac = pc;
    mac.platform = "mac";
    platform::Defaults::standard().setBool("viewer_offer_apple_engine", false);
    EXPECT_FALSE(AppleHost::offerAppleEngine());
    EXPECT_FALSE(AppleHost::forDevice(mac));
    EXPECT_EQ(AppleHost::RailProbe::probesStarted(), 0);
}

TEST_F(AppleHostTest, TheTunnelProbeAnswersFromItsCacheAndRunsOncePerRoom)
{
    const std::string room = "kovra-m";
    EXPECT_EQ(AppleHost::RailProbe::cachedAddress(room), std::nullopt); // the first call starts a probe
    EXPECT_EQ(AppleHost::RailProbe::cachedAddress(room), std::nullopt); // ... and only one
    ASSERT_TRUE(pumpUntil([&] { return gateway.requestsTo("/rail-token").size() == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return AppleHost::RailProbe::cachedAddress(room).has_value(); }));
    EXPECT_EQ(AppleHost::RailProbe::probesStarted(), 1);
    EXPECT_EQ(gateway.requestsTo("/rail-token")[0].query.queryItemValue("room").toStdString(), room);
    EXPECT_EQ(count("viewer: VNC over the tunnel armed \u2014 127.0.0.1 owns this room"), 1);

    // Older than 60 s: the old answer still comes back while one refresh probe runs; finding the
    // same address again logs nothing new.
    clock.advance(61);
    EXPECT_EQ(AppleHost::RailProbe::cachedAddress(room), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(AppleHost::RailProbe::probesStarted(), 2);
    ASSERT_TRUE(pumpUntil([&] { return !AppleHost::RailProbe::running(room); }));
    EXPECT_EQ(gateway.requestsTo("/rail-token").size(), 2u);
    EXPECT_EQ(count("viewer: VNC over the tunnel armed \u2014 127.0.0.1 owns this room"), 1);

    // Off the tunnel: an entry without address, nothing sent.
    onTunnel = false;
    clock.advance(61);
    AppleHost::RailProbe::cachedAddress(room);
    ASSERT_TRUE(pumpUntil([&] { return !AppleHost::RailProbe::running(room); }));
    EXPECT_EQ(AppleHost::RailProbe::probesStarted(), 3);
    EXPECT_EQ(AppleHost::RailProbe::cachedAddress(room), std::nullopt);
    EXPECT_EQ(gateway.requestsTo("/rail-token").size(), 2u);
}

} // namespace
