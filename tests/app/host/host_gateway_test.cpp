// The host controller's gateway and cloud calls as the controller wires them: LAN tokens carry the
// requester's seat tag, the viewer page's link and PIN are shown to the person when the page is
// asked for (and again when wrong tries draw a new PIN) without reaching a log, and a fresh host
// makes its install key and registers before its first relay mint.
#include "access_token.h"
#include "app/account/lan_auth.h"
#include "app/host/cards/web_pin_card.h"
#include "app/host/host_controller.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/connect_card.h"
#include "cloud_fixture.h"
#include "platform/sim/sim_permissions.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// The script the gateway puts into the page it opens with a token.
constexpr const char* kInjected = "window.__kovraAuto = {";

// A leg that is up as soon as it is asked for.
class ReadyLeg : public HostLeg {
public:
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
};

std::string bodyOf(uint16_t port, const std::string& target, const char* from)
{
    const auto bytes
        = test::rawHttp(port, QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            8000, QHostAddress(QString::fromLatin1(from)));
    return bytes.mid(bytes.indexOf("\r\n\r\n") + 4).toStdString();
}

struct HostGateway : ::testing::Test {
    test::CloudFixture cloud;
    platform::Defaults defaults = platform::Defaults::standard();
    std::vector<std::string> lines;
    uint16_t gatewayPort = test::freeLoopbackPort();

    HostController::Services services()
    {
        // The local server sleeps until a viewer asks (so a LAN mint is servable without one).
        defaults.setBool("lazyLocalServer", true);
        HostController::Services s { defaults };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<platform::SimPermissions>();
        s.deviceId = "0a1b2c3d4e5f";
        s.serverDirectory = std::filesystem::path(cloud.home.path().toStdString()) / "bin";
        s.loopbackOnly = true;
        s.serverPort = 7999;
        s.gatewayPort = gatewayPort;
        s.hooks.startHealWatchdog = [] {};
        s.hooks.publishLanHint = [](const std::vector<std::string>&, int) {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> {
            co_return std::make_shared<ReadyLeg>();
        };
        return s;
    }

    std::string seatOf(const std::string& body)
    {
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        if (!answer.is_object() || !answer.contains("token"))
            return "no token: " + body;
        const auto check = zadivur_server::verifyAccessToken(answer["token"].get<std::string>(),
            { { "kovrakey", LanAuth::secret() } }, QDateTime::currentSecsSinceEpoch());
        EXPECT_TRUE(check.ok()) << check.reason;
        const auto metadata = nlohmann::json::parse(check.claims.metadata, nullptr, false);
        if (!metadata.is_object() || !metadata.contains("kovra.seat"))
            return "no seat in " + check.claims.metadata;
        return metadata["kovra.seat"].get<std::string>();
    }
};

TEST_F(HostGateway, LanTokensCarryTheRequestersSeatTag)
{
    HostController host(services());
    host.start();
    ASSERT_TRUE(host.webViewer() && host.webViewer()->listening());
    cloud.server->state().addGrant("grant-of-a-viewer", host.room());
    const std::string target
        = "/lan-token?room=" + host.room() + "&gh=" + cloud::sha256Hex("grant-of-a-viewer");

    const std::string first = seatOf(bodyOf(gatewayPort, target, "127.0.0.2"));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(QString::fromStdString(first)).hasMatch())
        << first;
    // The same requester keeps its seat; another one gets its own.
    EXPECT_EQ(seatOf(bodyOf(gatewayPort, target, "127.0.0.2")), first);
    const std::string other = seatOf(bodyOf(gatewayPort, target, "127.0.0.3"));
    EXPECT_NE(other, first);
    EXPECT_EQ(other.size(), 12u) << other;
}

// The card's heading says where its link answers: a loopback link only on this computer.
TEST(WebPinHeading, TrueForTheLinkShown)
{
    const std::pair<std::string, bool> cases[] = { { "http://127.0.0.1:7883/?pin=123456", true },
        { "http://[::1]:7883/?pin=1", true }, { "http://localhost:7883/", true },
        { "http://192.168.1.20:7883/?pin=1", false }, { "http://kovra.local:7883/?pin=1", false } };
    for (const auto& [link, here] : cases) {
        SCOPED_TRACE(link);
        const QString heading = ui::webPinHeading(link);
        EXPECT_EQ(heading.contains(QStringLiteral("a browser on this computer")), here);
        EXPECT_EQ(heading.contains(QStringLiteral("a browser on the same network")), !here);
    }
}

