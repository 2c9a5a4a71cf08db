// The connect loop that fails over between regions: first against a scripted connect
// sequence (a simulation standing in for the room's), then against two stand-in media
// servers on loopback, the first of which goes down.
#include "../support/log_capture.h"
#include "access_token.h"
#include "kovra_build_paths.h"
#include "parlane/core/region_manager.h"
#include "parlane/core/room.h"
#include "parlane/core/signal_client.h"
#include "parlane/support/utils.h"
#include "region_fixture.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <map>

using namespace parlane;
using namespace parlane::test;
using Status = QHttpServerResponse::StatusCode;

namespace {

// Simulated connect sequence: each URL fails with its scripted error (every time) or succeeds;
// records the URLs tried and the clean-ups in between.
struct ScriptedConnect {
    std::map<std::string, std::exception_ptr> failures;
    std::vector<std::string> attempts;
    int cleanUps = 0;

    RegionConnectAttempt attempt()
    {
        return [this](QUrl url, std::string) -> QCoro::Task<void> {
            const std::string text = url.toString().toStdString();
            attempts.push_back(text);
            auto pause = taskSleep(0.001);
            co_await pause;
            if (auto found = failures.find(text); found != failures.end() && found->second)
                std::rethrow_exception(found->second);
        };
    }
    RegionAttemptCleanUp cleanUp()
    {
        return [this]() -> QCoro::Task<void> {
            ++cleanUps;
            co_return;
        };
    }
};

const auto refused = [] { return std::make_exception_ptr(NetworkTransportError(1, "Connection refused")); };

std::string outcome(QCoro::Task<QUrl> task)
{
    try {
        return "connected " + await(std::move(task)).toString().toStdString();
    } catch (const ParlaneError& error) {
        return std::string("error ") + error.what();
    } catch (const std::exception& error) {
        return std::string("exception ") + error.what();
    }
}

} // namespace

TEST(RegionFailover, MovesOnOnlyForNetworkFailures)
{
    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    const std::string a = "ws://127.0.0.1:1/a", b = "ws://127.0.0.1:2/b", c = "ws://127.0.0.1:3/c";
    const std::string start = settings.url().toString().toStdString();
    settings.body = RegionSettingsServer::regionsJson({ { "a", a }, { "b", b }, { "c", c } });

    struct Case {
        const char* name;
        std::map<std::string, std::exception_ptr> failures;
        bool startAtRegionA; // a prepared region was consumed
        std::string expected;
        std::vector<std::string> attempts;
        int cleanUps; // one before each further region, also before finding none is left
    };
    const auto validation = std::make_exception_ptr(ParlaneError(ParlaneErrorType::validation, "denied"));
    const auto timedOut = std::make_exception_ptr(ParlaneError(ParlaneErrorType::timedOut));
    for (const Case& t : std::vector<Case> {
             { "first address works", {}, false, "connected " + start, { start }, 0 },
             // Without an initial region nothing is marked: the first remaining region is next.
             { "no initial region", { { start, refused() }, { a, timedOut } }, false, "connected " + b,
                 { start, a, b }, 2 },
             { "prepared region failed", { { a, refused() } }, true, "connected " + b, { a, b }, 1 },
             { "validation ends it", { { start, validation } }, false, "error Validation error(denied)",
                 { start }, 0 },
             { "validation in a later region", { { a, refused() }, { b, validation } }, true,
                 "error Validation error(denied)", { a, b }, 1 },
             { "every region down", { { a, refused() }, { b, refused() }, { c, refused() } }, true,
                 "error Region manager error(No more remaining regions.)", { a, b, c }, 3 },
         }) {
        ScriptedConnect script;
        script.failures = t.failures;
        auto manager = RegionManager::create(settings.url());
        std::optional<RegionInfo> initialRegion;
        QUrl initialUrl = settings.url();
        if (t.startAtRegionA) {
            initialRegion = await(manager->resolveBest("tok"));
            initialUrl = initialRegion->url();
        }
        const std::string result = outcome(connectWithCloudRegionFailover(
            manager, initialUrl, initialRegion, "tok", script.attempt(), script.cleanUp()));
        EXPECT_EQ(result, t.expected) << t.name;
        EXPECT_EQ(script.attempts, t.attempts) << t.name;
        EXPECT_EQ(script.cleanUps, t.cleanUps) << t.name;
    }
    EXPECT_LE(settings.requestCount(), 6); // at most one fetch per case
}

TEST(RegionFailover, SettingsErrorsInsideTheLoopEndIt)
{
    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    for (const auto& [status, expected] : std::vector<std::pair<Status, std::string>> {
             { Status::NotFound, "error Validation error(Region settings error: HTTP 404: gone)" },
             { Status::ServiceUnavailable,
                 "error Region manager error(Failed to fetch region settings: HTTP 503: gone)" },
         }) {
        settings.status = status;
        settings.body = "gone";
        ScriptedConnect script;
        script.failures[settings.url().toString().toStdString()] = refused();
        auto manager = RegionManager::create(settings.url());
        EXPECT_EQ(outcome(connectWithCloudRegionFailover(
                      manager, settings.url(), std::nullopt, "tok", script.attempt(), script.cleanUp())),
            expected);
        EXPECT_EQ(script.attempts.size(), 1u);
    }
}

