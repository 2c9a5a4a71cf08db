// The signal client against the stand-in media server, in process on loopback,
// with the real signal URL builders.
#include "access_token.h"
#include "in_process_server.h"
#include "parlane/core/signal_client.h"
#include "parlane/support/utils.h"
#include "support/async_wait.h"
#include "support/trusted_ca.h"
#include "tls_identity.h"

#include <QCoroTask>
#include <QDateTime>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace parlane;
using namespace kovra::zadivur_server;

namespace {

const std::string kSecret = "s3cret";

std::string mint(const std::string& identity, const std::function<void(AccessClaims&)>& edit = {},
    const std::string& secret = kSecret)
{
    AccessClaims c;
    c.issuer = "kovrakey";
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 600;
    c.video.room = "desk";
    c.video.roomJoin = true;
    c.video.canPublish = true;
    c.video.canPublishData = true;
    c.video.canUpdateOwnMetadata = true;
    if (edit)
        edit(c);
    return mintAccessToken(c, secret);
}

class Recorder : public SignalClientDelegate {
public:
    std::vector<std::string> participantNames;
    std::vector<ConnectionState> states;

    void didUpdateParticipants(SignalClient&, const std::vector<zadivur::ParticipantInfo>& infos) override
    {
        for (const auto& info : infos)
            participantNames.push_back(info.name());
    }
    void didUpdateConnectionState(
        SignalClient&, ConnectionState state, ConnectionState, const std::optional<ParlaneError>&) override
    {
        states.push_back(state);
    }
};

class SignalClientServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        SignalUrlBuilder urls;
        urls.buildUrl = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
            return Utils::buildUrl(url, options, mode, sid, adaptive);
        };
        urls.buildJoinRequestUrl
            = [](const QUrl& url, const auto& options, auto mode, const auto& sid, bool adaptive) {
                  return Utils::buildJoinRequestUrl(url, options, mode, sid, adaptive);
              };
        urls.toValidateUrl = [](const QUrl& url) { return Utils::toValidateUrl(url); };
        SignalClient::Timing timing;
        timing.joinResponseSeconds = 5.0;
        client = SignalClient::create(urls, timing);
        client->setDelegate(recorder);
    }
    void TearDown() override
    {
        if (client)
            parlane::test::await(client->cleanUp());
    }

    QUrl url() const { return QUrl(QString::fromStdString(server.url())); }

    SignalConnectResponse connect(const std::string& token, bool singlePeerConnection = true)
    {
        return parlane::test::await(client->connect(
            url(), token, std::nullopt, std::nullopt, std::nullopt, false, singlePeerConnection));
    }

    std::optional<ParlaneError> connectFailure(const std::string& token, const QUrl& target)
    {
        try {
            parlane::test::await(client->connect(target, token));
        } catch (const ParlaneError& error) {
            return error;
        }
        return std::nullopt;
    }

    void control(const nlohmann::json& request)
    {
        std::string error;
        ASSERT_TRUE(server->room("desk")) << "no room";
        ASSERT_TRUE(server->room("desk")->control(request, error)) << error;
    }

    std::string serverSideName(const std::string& identity) const
    {
        for (const auto& info : server->room("desk")->participantInfos())
            if (info.identity() == identity)
                return info.name();
        return "<absent>";
    }

    kovra::test::InProcessServer server { { .media = kovra::test::InProcessServer::Media::simulated,
        .secret = kSecret } };
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<SignalClient> client;
};

TEST_F(SignalClientServerTest, JoinsOverBothSignalPaths)
{
    for (const bool single : { true, false }) {
        const auto response = connect(mint("host"), single);
        ASSERT_TRUE(response.isJoin()) << single;
        const auto& join = std::get<zadivur::JoinResponse>(response.response);
        EXPECT_EQ(join.room().name(), "desk") << single;
        EXPECT_EQ(join.participant().identity(), "host") << single;
        EXPECT_EQ(client->connectionState(), ConnectionState::connected) << single;
        EXPECT_EQ(client->state().useV0SignalPath, !single);
        parlane::test::await(client->sendLeave());
        parlane::test::await(client->cleanUp());
        EXPECT_EQ(client->connectionState(), ConnectionState::disconnected);
    }
}

