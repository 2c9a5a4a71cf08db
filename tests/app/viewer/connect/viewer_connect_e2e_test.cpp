// The viewer's connection against the real host gateway, the cloud stand-in (over TLS) and the
// stand-in media server with real media, all on loopback: a LAN grant yields a token that receives
// the host's screen; a revoked grant falls through to the relay room; pairing by code stores a
// grant the LAN leg then connects with; refusals and listings keep their meaning.
#include "../../host/cloud_fixture.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "app/ui/session/session_screen.h"
#include "app/viewer/connect/help_link.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/host_screen_options.h"
#include "support/striped_picture.h"
#include "webrtc/runtime.h"

#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostId = "0a1b2c3d4e5f"; // the fixture's registered Mac
constexpr const char* kHostRoom = "kovra-0a1b2c3d4e5f";
constexpr const char* kSharedSecret = "lan-and-relay-secret-of-this-test";
constexpr auto kMediaWait = 40s;

class PictureCounter final : public webrtc::VideoRenderer {
public:
    void renderFrame(const webrtc::VideoFrame&) override { ++frames; }
    std::atomic<int> frames { 0 };
};

// A viewer room: what it subscribed to and how many pictures it decoded.
class ViewerSide final : public parlane::RoomDelegate {
public:
    void roomParticipantDidSubscribeTrack(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>& publication) override
    {
        std::lock_guard lock(mutex);
        subscribed = publication;
    }
    bool watch()
    {
        if (video)
            return true;
        std::shared_ptr<parlane::RemoteTrackPublication> p;
        {
            std::lock_guard lock(mutex);
            p = subscribed;
        }
        video = std::dynamic_pointer_cast<webrtc::VideoTrack>(
            p && p->track() ? p->track()->mediaTrack() : nullptr);
        if (video)
            video->addRenderer(&counter);
        return bool(video);
    }
    void unwatch()
    {
        if (video)
            video->removeRenderer(&counter);
        video.reset();
    }
    PictureCounter counter;
    std::shared_ptr<webrtc::VideoTrack> video;
    std::mutex mutex;
    std::shared_ptr<parlane::RemoteTrackPublication> subscribed;
};

ViewerDevice theHost()
{
    ViewerDevice d;
    d.deviceId = kHostId;
    d.name = "Studio";
    d.platform = "mac";
    d.room = kHostRoom;
    d.lanIps = std::vector<std::string> { "127.0.0.1" }; // the LAN hint it published
    return d;
}

std::string query(const QUrl& url, const char* key)
{
    return QUrlQuery(url.query(QUrl::FullyEncoded))
        .queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded)
        .toStdString();
}

class ViewerE2E : public ::testing::Test {
protected:
    static test::InProcessServer::Options mediaOptions()
    {
        test::InProcessServer::Options o;
        o.room = kHostRoom;
        o.secret = kSharedSecret;
        return o;
    }

    void SetUp() override
    {
        // The grant store is the process's: a case that stored this host's grant leaves it for the
        // next case of the run, which then starts paired (seen when the cases run in one process).
        GrantStore::shared().remove(kHostId);
        webrtc::initialize();
        ASSERT_TRUE(media.start());
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        cloud = std::make_unique<test::CloudFixture>([this](cloud::CloudSettings& s) {
            s.relayUrl = media.url();
            s.relaySecret = kSharedSecret;
            s.ice.reset();
        });
        cloud->registerThisMac();
        auto defaults = platform::Defaults::standard();
        defaults.setString("lan_secret_v1", kSharedSecret); // what the gateway signs LAN tokens with
        defaults.setString("cloud.webViewerOrigin", "https://view.test");
        defaults.setString("cloud.defaultRelayUrl", media.url());

        WebViewerServer::Services services;
        services.interfaces = [] {
            return std::vector<LocalInterface> { { "en0", "en0", PathMedium::wifi,
                *platform::parseIpv4("127.0.0.1"), *platform::parseIpv4("255.0.0.0") } };
        };
        services.viewerPage = [] { return std::optional<std::string>("<html><head></head></html>"); };
        services.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
        services.hostName = [] { return std::string("studio"); };
        gateway = std::make_unique<WebViewerServer>(test::freeLoopbackPort(), kHostRoom, services);
        gateway->localServerPort = media.port();
        gateway->start(std::nullopt);
        ASSERT_TRUE(gateway->listening());

        saved = viewerConnectServices();
        ViewerConnectServices& v = viewerConnectServices();
        v = defaultViewerConnectServices();
        v.gatewayPort = gateway->listeningPort();
        v.coldRoundWait = 10ms;
        v.interfaces = [] {
            // Probes are pinned to the interface that holds the peer: loopback here.
            return std::vector<LocalInterface> { { "lo", "Loopback", PathMedium::wired,
                *platform::parseIpv4("127.0.0.1"), *platform::parseIpv4("255.0.0.0") } };
        };
        v.thisMacName = [] { return std::string("Viewer Mac"); };
        // These tests are about the ladder: sessions it settles are not watched by the app's
        // failover (which would re-ladder in the background); the failover test watches its own.
        v.noteSession = [](const ViewerDevice&, LegHome, const std::optional<std::string>&,
                            const std::string&, const std::string&) {};
        auto browser = std::make_unique<platform::SimBonjourBrowser>();
        browser->announce({ "Studio", "127.0.0.1", 7883, { { "id", kHostId } } });
        LANBrowser::shared().setBrowser(std::move(browser));
        NativeSeat::clear();
    }

