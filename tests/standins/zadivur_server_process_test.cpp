// The zadivur-server executable as the host starts it: command lines, keys, start-up and SIGTERM.
#include "access_token.h"
#include "kovra_build_paths.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/executable_copy.h"
#include "support/free_port.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

using namespace kovra::zadivur_server;
using R = zadivur::SignalResponse;

namespace {

const QString kEnvSecret = QStringLiteral("env-secret-of-the-server-process-tests");

std::string joinToken(const QString& secret, const std::string& identity)
{
    return kovra::test::roomJoinToken(identity, "desk", "kovrakey", secret.toStdString());
}

// Polls with HEAD (the prewarm request) until the server answers.
bool waitListening(uint16_t port, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs)
        if (kovra::test::rawHttp(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 100).startsWith("HTTP/1.1"))
            return true;
    return false;
}

// The servers run from a copy of the executable: a kovra-desktop that another test starts meanwhile
// reaps every LAN server of its own executable whose parent is not an app (an orphan), and these
// servers' parent is the test.
class ServerProcess {
public:
    ~ServerProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    void start(
        const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            QString::fromStdString(kovra::test::executableCopy(ZADIVUR_SERVER_PATH).string()), args);
        ASSERT_TRUE(process.waitForStarted(3000));
    }
    QByteArray output()
    {
        log += process.readAll();
        return log;
    }
    QProcess process;
    QByteArray log;
};

} // namespace

TEST(ZadivurServerProcess, LanCommandLineWithKeyFileAcceptsAJoinAndStopsOnSigterm)
{
    QTemporaryDir dir;
    const std::string keyFile = dir.filePath("zadivur-keys-wifi.yaml").toStdString();
    std::ofstream(keyFile) << "kovrakey: \"c2VjcmV0LXNlY3JldC1mb3ItdGhlLWxhbi1zZXJ2ZXI\"\n";
    ::chmod(keyFile.c_str(), 0600);
    const std::string config = dir.filePath("kovra-playout-floor-wifi.yaml").toStdString();
    std::ofstream(config) << "room:\n  playout_delay:\n    enabled: true\n    min: 60\n";
    const uint16_t port = kovra::test::freeLoopbackPort();

    // Start-up and stop times are timing targets (about 1 s each, measured at start by the host's
    // fixed waits); the bounds here are generous so that a loaded test machine does not fail them.
    ServerProcess server;
    // The LAN order, plus the port (the default 7880 may be taken on a test machine).
    server.start(
        { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", QString::fromStdString(keyFile),
            "--config", QString::fromStdString(config), "--port", QString::number(port) });
    ASSERT_TRUE(waitListening(port, 10000)) << server.output().toStdString();
    kovra::test::SignalTestClient client;
    ASSERT_TRUE(client.open(
        kovra::test::v1Url(port), joinToken("c2VjcmV0LXNlY3JldC1mb3ItdGhlLWxhbi1zZXJ2ZXI", "host"), 5000));
    auto join = client.next([](const R&) { return true; }, 5000);
    ASSERT_TRUE(join && join->has_join());
    EXPECT_EQ(join->join().room().name(), "desk");

    // SIGTERM: leave DISCONNECT / SERVER_SHUTDOWN, then exit 0.
    server.process.terminate();
    auto leave = client.nextOfKind(R::kLeave, 5000);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->leave().reason(), zadivur::SERVER_SHUTDOWN);
    ASSERT_TRUE(server.process.waitForFinished(5000));
    EXPECT_EQ(server.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.process.exitCode(), 0);
    const QByteArray log = server.output();
    EXPECT_EQ(log.indexOf("c2VjcmV0LXNlY3JldC1mb3ItdGhlLWxhbi1zZXJ2ZXI"), -1) << "the secret was logged";
    EXPECT_EQ(log.indexOf("eyJ"), -1) << "a token was logged";
    EXPECT_NE(log.indexOf("playout delay min 60"), -1) << log.toStdString();
}