TEST_F(HostGateway, TheViewerPagePinIsShownWhenThePageIsAskedForAndNeverLogged)
{
    HostController host(services());
    host.start();
    ASSERT_TRUE(host.webViewer() && host.webViewer()->listening());
    ASSERT_TRUE(host.webPIN() && host.webURL());
    const std::string pin = *host.webPIN();
    EXPECT_EQ(pin, host.webViewer()->pin());
    // On loopback alone the page answers only there: that is the address offered, never a
    // ".local" name no other device could open.
    EXPECT_EQ(*host.webURL(), "http://127.0.0.1:" + std::to_string(gatewayPort));

    // Someone opens the page without the PIN: the card shows the link that opens it.
    EXPECT_EQ(bodyOf(gatewayPort, "/viewer.html", "127.0.0.4").find(kInjected), std::string::npos);
    ASSERT_TRUE(test::pumpUntil(
        [] { return ui::WebPinCard::current() && ui::WebPinCard::current()->isVisible(); }, 3s));
    auto* card = ui::WebPinCard::current();
    EXPECT_EQ(card->shown().pin, pin);
    EXPECT_EQ(card->shown().link, *host.webURL() + "/?pin=" + pin);
    // Loopback is the only address: it is shown once, not again as an "or" line.
    EXPECT_EQ(card->shown().lanLink, std::nullopt);
    EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("lanLink"))->text().isEmpty());
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("pin"))->text().toStdString(), pin);
    // Beside a 127.0.0.1 link the card claims no other device on the network.
    EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("heading"))->text().contains(QStringLiteral("on this computer")));
    EXPECT_FALSE(card->shown().renewed);
    // The link on the card opens the page.
    EXPECT_NE(bodyOf(gatewayPort, "/viewer.html?pin=" + pin, "127.0.0.4").find(kInjected), std::string::npos);

    // Wrong tries draw a new PIN, which the host publishes and the card shows.
    PinGuard::Limits limits;
    limits.wrongBeforeNewPin = 3;
    host.webViewer()->setPinLimits(limits);
    const std::string wrong = pin == "000000" ? "000001" : "000000";
    for (const char* from : { "127.0.1.1", "127.0.2.1", "127.0.3.1" })
        bodyOf(gatewayPort, "/viewer.html?pin=" + wrong, from);
    ASSERT_TRUE(test::pumpUntil([&] { return card->shown().renewed; }, 3s));
    EXPECT_NE(*host.webPIN(), pin);
    EXPECT_EQ(card->shown().pin, *host.webPIN());
    EXPECT_EQ(card->shown().pin, host.webViewer()->pin());
    EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("note"))->isVisibleTo(card));
    EXPECT_NE(bodyOf(gatewayPort, "/viewer.html?pin=" + *host.webPIN(), "127.0.4.1").find(kInjected),
        std::string::npos);

    std::vector<std::string> all = lines;
    for (const auto& line : DiagLog::shared().lines())
        if (line.find("webviewer") != std::string::npos)
            all.push_back(line);
    for (const auto& line : all) {
        EXPECT_EQ(line.find(pin), std::string::npos) << line;
        EXPECT_EQ(line.find(*host.webPIN()), std::string::npos) << line;
    }
    card->close();
    host.stop();
    EXPECT_FALSE(host.webPIN());
    // The page goes with hosting: the gateway no longer listens.
    EXPECT_FALSE(host.webViewer() && host.webViewer()->listening());
    EXPECT_TRUE(bodyOf(gatewayPort, "/viewer.html?pin=" + pin, "127.0.0.4").empty());
}