    void TearDown() override
    {
        for (auto& v : viewers)
            v->unwatch();
        rooms.close();
        viewerConnectServices() = saved;
        deviceCredentialsSource() = savedIdentity;
    }

    // The host's screen: a publishing room fed with moving pictures.
    void publishHostScreen()
    {
        auto host = rooms.make();
        rooms.connect(*host, media.memberToken("kovra-host-publisher"), kMediaWait);
        auto track = parlane::LocalVideoTrack::createBufferTrack("screen",
            parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
        auto capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        QObject::connect(&feeder, &QTimer::timeout, [capturer, this] {
            capturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
                parlane::VideoRotation::_0);
        });
        feeder.start(33);
        ASSERT_TRUE(test::await(
            host->localParticipant()->publish(track, test::hostScreenPublishOptions()), kMediaWait));
    }

    std::shared_ptr<ViewerSide> joinAsViewer(const NativeSeatCreds& creds)
    {
        auto side = std::make_shared<ViewerSide>();
        viewers.push_back(side);
        auto room = rooms.make(side);
        test::await(room->connect(creds.ws, creds.token), kMediaWait);
        return side;
    }

    test::InProcessServer media { mediaOptions() };
    std::unique_ptr<test::CloudFixture> cloud;
    std::unique_ptr<WebViewerServer> gateway;
    test::ServerTestRooms rooms { media };
    std::vector<std::shared_ptr<ViewerSide>> viewers;
    ViewerConnectServices saved;
    std::function<DeviceCredentials()> savedIdentity = deviceCredentialsSource();
    QTimer feeder;
    int picture = 0;
};

// The word on the transport chip of a session screen opened on `url` (empty: no chip shown).
std::string sessionScreenChip(const QUrl& url)
{
    auto defaults = platform::Defaults::standard();
    viewer::QualityStore quality { defaults };
    viewer::BudgetStore budget { defaults };
    viewer::ConstantFPSStore cfps { defaults };
    viewer::ManualClock clock;
    viewer::control::ManualTimers timers { clock };
    viewer::NotificationCenter center;
    SessionBarStore store(defaults);
    FloatingSurfaces surfaces;
    ui::SessionScreen::Services services { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {},
        {} };
    services.bar.store = &store;
    services.bar.surfaces = &surfaces;
    services.bar.healthStripOn = [] { return false; };
    ui::SessionScreen screen(
        { url.toString(QUrl::FullyEncoded).toStdString(), "Host", std::nullopt, false, kHostId, false, {} },
        new QWidget, services);
    const ui::TransportChipButton* chip = screen.transportChip();
    return chip && !chip->isHidden() ? chip->shown().label : std::string();
}