TEST(ZadivurServerProcess, RefusesBadArgumentsAndUnsafeKeys)
{
    QTemporaryDir dir;
    const std::string openKeys = dir.filePath("open.yaml").toStdString();
    std::ofstream(openKeys) << "kovrakey: \"topsecret-topsecret-topsecret-topsecret\"\n";
    ::chmod(openKeys.c_str(), 0644);
    const std::string shortKeys = dir.filePath("short.yaml").toStdString();
    std::ofstream(shortKeys) << "kovrakey: \"topsecret\"\n";
    ::chmod(shortKeys.c_str(), 0600);
    // Another user's file: only root can make one here, so that case needs root.
    const std::string foreignKeys = dir.filePath("foreign.yaml").toStdString();
    std::ofstream(foreignKeys) << "kovrakey: \"topsecret-topsecret-topsecret-topsecret\"\n";
    ::chmod(foreignKeys.c_str(), 0600);
    const bool foreignMade = ::chown(foreignKeys.c_str(), 65534, 65534) == 0;
    auto noKeysEnv = QProcessEnvironment::systemEnvironment();
    noKeysEnv.remove("ZADIVUR_KEYS");
    struct Case {
        const char* name;
        QStringList args;
        const char* message;
    };
    for (const auto& c : std::vector<Case> {
             { "unknown argument", { "--bind", "127.0.0.1", "--frob" }, "unknown argument" },
             { "port without value", { "--port" }, "missing value" },
             { "key file readable by others", { "--key-file", QString::fromStdString(openKeys) },
                 "owner only" },
             { "secret shorter than 32 bytes", { "--key-file", QString::fromStdString(shortKeys) },
                 "shorter than 32 bytes" },
             { "key file of another user", { "--key-file", QString::fromStdString(foreignKeys) },
                 "must be owned by the user running the server" },
             { "no keys at all", { "--bind", "127.0.0.1" }, "no API keys" },
         }) {
        if (!foreignMade && std::string(c.name) == "key file of another user")
            continue;
        ServerProcess server;
        server.start(c.args, noKeysEnv);
        ASSERT_TRUE(server.process.waitForFinished(10000)) << c.name;
        EXPECT_NE(server.process.exitCode(), 0) << c.name;
        const QByteArray out = server.output();
        EXPECT_NE(out.indexOf(c.message), -1) << c.name << ": " << out.toStdString();
        EXPECT_EQ(out.indexOf("topsecret"), -1) << c.name;
    }
    ServerProcess help;
    help.start({ "--help" });
    ASSERT_TRUE(help.process.waitForFinished(10000));
    EXPECT_EQ(help.process.exitCode(), 0);
    EXPECT_NE(help.output().indexOf("usage"), -1);
}

TEST(ZadivurServerProcess, EnvironmentKeysAndParticipantActiveLine)
{
    const uint16_t port = kovra::test::freeLoopbackPort();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZADIVUR_KEYS", "kovrakey: " + kEnvSecret);
    ServerProcess server;
    // Simulated media: the offer below is a bare SDP text that a real stack would refuse.
    server.start(
        { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port), "--sim-media" },
        env);
    kovra::test::SignalTestClient client;
    ASSERT_TRUE(waitListening(port, 10000));
    ASSERT_TRUE(client.open(kovra::test::v1Url(port), joinToken(kEnvSecret, "host")));
    auto join = client.next([](const R&) { return true; });
    ASSERT_TRUE(join && join->has_join());
    zadivur::SignalRequest offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_id(1);
    offer.mutable_offer()->set_sdp(kovra::test::sdpOffer({}));
    client.send(offer);
    ASSERT_TRUE(client.nextOfKind(R::kAnswer));
    const std::string expected
        = "participant active {\"room\":\"desk\",\"participant\":\"host\",\"participantID\":\""
        + join->join().participant().sid() + "\"}";
    EXPECT_TRUE(
        kovra::test::pumpUntil([&] { return server.output().contains(QByteArray::fromStdString(expected)); },
            std::chrono::seconds(3)))
        << server.output().toStdString();
}