TEST(RegionFailover, CancellationStopsBeforeTheNextRegion)
{
    LoopbackIsHostedCloud hosted;
    RegionSettingsServer settings;
    settings.body = RegionSettingsServer::regionsJson({ { "a", "ws://127.0.0.1:1/a" } });
    const auto cancel = CancelToken::create();
    ScriptedConnect script;
    script.failures[settings.url().toString().toStdString()] = refused();
    auto attempt = script.attempt();
    auto cancelling = [&](QUrl url, std::string token) -> QCoro::Task<void> {
        cancel.cancel();
        auto inner = attempt(url, token);
        co_await inner;
    };
    auto manager = RegionManager::create(settings.url());
    auto loop = connectWithCloudRegionFailover(
        manager, settings.url(), std::nullopt, "tok", cancelling, script.cleanUp(), cancel);
    EXPECT_THROW(await(std::move(loop)), CancellationError);
    EXPECT_EQ(script.attempts.size(), 1u);
    EXPECT_EQ(script.cleanUps, 0);
    EXPECT_EQ(settings.requestCount(), 0);
}

namespace {

const QString kSecret = QStringLiteral("region-secret-for-the-failover-tests");

std::string joinToken()
{
    kovra::zadivur_server::AccessClaims claims;
    claims.issuer = "kovrakey";
    claims.identity = "viewer";
    claims.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    claims.expiresAt = QDateTime::currentSecsSinceEpoch() + 600;
    claims.video.room = "desk";
    claims.video.roomJoin = true;
    return kovra::zadivur_server::mintAccessToken(claims, kSecret.toStdString());
}

// One zadivur-server process on a loopback port, stopped with the object.
class MediaServerProcess {
public:
    explicit MediaServerProcess(quint16 port)
        : m_port(port)
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("ZADIVUR_KEYS", "kovrakey: " + kSecret);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(ZADIVUR_SERVER_PATH,
            { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port),
                "--sim-media" });
    }
    ~MediaServerProcess() { stop(); }

    bool waitListening()
    {
        return pumpUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                return probe.waitForConnected(100);
            },
            std::chrono::seconds(10));
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)); }
    std::string log() { return m_process.readAll().toStdString(); }

private:
    quint16 m_port;
    QProcess m_process;
};

std::shared_ptr<SignalClient> makeSignalClient()
{
    SignalUrlBuilder urls;
    urls.buildUrl = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
        return Utils::buildUrl(url, options, mode, sid, adaptive);
    };
    urls.buildJoinRequestUrl
        = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
              return Utils::buildJoinRequestUrl(url, options, mode, sid, adaptive);
          };
    urls.toValidateUrl = [](const QUrl& url) { return Utils::toValidateUrl(url); };
    return SignalClient::create(urls);
}

} // namespace

TEST(RegionFailover, FullReconnectMovesToTheRegionThatIsStillUp)
{
    LoopbackIsHostedCloud hosted;
    MediaServerProcess first(kovra::test::freeLoopbackPort());
    MediaServerProcess second(kovra::test::freeLoopbackPort());
    ASSERT_TRUE(first.waitListening()) << first.log();
    ASSERT_TRUE(second.waitListening()) << second.log();
    RegionSettingsServer settings;
    settings.body = RegionSettingsServer::regionsJson({ { "first", first.url().toString().toStdString() },
        { "second", second.url().toString().toStdString() } });

    auto client = makeSignalClient();
    std::vector<std::string> attempts;
    std::vector<std::string> joinedRooms;
    RegionConnectAttempt join = [&](QUrl url, std::string token) -> QCoro::Task<void> {
        attempts.push_back(url.toString().toStdString());
        auto connecting = client->connect(url, token);
        const auto response = co_await connecting;
        if (response.isJoin())
            joinedRooms.push_back(std::get<zadivur::JoinResponse>(response.response).room().sid());
    };
    RegionAttemptCleanUp cleanUp = [&]() -> QCoro::Task<void> {
        auto cleaning = client->cleanUp();
        co_await cleaning;
    };

    // Connect as the room does with a prepared region: the first region, which is up.
    RegionManagerSlot slot(nullptr);
    auto manager = regionManagerFor(slot, settings.url("/rtc"));
    ASSERT_TRUE(manager);
    const RegionInfo prepared = await(manager->resolveBest(joinToken()));
    ASSERT_EQ(prepared.regionId(), "first");
    EXPECT_EQ(
        await(connectWithCloudRegionFailover(manager, prepared.url(), prepared, joinToken(), join, cleanUp)),
        first.url());
    await(client->cleanUp());

    // The first region goes down; the full reconnect starts at the connected URL, with no region.
    first.stop();
    const QUrl reconnected = await(connectWithCloudRegionFailover(
        regionManagerFor(slot, settings.url("/rtc")), first.url(), std::nullopt, joinToken(), join, cleanUp));
    EXPECT_EQ(reconnected, second.url());
    EXPECT_EQ(attempts,
        (std::vector<std::string> { first.url().toString().toStdString(),
            first.url().toString().toStdString(), first.url().toString().toStdString(),
            second.url().toString().toStdString() }));
    EXPECT_EQ(client->connectionState(), ConnectionState::connected);
    EXPECT_EQ(joinedRooms.size(), 2u);
    EXPECT_EQ(manager->state().remaining.size(), 1u);
    EXPECT_EQ(settings.requestCount(), 1);
    await(client->cleanUp());
}