TEST_F(ViewerE2E, GrantOpensTheLanAndARevokedOneFallsThroughToTheRelay)
{
    publishHostScreen();
    cloud->server->state().addGrant("grant-of-this-viewer", kHostRoom);
    GrantStore::shared().set("grant-of-this-viewer", kHostId);

    // The LAN leg: the gateway's page URL, and credentials that receive the host's screen.
    const ViewerAPI::ConnectResult lan = test::await(ViewerAPI::connectURLWithVerdict(theHost(), true), 30s);
    ASSERT_TRUE(lan.url) << (lan.verdict ? MintRetry::verdictName(*lan.verdict) : "");
    EXPECT_EQ(lan.url->path(), "/viewer.html");
    EXPECT_EQ(query(*lan.url, "lan"), kHostRoom);
    const auto lanCreds = NativeSeat::lookup(lan.url->toString(QUrl::FullyEncoded).toStdString());
    ASSERT_TRUE(lanCreds);
    EXPECT_EQ(lanCreds->leg, "LAN");
    EXPECT_EQ(lanCreds->ws, media.url());
    // The transport chip names the leg in use: this host is on loopback, so "Local", not "Wi-Fi".
    const auto recordedWord = [](const std::string& room) {
        const auto& rooms = SessionTransport::shared().byRoom.get();
        const auto it = rooms.find(room);
        return it == rooms.end() ? std::string() : it->second.word;
    };
    EXPECT_TRUE(test::pumpUntil([&] { return recordedWord(kHostRoom) == "Local"; }, 5s));
    EXPECT_EQ(sessionScreenChip(*lan.url), "Local");
    auto lanViewer = joinAsViewer(*lanCreds);
    ASSERT_TRUE(
        test::pumpUntil([&] { return lanViewer->watch() && lanViewer->counter.frames >= 5; }, kMediaWait))
        << lanViewer->counter.frames << " pictures";

    // A running seat's fresh LAN credentials come the same way.
    const auto fresh = test::await(ViewerAPI::remintLAN(theHost()), 30s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->leg, "LAN");

    // Revoked at the pairing service: the gateway refuses the grant, the ladder takes the relay.
    cloud->server->state().removeGrant("grant-of-this-viewer");
    const std::size_t before = DiagLog::shared().appended();
    const ViewerAPI::ConnectResult relay = test::await(ViewerAPI::connectURLWithVerdict(theHost()), 30s);
    ASSERT_TRUE(relay.url) << (relay.verdict ? MintRetry::verdictName(*relay.verdict) : "");
    EXPECT_EQ(relay.url->host(), "view.test");
    EXPECT_EQ(relay.url->path(), "/connect");
    EXPECT_EQ(query(*relay.url, "url"), media.url());
    const std::string pageKey = relay.url->toString(QUrl::FullyEncoded).toStdString();
    const auto relayCreds = NativeSeat::lookup(pageKey);
    ASSERT_TRUE(relayCreds);
    EXPECT_EQ(relayCreds->leg, "relay");
    EXPECT_TRUE(test::pumpUntil([&] { return recordedWord(kHostRoom) == "Relay"; }, 5s));
    EXPECT_EQ(sessionScreenChip(*relay.url), "Relay");
    EXPECT_EQ(query(*relay.url, "token"), relayCreds->token);
    auto relayViewer = joinAsViewer(*relayCreds);
    EXPECT_TRUE(test::pumpUntil([&] { return relayViewer->watch(); }, kMediaWait))
        << "no track on the relay room";
    // The relay page carries the room token: no log line holds it.
    const auto lines = DiagLog::shared().lines();
    for (std::size_t i = lines.size() - std::min(lines.size(), DiagLog::shared().appended() - before);
         i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find(relayCreds->token), std::string::npos) << lines[i];
}

