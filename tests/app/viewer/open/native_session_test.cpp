// A native session as the opener makes it: credentials handed over for its device (a later open of
// the same computer, the leg failover) reach its controller, while another device's, stale ones and
// malformed notices do not; a granted lease claim brings its window forward; a relay seat joins
// with the mark (automatic or the person's) of its open; a walk of the legs ends with its session; a heal
// for a device with no roster row mints on the relay for the room its id names.
#include "../connect/scripted_http.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/ui/open/native_seat_binding.h"
#include "app/ui/open/session_opener.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/control/fit_screen.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "platform/distributed_notifications.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

namespace {

using namespace kovra;
using namespace std::chrono_literals;

std::string tokenExpiringIn(long long seconds)
{
    const std::string claims
        = R"({"sub":"viewer","exp":)" + std::to_string(std::time(nullptr) + seconds) + "}";
    const QByteArray payload = QByteArray::fromStdString(claims).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

// A private Xvfb as DISPLAY while it lives; the DISPLAY from before comes back after. Declared
// before the opener, it outlives the session windows.
class OwnDisplay {
public:
    OwnDisplay()
        : saved_(qgetenv("DISPLAY"))
    {
        if (xvfb_.ok())
            qputenv("DISPLAY", QByteArray::fromStdString(xvfb_.display()));
    }
    ~OwnDisplay()
    {
        if (saved_.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", saved_);
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;
    bool ok() const { return xvfb_.ok(); }

private:
    test::XvfbServer xvfb_ { 320, 240 };
    QByteArray saved_;
};

// "Studio" (mac-1) as an open hands it to the opener, with these credentials.
viewer::HostOpen::Opened studio(NativeSeatCreds creds)
{
    viewer::HostOpen::Opened opened;
    opened.device.deviceId = "mac-1";
    opened.device.name = "Studio";
    opened.creds = std::move(creds);
    return opened;
}

TEST(NativeSession, CredentialsHandedOverForItsDeviceReachTheSession)
{
    test::TempHome home;
    viewer::NativeSession::Options options;
    options.creds = { "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "mac-1";
    const auto session = viewer::NativeSession::create(std::move(options));
    auto& controller = session->controller();
    auto& centre = viewer::NotificationCenter::shared();
    const std::string held = controller.token;

    const std::string fresher = tokenExpiringIn(3600);
    struct Case {
        const char* what;
        std::optional<std::string> device;
        nlohmann::json info;
    };
    const Case ignored[] = {
        { "another device", "mac-2", { { "ws", "ws://127.0.0.1:10/rtc" }, { "token", fresher } } },
        { "no device", std::nullopt, { { "ws", "ws://127.0.0.1:10/rtc" }, { "token", fresher } } },
        { "no token", "mac-1", { { "ws", "ws://127.0.0.1:10/rtc" } } },
        { "a token that is not text", "mac-1", { { "ws", "ws://127.0.0.1:10/rtc" }, { "token", 7 } } },
        { "an older token", "mac-1",
            { { "ws", "ws://127.0.0.1:10/rtc" }, { "token", tokenExpiringIn(60) } } },
    };
    for (const auto& c : ignored) {
        centre.post(kSeatAdoptCreds, c.device, c.info);
        EXPECT_EQ(controller.token, held) << c.what;
        EXPECT_EQ(controller.ws, "ws://127.0.0.1:9/rtc") << c.what;
    }

    // A later open of the same computer (its room name counts as its id): the seat has not
    // started, so its first connect uses them.
    centre.post(kSeatAdoptCreds, "kovra-mac-1",
        { { "ws", "ws://127.0.0.1:10/rtc" }, { "token", fresher }, { "leg", "relay" } });
    EXPECT_EQ(controller.token, fresher);
    EXPECT_EQ(controller.ws, "ws://127.0.0.1:10/rtc");

    // The leg failover's hand-over, then none once the session has stopped.
    const std::string later = tokenExpiringIn(7200);
    centre.post(kSeatAdoptCreds, "mac-1",
        { { "ws", "ws://127.0.0.1:11/rtc" }, { "token", later }, { "leg", "LAN" }, { "legSwitch", true } });
    EXPECT_EQ(controller.token, later);
    session->stop("test over");
    centre.post(
        kSeatAdoptCreds, "mac-1", { { "ws", "ws://127.0.0.1:12/rtc" }, { "token", tokenExpiringIn(9000) } });
    EXPECT_EQ(controller.token, later);
}

long logged(const std::string& text)
{
    const auto lines = DiagLog::shared().lines();
    return std::count_if(lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The person's hands arrive here while the host's lease is held elsewhere: the claim asks to come
// forward (the keyboard is free on this display) and the grant brings the window forward, unless
// the person keeps the lease from following them here.
TEST(NativeSession, AGrantedClaimBringsTheWindowForward)
{
    test::TempHome home;
    OwnDisplay display;
    ASSERT_TRUE(display.ok());
    {
        viewer::ViewerSessionOpener::Parts parts;
        parts.loopbackOnly = true;
        viewer::ViewerSessionOpener opener(parts);
        ui::SessionWindow* window
            = opener.open(studio({ "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" }));
        ASSERT_NE(window, nullptr);
        auto* seat = window->findChild<viewer::NativeSeatBinding*>();
        ASSERT_NE(seat, nullptr);
        const auto session = seat->session();
        auto& channel = session->channel();
        session->controller().phase.set({ TarnwellController::PhaseKind::live, {} });
        channel.state().hostCaps = { "lease", "backbone" };

        viewer::control::Lease lease;
        lease.name = "Studio";
        lease.dev = "mac-1";
        for (const bool followHere : { false, true }) {
            SCOPED_TRACE(followHere ? "the lease follows the person" : "the lease stays behind");
            platform::Defaults::standard().setString("lease_follow_here", followHere ? "true" : "false");
            const std::string cameForward = "lease: came forward for Studio (his hands arrived at this computer "
                                            "(ruling 2)); fullScreen=false";
            const long claims = logged("; comes forward on the grant"), forwards = logged(cameForward);
            lease.gen += 1;
            lease.seat = "someone-else";
            channel.leaseHeard(lease);
            channel.arrived(viewer::control::Arrival::pointer, viewer::Clock::system().uptime());
            EXPECT_EQ(logged("; comes forward on the grant") - claims, followHere ? 1 : 0);
            lease.gen += 1;
            lease.seat = "lan-viewer";
            channel.leaseHeard(lease);
            EXPECT_EQ(logged(cameForward) - forwards, followHere ? 1 : 0);
        }
        EXPECT_TRUE(window->isVisible());
    }
}

// The bar's App Switcher item in a native session holds the host's switcher open as a held
// Command-Tab does, and the item shows it pressed; launching an app from the bar lets it go first.
TEST(NativeSession, TheBarsAppSwitcherHoldsTheHostsSwitcherOpen)
{
    test::TempHome home;
    OwnDisplay display;
    ASSERT_TRUE(display.ok());
    {
        viewer::ViewerSessionOpener::Parts parts;
        parts.loopbackOnly = true;
        viewer::ViewerSessionOpener opener(parts);
        ui::SessionWindow* window
            = opener.open(studio({ "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" }));
        ASSERT_NE(window, nullptr);
        auto& screen = window->screen();
        EXPECT_FALSE(screen.ribbonContext(false).appSwitcherOpen);
        const long opens = logged("app-switcher: opened on Studio (press)");
        screen.ribbonActions().appSwitcher();
        EXPECT_EQ(logged("app-switcher: opened on Studio (press)") - opens, 1);
        EXPECT_TRUE(screen.ribbonContext(false).appSwitcherOpen) << "the item shows the switcher held open";
        screen.ribbonActions().launchApp("Safari");
        EXPECT_FALSE(screen.ribbonContext(false).appSwitcherOpen) << "launching an app let the switcher go";
    }
}

// The fit as the session runs it: the stats tick runs the fit tick with the window's screen and the
// size remembered there, the opening ask goes out, and a later screen event of the window is
// answered (the screen events know an ask went out).
TEST(NativeSession, TheFitTickKnowsTheWindowsScreenAndItsOpeningSize)
{
    test::TempHome home;
    const auto name = viewer::TarnwellScreenContainer::screenName(1);
    ASSERT_TRUE(name) << "the application has a screen";
    const auto key = TarnwellScreen::keyOf(1, ScreenFacts { *name, {} }, false);
    ASSERT_TRUE(key);
    viewer::control::FitSizeMemory(platform::Defaults::standard().file())
        .remember(
            "mac-1", key->uuid, key->name, { 1440, 900, 2.0, 60 }, static_cast<double>(std::time(nullptr)));

    viewer::NativeSession::Options options;
    options.creds = { "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "mac-1";
    const auto session = viewer::NativeSession::create(std::move(options));
    auto& controller = session->controller();
    auto& channel = session->channel();
    session->setViewMetrics({ QSizeF(1440, 900), 2.0, false, 60, 1 });
    channel.state().hostHeardThisJoin = true;
    channel.state().hostCaps = { "fitMac" };
    channel.state().floorKnown = true; // nobody holds the floor

    const long asks
        = logged("tarnwell: fitScreen opening ask 1440x900 (the size last held on " + key->name + ")");
    controller.statsTick();
    ASSERT_TRUE(channel.fitView.screen);
    EXPECT_EQ(channel.fitView.screen->uuid, key->uuid);
    EXPECT_EQ(channel.state().fit.lastAsk, std::make_pair(1440, 900));
    EXPECT_EQ(
        logged("tarnwell: fitScreen opening ask 1440x900 (the size last held on " + key->name + ")") - asks,
        1);
    EXPECT_TRUE(controller.fitAsked);

    // The window goes full screen on the same display: a new screen for the fit, answered at once.
    controller.connectedAt = viewer::Clock::system().uptime();
    session->setViewMetrics({ QSizeF(2880, 1800), 2.0, true, 60, 1 });
    session->viewScreenEvent(viewer::PictureSessionPort::ScreenEvent::enteredFullScreen);
    ASSERT_TRUE(controller.fitScreenChange);
    EXPECT_EQ(controller.fitScreenChange->screen, key->uuid + ":fullscreen");
    EXPECT_EQ(logged("tarnwell: this window is now on " + key->name
                  + ", full screen (the window went full "
                    "screen); the other computer follows at once [Studio]"),
        1);
    session->stop("test over");
}

// Any program of the login session asks for a link probe with "com.kovradesktop.speed-probe"; the
// session takes it (and, not live yet, says it skipped it).
TEST(NativeSession, ASpeedProbeAskOnTheSessionBusReachesTheChannel)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon.canReadLine(); }, 5000));
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", daemon.readLine().trimmed());

    test::TempHome home;
    viewer::NativeSession::Options options;
    options.creds = { "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "mac-1";
    const auto session = viewer::NativeSession::create(std::move(options));
    const std::string line = "tarnwell: speed probe skipped for Studio: no live session";
    const long before = logged(line);
    ASSERT_TRUE(platform::postDistributedNotification("com.kovradesktop.speed-probe", "{}"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged(line) > before; }, 10000));
    session->stop("test over");

    if (savedBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    daemon.kill();
    daemon.waitForFinished(5000);
}

// The host's link figures and the session's last sample are the session's: they go when it ends,
// so a later session of the same computer never starts from them.
TEST(NativeSession, ItsLinkFiguresAndSampleEndWithIt)
{
    test::TempHome home;
    viewer::NativeSession::Options options;
    options.creds = { "ws://127.0.0.1:9/rtc", tokenExpiringIn(600), "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "mac-1";
    const auto session = viewer::NativeSession::create(std::move(options));
    viewer::LinkStat stat;
    stat.leg = "relay";
    viewer::LinkStatStore::shared().record(stat, "Studio");
    viewer::LinkStatStore::shared().record(stat, "Den");
    viewer::DiagSampleStore::shared().record(viewer::DiagSample {}, "Studio");
    ASSERT_TRUE(viewer::LinkStatStore::shared().latest("Studio"));
    ASSERT_TRUE(viewer::DiagSampleStore::shared().latest("Studio"));
    session->stop("test over");
    EXPECT_TRUE(QTest::qWaitFor([] { return !viewer::LinkStatStore::shared().latest("Studio"); }, 10000));
    EXPECT_FALSE(viewer::DiagSampleStore::shared().latest("Studio"));
    EXPECT_TRUE(viewer::LinkStatStore::shared().latest("Den")) << "another session's stay";
    viewer::LinkStatStore::shared().clear("Den");
}

std::string tokenFor(const std::string& identity, long long seconds)
{
    const nlohmann::json claims { { "sub", identity }, { "exp", std::time(nullptr) + seconds } };
    const QByteArray payload = QByteArray::fromStdString(claims.dump())
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

// The pairing service's token mint as the relay seats ask it: each asked identity gets an hour's
// token for `relay`, while `answers` (when given) holds.
test::ScriptedHttp::Script relayMint(const std::string& relay, const bool* answers = nullptr)
{
    return [relay, answers](const test::ScriptedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if ((answers && !*answers) || request.path != "/token" || !body.is_object()
            || !body.contains("identity"))
            return test::ScriptedAnswer { 404, "not found", {}, false };
        const nlohmann::json answer { { "url", relay },
            { "token", tokenFor(body["identity"].get<std::string>(), 3600) } };
        return test::ScriptedAnswer { 200, answer.dump(), {}, false };
    };
}

// This home's settings point at `pairing` as the pairing service.
void usePairingService(const test::ScriptedHttp& pairing)
{
    auto defaults = platform::Defaults::standard();
    defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(pairing.port()));
    defaults.setBool("cloud.allowPlainForTests", true);
    defaults.setString("cloud.bearer", std::string(64, 'a'));
}

// A relay seat as the opener makes it presents the mark of its join: opened by the app itself,
// it mints a token marked automatic from the pairing service before it joins (the host lets such a
// join yield to another device's session); opened by the person, the manual token it was handed
// goes as it is, with no mint. The tokens have an hour left, so no background refresh walks the
// legs meanwhile (that walk's relay mint is never marked; the mark is set again before a join).
TEST(NativeSession, ARelaySeatJoinsWithTheMarkOfItsOpen)
{
    test::TempHome home;
    OwnDisplay display;
    ASSERT_TRUE(display.ok());
    // Nothing listens there: each join fails at once, after its token was chosen.
    const std::string relay = "wss://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/rtc";
    test::ScriptedHttp pairing(relayMint(relay));
    usePairingService(pairing);
    const std::string manualIdentity = "mac-viewer-0A1B2C3D-11223344";

    const struct {
        const char* what;
        bool openedByTheApp;
        bool mints;
    } cases[] = {
        { "opened by the app (keep-connected, auto-start)", true, true },
        { "opened by the person", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pairing.clear();
        if (c.openedByTheApp)
            AutomaticOpens::mark(std::vector<std::string> { "mac-1" });
        viewer::ViewerSessionOpener::Parts parts;
        parts.loopbackOnly = true;
        viewer::ViewerSessionOpener opener(parts);
        auto opened = studio({ relay, tokenFor(manualIdentity, 3600), "relay" });
        opened.device.room = "kovra-mac-1";
        ui::SessionWindow* window = opener.open(opened);
        ASSERT_NE(window, nullptr);
        auto* seat = window->findChild<viewer::NativeSeatBinding*>();
        ASSERT_NE(seat, nullptr);
        auto& controller = seat->session()->controller();
        // The first join has chosen its token and tried it.
        ASSERT_TRUE(test::pumpUntil(
            [&] { return controller.connectedWs.has_value() && !controller.firstConnectSince; }, 30s));
        const auto presented = ViewerJoinIdentity::identity(controller.token);
        ASSERT_TRUE(presented);
        if (c.mints) {
            // The relay refuses, so a slow machine may reach the next attempt's mint too: every
            // mint carries the mark.
            const auto asks = pairing.requestsTo("/token");
            ASSERT_GE(asks.size(), 1u);
            for (const auto& ask : asks) {
                const auto body = nlohmann::json::parse(ask.body, nullptr, false);
                EXPECT_EQ(body.value("room", ""), "kovra-mac-1");
                EXPECT_TRUE(body.value("identity", "").ends_with(".auto")) << ask.body;
            }
            EXPECT_TRUE(presented->ends_with(".auto")) << *presented;
            EXPECT_GE(logged("tarnwell: automatic rejoin for Studio marked: joining as " + *presented), 1);
        } else {
            EXPECT_TRUE(pairing.requestsTo("/token").empty());
            EXPECT_EQ(*presented, manualIdentity);
        }
        opener.closeAll("test over");
    }
}

// A session walks the legs again in the background (its token near its end, a rejoin's re-resolve
// rung); a session closed while a walk is under way ends the walk with it: its relay mint, left
// unanswered here, asks no more (left running, it would ask again after its first attempt's 3 s),
// so no token is minted, no leg noted and no home network watched for a session that is gone.
TEST(NativeSession, AClosedSessionsBackgroundWalkEndsWithIt)
{
    test::TempHome home;
    OwnDisplay display;
    ASSERT_TRUE(display.ok());
    const std::string relay = "wss://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/rtc";
    test::ScriptedHttp pairing([](const test::ScriptedRequest& request) {
        if (request.path != "/token")
            return test::ScriptedAnswer { 404, "not found", {}, false };
        return test::ScriptedAnswer { 200, "", {}, true };
    });
    usePairingService(pairing);

    {
        viewer::ViewerSessionOpener::Parts parts;
        parts.loopbackOnly = true;
        viewer::ViewerSessionOpener opener(parts);
        auto opened = studio({ relay, tokenFor("mac-viewer-0A1B2C3D-11223344", 600), "relay" });
        opened.device.room = "kovra-mac-1";
        ASSERT_NE(opener.open(opened), nullptr);
        // A walk is at its relay rung, waiting for the pairing service.
        ASSERT_TRUE(test::pumpUntil([&] { return pairing.requestsTo("/token").size() == 1; }, 30s));
        opener.closeAll("test over");
    }
    // Another walk may have asked just before the close (a refresh and a rejoin walk at once): what
    // was on its way lands within a second; a next attempt would come after the first's 3 s.
    test::pumpUntil([] { return false; }, 1s);
    const std::size_t asked = pairing.requestsTo("/token").size();
    test::pumpUntil([&] { return pairing.requestsTo("/token").size() > asked; }, 9s);
    EXPECT_EQ(pairing.requestsTo("/token").size(), asked) << "a walk went on asking after its session closed";
}

// A session opened for a device with no roster row (a window asked for by its id and name alone,
// no cached roster naming it) has no legs to walk again: its heal mints on the relay for the room
// the device's id names, and says when that mint did not answer; the LAN door has nothing to ask.
TEST(NativeSession, AHealWithNoRosterRowMintsOnTheRelayForTheDevicesRoom)
{
    test::TempHome home;
    OwnDisplay display;
    ASSERT_TRUE(display.ok());
    const std::string relay = "wss://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/rtc";
    bool answers = true;
    test::ScriptedHttp pairing(relayMint(relay, &answers));
    usePairingService(pairing);

    viewer::ViewerSessionOpener::Parts parts;
    parts.loopbackOnly = true;
    viewer::ViewerSessionOpener opener(parts);
    // Nothing listens at the address it was handed.
    ui::SessionWindow* window
        = opener.open(studio({ relay, tokenFor("mac-viewer-0A1B2C3D-11223344", 3600), "relay" }));
    ASSERT_NE(window, nullptr);
    auto* seat = window->findChild<viewer::NativeSeatBinding*>();
    ASSERT_NE(seat, nullptr);
    auto& controller = seat->session()->controller();
    ASSERT_TRUE(controller.reladder && controller.remint && controller.relayRemint);

    const std::string minting
        = "tarnwell: heal for mac-1 has no roster row; minting on the relay for room kovra-mac-1";
    const std::string silent = "tarnwell: heal relay mint for room kovra-mac-1 did not answer";
    const long mints = logged(minting), silences = logged(silent);
    const auto fresh = test::await(controller.reladder(), 30s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->ws, relay);
    EXPECT_EQ(fresh->leg, "relay");
    EXPECT_FALSE(fresh->token.empty());
    EXPECT_EQ(logged(minting), mints + 1);
    EXPECT_EQ(logged(silent), silences);
    const auto asks = pairing.requestsTo("/token");
    ASSERT_FALSE(asks.empty());
    for (const auto& ask : asks)
        EXPECT_EQ(nlohmann::json::parse(ask.body, nullptr, false).value("room", ""), "kovra-mac-1")
            << ask.body;

    EXPECT_FALSE(test::await(controller.remint(), 30s)) << "the LAN door was asked with no row";
    answers = false;
    EXPECT_FALSE(test::await(controller.reladder(), 30s));
    EXPECT_EQ(logged(minting), mints + 2);
    EXPECT_EQ(logged(silent), silences + 1);
    opener.closeAll("test over");
}

} // namespace