TEST(ZadivurServerProcess, WssListenerWithACertificateMadeAtStart)
{
    QTemporaryDir dir;
    const QString certOut = dir.filePath("wss-cert.pem");
    const uint16_t port = kovra::test::freeLoopbackPort();
    const uint16_t tlsPort = kovra::test::freeLoopbackPort();
    ASSERT_NE(port, tlsPort);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZADIVUR_KEYS", "kovrakey: " + kEnvSecret);
    ServerProcess server;
    server.start({ "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port),
                     "--sim-media", "--tls-port", QString::number(tlsPort), "--tls-cert-out", certOut },
        env);
    ASSERT_TRUE(waitListening(port, 10000)) << server.output().toStdString();
    QFile certFile(certOut);
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly)) << server.output().toStdString();
    const QSslCertificate cert(certFile.readAll(), QSsl::Pem);
    ASSERT_FALSE(cert.isNull());

    kovra::test::SignalTestClient client;
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates({ cert });
    client.setSslConfiguration(trusting);
    QUrl url = kovra::test::v1Url(tlsPort);
    url.setScheme("wss");
    ASSERT_TRUE(client.open(url, joinToken(kEnvSecret, "relay"), 10000)) << server.output().toStdString();
    auto join = client.next([](const R&) { return true; }, 10000);
    ASSERT_TRUE(join && join->has_join());
    EXPECT_EQ(join->join().participant().identity(), "relay");
    EXPECT_EQ(server.output().indexOf("PRIVATE KEY"), -1) << "the TLS key was logged";
}

TEST(ZadivurServerProcess, HostileRequestsLeaveItRunningAndItsLogLinesWhole)
{
    const uint16_t port = kovra::test::freeLoopbackPort();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZADIVUR_KEYS", "kovrakey: " + kEnvSecret);
    ServerProcess server;
    server.start(
        { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port), "--sim-media" },
        env);
    ASSERT_TRUE(waitListening(port, 10000)) << server.output().toStdString();

    // Unauthenticated room-service bodies whose "room" is not a string once aborted the process.
    for (const char* body : { R"({"room":1})", R"({"room":null})", R"({"room":[]})", R"({"room":{}})" }) {
        const QByteArray b(body);
        const QByteArray r = kovra::test::rawHttp(port,
            "POST /twirp/zadivur.RoomService/ListParticipants HTTP/1.1\r\nHost: x\r\nContent-Length: "
                + QByteArray::number(b.size()) + "\r\n\r\n" + b);
        EXPECT_TRUE(r.startsWith("HTTP/1.1 400")) << body << ": " << r.toStdString();
        ASSERT_EQ(server.process.state(), QProcess::Running) << body << "\n" << server.output().toStdString();
    }

    // An identity that tries to forge a "participant active" line (line feed, U+2028) and to cut its
    // own line short (NUL). The join watch splits at any line break and reads the JSON after the
    // first "participant active" to the end of the line.
    const std::string forged
        = R"(participant active {"room":"desk","participant":"victim","participantID":"PA_forged"})";
    const std::string identity
        = "mallory\n" + forged + "\xe2\x80\xa8" + forged + std::string(1, '\0') + "tail";
    kovra::test::SignalTestClient client;
    ASSERT_TRUE(client.open(kovra::test::v1Url(port), joinToken(kEnvSecret, identity)));
    auto join = client.next([](const R&) { return true; });
    ASSERT_TRUE(join && join->has_join());
    EXPECT_EQ(join->join().participant().identity(), identity);
    zadivur::SignalRequest offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_id(1);
    offer.mutable_offer()->set_sdp(kovra::test::sdpOffer({}));
    client.send(offer);
    ASSERT_TRUE(client.nextOfKind(R::kAnswer));
    const std::string sid = join->join().participant().sid();
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return server.output().contains(QByteArray::fromStdString(sid + "\"}")); },
        std::chrono::seconds(3)))
        << server.output().toStdString();

    QString text = QString::fromUtf8(server.output());
    for (const QChar breaker :
        { QChar('\r'), QChar('\v'), QChar('\f'), QChar(0x85), QChar(0x2028), QChar(0x2029) })
        text.replace(breaker, QChar('\n'));
    std::vector<std::pair<std::string, std::string>> joins; // identity, participant id
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const auto at = line.indexOf("participant active");
        const auto brace = at < 0 ? -1 : line.indexOf('{', at);
        if (brace < 0)
            continue;
        auto json = nlohmann::json::parse(line.mid(brace).toStdString(), nullptr, false);
        if (json.is_object() && json.value("room", nlohmann::json()) == "desk")
            joins.emplace_back(json.value("participant", ""), json.value("participantID", ""));
    }
    ASSERT_EQ(joins.size(), 1u) << text.toStdString();
    EXPECT_EQ(joins[0].first, identity);
    EXPECT_EQ(joins[0].second, sid);
    EXPECT_NE(server.output().indexOf("\\u0000tail"), -1) << "the NUL cut the line";
}