// A help link against the real media server: the recipient, who opened the link, shares into its
// room with the credentials its page carries; the watch page's credentials receive the picture and
// the server grants them nothing to send.
TEST_F(ViewerE2E, AHelpLinkIsWatchedViewOnly)
{
    const auto link = test::await(HelpLinkMacAPI::mint("Ana", 15), 15s);
    ASSERT_TRUE(link);
    EXPECT_FALSE(test::await(HelpLinkMacAPI::redeemed(link->code), 10s));
    const CloudReply page = test::await(
        sendCloudRequest(QNetworkRequest(QUrl(QString::fromStdString(link->recipientUrl))), std::nullopt),
        10s);
    ASSERT_EQ(page.status, 200);
    const QByteArray marker = "window.__kovraShare = ";
    const qsizetype at = page.body.indexOf(marker);
    ASSERT_GE(at, 0);
    const qsizetype end = page.body.indexOf(";</script>", at);
    const auto share
        = nlohmann::json::parse(page.body.mid(at + marker.size(), end - at - marker.size()).toStdString());
    EXPECT_EQ(share.value("room", ""), link->room);
    EXPECT_EQ(share.value("url", ""), media.url());
    EXPECT_TRUE(test::await(HelpLinkMacAPI::redeemed(link->code), 10s));

    // The recipient taps Share: its screen goes into the link's room.
    auto recipient = rooms.make();
    rooms.connect(*recipient, share.value("token", ""), kMediaWait);
    auto track = parlane::LocalVideoTrack::createBufferTrack("screen",
        parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    QObject::connect(&feeder, &QTimer::timeout, [capturer, this] {
        capturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
            parlane::VideoRotation::_0);
    });
    feeder.start(33);
    ASSERT_TRUE(test::await(
        recipient->localParticipant()->publish(track, test::hostScreenPublishOptions()), kMediaWait));

    // The person watches from the watch page's address.
    const auto watch = HelpLinkMacAPI::watchUrl(*link);
    ASSERT_TRUE(watch);
    EXPECT_EQ(query(*watch, "name"), "Their screen");
    auto watcher = std::make_shared<ViewerSide>();
    viewers.push_back(watcher);
    auto watchRoom = rooms.make(watcher);
    test::await(watchRoom->connect(query(*watch, "url"), query(*watch, "token")), kMediaWait);
    ASSERT_TRUE(test::pumpUntil([&] { return watcher->watch() && watcher->counter.frames >= 5; }, kMediaWait))
        << watcher->counter.frames << " pictures";
    const auto granted = watchRoom->localParticipant()->permissions();
    EXPECT_TRUE(granted.canSubscribe);
    EXPECT_FALSE(granted.canPublish);
    EXPECT_FALSE(granted.canPublishData);
    // Neither token is in the log.
    for (const std::string& line : DiagLog::shared().lines()) {
        EXPECT_EQ(line.find(link->helperToken), std::string::npos) << line;
        EXPECT_EQ(line.find(share.value("token", "")), std::string::npos) << line;
    }
}

TEST_F(ViewerE2E, PairingByCodeStoresAGrantTheLanLegConnectsWith)
{
    cloud->server->offerPairingCode("ABC2DE", kHostId);
    EXPECT_FALSE(GrantStore::shared().grant(kHostId));
    const auto request = test::await(ViewerAPI::requestPair("ab-c 2de"), 10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->deviceId, kHostId);
    EXPECT_EQ(test::await(ViewerAPI::pollPair(*request), 10s).status, "waiting");

    // The host lists the request and allows it.
    const auto waiting = test::await(ViewerAPI::incomingPairRequests(), 10s);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].name, "Viewer Mac");
    EXPECT_TRUE(test::await(ViewerAPI::respondPair(waiting[0].id, true), 10s));

    const ViewerAPI::PollResult approved = test::await(ViewerAPI::pollPair(*request), 10s);
    EXPECT_EQ(approved.status, "approved");
    ASSERT_TRUE(approved.device);
    EXPECT_EQ(approved.device->room, kHostRoom);
    ASSERT_TRUE(GrantStore::shared().grant(kHostId));
    EXPECT_TRUE(test::await(ViewerAPI::incomingPairRequests(), 10s).empty());

    ViewerDevice paired = *approved.device;
    paired.lanIps = std::vector<std::string> { "127.0.0.1" }; // as the next listing carries its hint
    const ViewerAPI::ConnectResult lan = test::await(ViewerAPI::connectURLWithVerdict(paired), 30s);
    ASSERT_TRUE(lan.url);
    EXPECT_EQ(query(*lan.url, "lan"), kHostRoom);
    EXPECT_EQ(NativeSeat::lookup(lan.url->toString(QUrl::FullyEncoded).toStdString())->leg, "LAN");
}