TEST_F(HostGateway, APauseOfPinTriesIsShownWhereThePinIsAndANewPinLiftsIt)
{
    HostController host(services());
    host.start();
    ASSERT_TRUE(host.webViewer() && host.webViewer()->listening());
    ThemeStore theme(defaults);
    ConnectCard panelCard(host, theme, [] { return LanAuth::secret(); });
    PinGuard::Limits limits;
    limits.overall = 3; // tries from all sources in a minute
    host.webViewer()->setPinLimits(limits);
    const std::string pin = *host.webPIN();
    const std::string wrong = pin == "000000" ? "000001" : "000000";
    for (const char* from : { "127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1" })
        bodyOf(gatewayPort, "/viewer.html?pin=" + wrong, from);
    ASSERT_TRUE(host.webPinPause());

    // The person's own right PIN waits too, and the page says so and for how long.
    const std::string page = bodyOf(gatewayPort, "/viewer.html?pin=" + pin, "127.0.9.9");
    EXPECT_EQ(page.find(kInjected), std::string::npos);
    EXPECT_NE(page.find("window.__kovraPinPause = { seconds: "), std::string::npos) << page;
    // The card at the host and the panel's connect card show the pause and its time left.
    ASSERT_TRUE(test::pumpUntil(
        [] { return ui::WebPinCard::current() && ui::WebPinCard::current()->shown().pausedSeconds; }, 3s));
    auto* card = ui::WebPinCard::current();
    EXPECT_GT(*card->shown().pausedSeconds, 0);
    auto* pause = card->findChild<QLabel*>(QStringLiteral("pause"));
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pause->isVisibleTo(card));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("paused for [01]:[0-5][0-9]: .* A new PIN lifts the pause"))
                    .match(pause->text())
                    .hasMatch())
        << pause->text().toStdString();
    auto* panelPause = panelCard.findChild<QLabel*>(QStringLiteral("kovra.access.pinPause"));
    ASSERT_TRUE(panelPause);
    EXPECT_TRUE(panelPause->isVisibleTo(&panelCard));
    EXPECT_TRUE(panelPause->text().startsWith(QStringLiteral("PIN tries paused for ")))
        << panelPause->text().toStdString();

    // The person lifts it with a new PIN, which opens the page at once.
    auto* renew = card->findChild<QPushButton*>(QStringLiteral("newPin"));
    ASSERT_TRUE(renew && renew->isVisibleTo(card));
    renew->click();
    EXPECT_FALSE(host.webPinPause());
    EXPECT_NE(*host.webPIN(), pin);
    EXPECT_EQ(card->shown().pin, *host.webPIN());
    EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("pause"))->isVisibleTo(card));
    EXPECT_FALSE(panelPause->isVisibleTo(&panelCard));
    EXPECT_NE(bodyOf(gatewayPort, "/viewer.html?pin=" + *host.webPIN(), "127.0.9.9").find(kInjected),
        std::string::npos);
    for (const auto& line : DiagLog::shared().lines())
        EXPECT_EQ(line.find(*host.webPIN()), std::string::npos) << line;
    card->close();
    host.stop();
}

TEST(HostInstallKey, AFreshHostMakesItsKeyAndRegistersBeforeItsFirstRelayMint)
{
    test::CloudFixture cloud;
    auto defaults = platform::Defaults::standard();
    defaults.remove("install_key_v1"); // a fresh installation
    defaults.setBool("lan_enabled", false);
    defaults.setBool("hostmode.shareable", false);
    std::vector<std::string> lines;
    auto s = HostController::standardServices(); // the program's own wiring, then test-only fences
    s.log = [&](const std::string& line) { lines.push_back(line); };
    s.quitLog = s.log;
    s.permissions = std::make_shared<platform::SimPermissions>();
    s.reapOrphans = {};
    s.hooks.keepMicDevice = {}; // no sound device on whatever server this machine runs
    s.loopbackOnly = true;
    s.serverDirectory = std::filesystem::path(cloud.home.path().toStdString()) / "bin";
    s.fallbackServer.clear();
    s.gatewayPort = test::freeLoopbackPort();
    s.hooks.startHealWatchdog = [] {};
    s.hooks.joinLeg = [](LegJoin join) -> QCoro::Task<std::shared_ptr<HostLeg>> {
        EXPECT_FALSE(join.token.empty());
        co_return std::make_shared<ReadyLeg>();
    };
    ASSERT_FALSE(s.relayEndpoint.empty());
    HostController host(s);
    host.start();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 20s)) << host.status();

    const auto key = defaults.string("install_key_v1");
    ASSERT_TRUE(key);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$"))
                    .match(QString::fromStdString(*key))
                    .hasMatch())
        << *key;
    const auto* device = cloud.server->state().device("0a1b2c3d4e5f");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->installKey, *key);
    const auto& log = cloud.server->accessLog();
    const auto at
        = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    EXPECT_LT(at("POST /register 200"), at("POST /token 200"));
    EXPECT_LT(at("POST /token 200"), std::ptrdiff_t(log.size()));
    for (const auto& line : log)
        EXPECT_EQ(line.find(" 40"), std::string::npos) << line;
    for (const auto& line : DiagLog::shared().lines())
        EXPECT_EQ(line.find(*key), std::string::npos) << line;
}

} // namespace
} // namespace kovra