// The room's own road: connected through a prepared region of a hosted address, it loses that
// region's server; its full reconnect starts at the region joined and fails over within the
// hosted address's list to the region still up.
TEST(RegionFailover, RoomFullReconnectFailsOverWithinTheHostedAddressesList)
{
    kovra::test::TempHome home;
    LoopbackIsHostedCloud hosted;
    kovra::test::InProcessServer first;
    kovra::test::InProcessServer second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    const QUrl firstUrl(QString::fromStdString(first.url()));
    const QUrl secondUrl(QString::fromStdString(second.url()));
    RegionSettingsServer settings;
    settings.body
        = RegionSettingsServer::regionsJson({ { "first", first.url() }, { "second", second.url() } });

    kovra::test::ServerTestRooms rooms(first);
    // Two attempts: a quick resume, then the full reconnect.
    auto room = rooms.make(nullptr, ConnectOptions().copyWith({}, 2, 0.05, 0.05));
    const std::string hostedAddress = settings.url("/rtc").toString().toStdString();
    const std::string token = first.memberToken("viewer");
    await(room->prepareConnection(hostedAddress, token));
    await(room->connect(hostedAddress, token), std::chrono::seconds(30));
    ASSERT_EQ(room->state().copy().connectedUrl, firstUrl);

    // The room notices the loss and reconnects by itself; the wait ends once it has joined
    // elsewhere or given up.
    first.stop();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return room->state().copy().connectedUrl != firstUrl
                || room->connectionState() == ConnectionState::disconnected;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(room->state().copy().connectedUrl, secondUrl);
    EXPECT_TRUE(pumpUntil([&] { return room->connectionState() == ConnectionState::connected; }))
        << description(room->connectionState());
    EXPECT_EQ(settings.requestCount(), 1);
}

// A person leaves while the room's full reconnect waits on a region that never answers: the
// failover ends there and tries no further region, so the room stays left.
TEST(RegionFailover, LeavingDuringTheRoomsFailoverTriesNoFurtherRegion)
{
    kovra::test::TempHome home;
    LoopbackIsHostedCloud hosted;
    kovra::test::InProcessServer first;
    kovra::test::InProcessServer second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    // Takes connections and never answers them.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto* socket = silent.nextPendingConnection())
            held.emplace_back(socket);
    });
    const std::string silentUrl = "ws://127.0.0.1:" + std::to_string(silent.serverPort());
    RegionSettingsServer settings;
    settings.body = RegionSettingsServer::regionsJson(
        { { "first", first.url() }, { "silent", silentUrl }, { "second", second.url() } });

    kovra::test::ServerTestRooms rooms(first);
    const ConnectOptions defaults;
    const ConnectOptions options(defaults.autoSubscribe(), 2, 0.05, 0.05, 2.0,
        defaults.primaryTransportConnectTimeout(), defaults.publisherTransportConnectTimeout(), {}, {},
        defaults.kovraGatherOnce(), defaults.iceTransportPolicy(), defaults.isDscpEnabled(),
        defaults.enableMicrophone(), defaults.protocolVersion(), defaults.clientProtocol());
    auto room = rooms.make(nullptr, options);
    const std::string hostedAddress = settings.url("/rtc").toString().toStdString();
    const std::string token = first.memberToken("viewer");
    await(room->prepareConnection(hostedAddress, token));
    await(room->connect(hostedAddress, token), std::chrono::seconds(30));
    ASSERT_EQ(room->state().copy().connectedUrl, QUrl(QString::fromStdString(first.url())));

    auto& log = parlane::test::LogCapture::instance();
    log.clear();
    first.stop();
    ASSERT_TRUE(pumpUntil([&] { return !held.empty(); }, std::chrono::seconds(30)));
    await(room->disconnect());
    // The full attempt's end is logged either way: as failed, or as a join somewhere.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return !log.matching(LogLevel::error, "Reconnect mode: full failed").empty()
                || !log.matching(LogLevel::debug, "Full reconnect succeeded").empty();
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(log.matching(LogLevel::debug, "Full reconnect succeeded").empty());
    EXPECT_EQ(second->room("desk"), nullptr);
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
}