TEST_F(ViewerE2E, ListingsLabelsAndRefusalsKeepTheirMeaning)
{
    cloud->server->state().addAccountToken("account-token-1");
    cloud->server->state().addGrant("grant-2", kHostRoom);
    GrantStore::shared().set("grant-2", kHostId);
    // The listing filters this Mac out: here the viewer is another Mac than the host.
    deviceCredentialsSource() = [] { return DeviceCredentials { "ffeeddccbbaa", "viewer-install-key" }; };

    // Signed out: the grant-scoped listing vouches for the host; the legacy one lists nothing.
    auto listed = test::await(ViewerAPI::devicesWithEvidence(), 20s);
    EXPECT_TRUE(listed.outcome.listed);
    ASSERT_EQ(listed.devices.size(), 1u);
    EXPECT_EQ(listed.devices[0].room, kHostRoom);
    ASSERT_TRUE(listed.grantBacked);
    EXPECT_EQ(listed.grantBacked->count(kHostId), 1u);
    // The listing's timing lines are the viewer's, as its other lines are, though the clock that
    // writes them is shared code.
    EngineLog::shared().flush();
    std::ifstream file(EngineLog::shared().path());
    std::string timing;
    for (std::string line; std::getline(file, line);)
        if (line.find("clock: device fetch grant-scoped") != std::string::npos)
            timing = line;
    EXPECT_NE(timing.find("[viewer] clock: device fetch grant-scoped"), std::string::npos) << timing;

    // Signed in: a label for the whole account, read back by the listing; nudges and health.
    viewerConnectServices().accountToken = [] { return std::optional<std::string>("account-token-1"); };
    EXPECT_TRUE(test::await(ViewerAPI::setLabel(kHostId, "  Studio upstairs\n"), 10s));
    listed = test::await(ViewerAPI::devicesWithEvidence(), 20s);
    ASSERT_EQ(listed.devices.size(), 1u);
    EXPECT_EQ(listed.devices[0].label, "Studio upstairs");
    const auto nudgeId = test::await(ViewerAPI::nudge(kHostId, "restart-capture"), 10s);
    ASSERT_TRUE(nudgeId);
    const auto state = test::await(ViewerAPI::nudgeState(kHostId, *nudgeId), 10s);
    ASSERT_TRUE(state);
    EXPECT_NE(state->state, "done");
    EXPECT_TRUE(test::await(ViewerAPI::health(kHostId), 10s));

    // A refused credential: the listing is unreachable (never an empty account) and the relay
    // mint's verdict says the service refused.
    platform::Defaults::standard().setString("cloud.bearer", std::string(64, 'e'));
    listed = test::await(ViewerAPI::devicesWithEvidence(), 20s);
    EXPECT_FALSE(listed.outcome.listed);
    EXPECT_EQ(listed.outcome.shape, FailureShape::credential);
    EXPECT_EQ(listed.outcome.reason, "HTTP 401");
    EXPECT_TRUE(listed.devices.empty());
    const auto mint = test::await(ViewerAPI::mintViewerTokenWithShape(kHostRoom, false), 20s);
    EXPECT_EQ(MintRetry::verdict(mint.attempted, mint.lastShape), MintRetry::Verdict::serviceRefused);
}

// A tile of a host Bonjour does not know (no daemon here): the listing carries the LAN hint the host
// published to the pairing service, and the LAN leg reaches the host's gateway at that address
// instead of falling through to the relay.
TEST_F(ViewerE2E, AListedHostIsReachedOnTheLanAtTheAddressItPublished)
{
    cloud->server->state().addGrant("grant-3", kHostRoom);
    GrantStore::shared().set("grant-3", kHostId);
    deviceCredentialsSource() = [] { return DeviceCredentials { "ffeeddccbbaa", "viewer-install-key" }; };
    // The host's hint, as "POST /lanhint" stores it (the order of several addresses is the address
    // order's own test: a dead one here would send traffic off this machine).
    cloud->server->state().setLanHint(kHostId, { "127.0.0.1" }, 7880, 1);
    LANBrowser::shared().setBrowser(std::make_unique<platform::SimBonjourBrowser>());

    const auto listed = test::await(ViewerAPI::devicesWithEvidence(), 20s);
    ASSERT_EQ(listed.devices.size(), 1u);
    const ViewerDevice tile = listed.devices[0];
    EXPECT_EQ(tile.lanIps, (std::vector<std::string> { "127.0.0.1" }));

    const std::size_t before = DiagLog::shared().appended();
    const ViewerAPI::ConnectResult result = test::await(ViewerAPI::connectURLWithVerdict(tile, true), 30s);
    ASSERT_TRUE(result.url) << (result.verdict ? MintRetry::verdictName(*result.verdict) : "");
    EXPECT_EQ(result.url->path(), "/viewer.html");
    EXPECT_EQ(result.url->host(), "127.0.0.1");
    const auto creds = NativeSeat::lookup(result.url->toString(QUrl::FullyEncoded).toStdString());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->leg, "LAN");
    bool published = false;
    const auto lines = DiagLog::shared().lines();
    for (std::size_t i = lines.size() - std::min(lines.size(), DiagLog::shared().appended() - before);
         i < lines.size(); ++i)
        published |= lines[i].find("is using the PUBLISHED address 127.0.0.1") != std::string::npos;
    EXPECT_TRUE(published);
}