// The relay road: "wss" joins only a server whose certificate is trusted; against one that is not,
// neither the socket nor the validation request gets through, so the token never reaches it.
TEST_F(SignalClientServerTest, SecureSignalUrlJoinsOnlyATrustedServer)
{
    auto made = makeSelfSignedIdentity({ "127.0.0.1" });
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(made)) << std::get<TlsError>(made).message;
    const auto& identity = std::get<TlsIdentity>(made);
    ASSERT_TRUE(server->listenTls(QHostAddress::LocalHost, 0, identity))
        << server->tlsErrorString().toStdString();
    const QUrl wss(QStringLiteral("wss://127.0.0.1:%1").arg(server->tlsPort()));

    const auto refused = connectFailure(mint("stranger"), wss);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type(), ParlaneErrorType::network) << refused->message().value_or("");
    EXPECT_FALSE(server->room("desk")) << "nobody joined";

    const kovra::test::TrustedCa trust(QSslCertificate(identity.certificatePem, QSsl::Pem), true);
    for (const bool single : { true, false }) {
        const auto response = parlane::test::await(
            client->connect(wss, mint("relay"), std::nullopt, std::nullopt, std::nullopt, false, single));
        ASSERT_TRUE(response.isJoin()) << single;
        EXPECT_EQ(std::get<zadivur::JoinResponse>(response.response).participant().identity(), "relay");
        parlane::test::await(client->cleanUp());
    }
}

TEST_F(SignalClientServerTest, RequestsAreHeldUntilQueuesResume)
{
    connect(mint("host"));
    parlane::test::await(client->sendUpdateParticipant(std::string("Held name")));
    // The server answers every request it gets; a later answer proves the held one never went out.
    QTest::qWait(200);
    EXPECT_NE(serverSideName("host"), "Held name");

    parlane::test::await(client->resumeQueues());
    EXPECT_TRUE(QTest::qWaitFor([&] { return serverSideName("host") == "Held name"; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& names = recorder->participantNames;
            return std::find(names.begin(), names.end(), "Held name") != names.end();
        },
        5000));
}

TEST_F(SignalClientServerTest, RefusedJoinsAreExplainedByValidation)
{
    struct Case {
        const char* name;
        std::string token;
        ParlaneErrorType type;
        std::string messageStart;
    };
    const auto now = QDateTime::currentSecsSinceEpoch();
    const Case cases[] = {
        { "forged token", mint("host", {}, "other-secret"), ParlaneErrorType::validation, "HTTP 401: " },
        { "expired token",
            mint("host",
                [&](AccessClaims& c) {
                    c.notBefore = now - 600;
                    c.expiresAt = now - 60;
                }),
            ParlaneErrorType::validation, "HTTP 401: " },
        { "no room join", mint("host", [](AccessClaims& c) { c.video.roomJoin = false; }),
            ParlaneErrorType::validation, "HTTP 403: " },
    };
    for (const auto& c : cases) {
        const auto error = connectFailure(c.token, url());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->type(), c.type) << c.name;
        EXPECT_EQ(error->message().value_or("").rfind(c.messageStart, 0), 0u)
            << c.name << ": " << error->message().value_or("");
        EXPECT_EQ(client->connectionState(), ConnectionState::disconnected) << c.name;
    }
}

TEST_F(SignalClientServerTest, KeepAliveHoldsTheSessionAndItsTimeOutEndsIt)
{
    server->settings().pingInterval = 1;
    server->settings().pingTimeout = 2;
    connect(mint("host"));
    parlane::test::await(client->resumeQueues());
    // Two ping rounds answered: still connected.
    QTest::qWait(2500);
    EXPECT_EQ(client->connectionState(), ConnectionState::connected);

    server->settings().withholdPongs = true;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return client->connectionState() == ConnectionState::disconnected; }, 8000));
    const auto error = client->state().disconnectError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ParlaneErrorType::serverPingTimedOut);
}

TEST_F(SignalClientServerTest, DroppedSocketDisconnectsWithNetworkErrorAndMalformedFramesAreDropped)
{
    connect(mint("host"));
    parlane::test::await(client->resumeQueues());
    control({ { "action", "malformed_frame" }, { "identity", "host" } });
    // The frame is dropped and the session goes on: a later request is still answered.
    parlane::test::await(client->sendUpdateParticipant(std::string("After junk")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return serverSideName("host") == "After junk"; }, 5000));
    EXPECT_EQ(client->connectionState(), ConnectionState::connected);

    control({ { "action", "drop_socket" }, { "identity", "host" } });
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return client->connectionState() == ConnectionState::disconnected; }, 5000));
    const auto error = client->state().disconnectError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ParlaneErrorType::network);
}

TEST_F(SignalClientServerTest, ClosedSocketIsNoticedByTheKeepAlive)
{
    server->settings().pingInterval = 1;
    server->settings().pingTimeout = 1;
    connect(mint("host"));
    parlane::test::await(client->resumeQueues());
    control({ { "action", "close_socket" }, { "identity", "host" } });
    // A closing handshake ends the receive loop quietly; the missing pongs end the session.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return client->connectionState() == ConnectionState::disconnected; }, 8000));
    const auto error = client->state().disconnectError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ParlaneErrorType::serverPingTimedOut);
}

} // namespace