// The failover watch on the real path monitor: a session on a wired leg to the gateway keeps its
// leg while the gateway answers; once the gateway goes silent the watch, after the monitor drops
// the path and three rounds pass, re-runs the ladder and moves the session onto the relay the
// cloud stand-in mints, handing the running seat its credentials.
TEST_F(ViewerE2E, TheFailoverMovesASessionOffALegThatWentSilent)
{
    ViewerConnectServices& v = viewerConnectServices();
    LegFailover::Services services = LegFailover::Services::defaults();
    std::vector<std::string> lines;
    services.log = [&](const std::string& line) { lines.push_back(line); };
    services.interfaces = [] { return viewerConnectServices().interfaces(); };
    LegFailover failover(services, viewer::NotificationCenter::shared(), viewer::Clock::system());
    v.noteSession = [&](const ViewerDevice& d, LegHome home, const std::optional<std::string>& peer,
                        const std::string& via,
                        const std::string& url) { failover.noteSession(d, home, peer, via, url); };
    std::vector<viewer::Notification> adopted;
    auto seen = viewer::NotificationCenter::shared().observe(
        kSeatAdoptCreds, std::nullopt, [&](const viewer::Notification& n) { adopted.push_back(n); });

    const std::string cableURL
        = "http://127.0.0.1:" + std::to_string(gateway->listeningPort()) + "/viewer.html?cable=" + kHostRoom;
    failover.noteSession(theHost(), LegHome::cable, "127.0.0.1", "lo", cableURL);
    PeerPathMonitor& monitor = PeerPathMonitor::shared();
    // One 5 s period of both timers: the monitor re-measures the session's host, then the
    // failover evaluates what was measured.
    auto evaluateRound = [&] {
        monitor.tick();
        EXPECT_TRUE(test::pumpUntil([&] { return !monitor.inFlight("127.0.0.1"); }, 30s));
        failover.evaluate();
        EXPECT_TRUE(test::pumpUntil(
            [&] { return !monitor.inFlight("127.0.0.1") && failover.switchingRooms->empty(); }, 30s));
    };
    // While the gateway answers, the measured path is wired over the pinned interface.
    evaluateRound();
    ASSERT_TRUE(test::pumpUntil([&] { return monitor.paths->count("127.0.0.1") == 1; }, 10s));
    EXPECT_EQ(monitor.paths->at("127.0.0.1").viaInterface, "lo");
    evaluateRound();
    EXPECT_EQ(failover.watches().at(kHostId).misses, 0);

    gateway->stop();
    for (int round = 0; round < 10 && !failover.liveURL->count(kHostId); ++round)
        evaluateRound();
    ASSERT_EQ(failover.liveURL->count(kHostId), 1u);
    const QUrl moved(QString::fromStdString(failover.liveURL->at(kHostId)));
    EXPECT_EQ(moved.host(), "view.test");
    EXPECT_EQ(query(moved, "url"), media.url());
    EXPECT_EQ(failover.watches().at(kHostId).home, LegHome::relay);
    bool left = false;
    for (const auto& line : lines)
        left = left
            || line.find("viewer: LEG SWITCH leaving cable for Studio: the far computer stopped answering "
                         "over lo for 3 rounds")
                != std::string::npos;
    EXPECT_TRUE(left);
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].object, kHostId);
    EXPECT_EQ(adopted[0].userInfo["leg"], "relay");
    monitor.unwatch("127.0.0.1");
    NativeSeat::clear();
}

} // namespace
} // namespace kovra
