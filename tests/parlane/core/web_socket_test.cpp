#include "support/async_wait.h"
#include "parlane/core/web_socket.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "ws_fixture.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace parlane;

namespace {

std::shared_ptr<WebSocket> openSocket(const QUrl& url, const std::string& token = "secret")
{
    return parlane::test::await(WebSocket::open(url, token, std::nullopt));
}

// Waits (bounded) for the next frame.
std::optional<WebSocket::Message> nextFrame(const std::shared_ptr<WebSocket>& socket)
{
    return parlane::test::await(
        withTimeout(std::chrono::seconds(5), [socket](CancelToken token) { return socket->next(token); }));
}

TEST(WebSocketTest, RequestCarriesBearerTokenAndOpeningTimeout)
{
    const auto withoutOptions = WebSocket::makeRequest(QUrl("ws://h/rtc"), "abc", std::nullopt);
    EXPECT_EQ(withoutOptions.transferTimeout(), 10000);
    const ConnectOptions three(true, 10, 0.3, 7.0, 3.0, 10.0, 10.0, {}, {}, false, IceTransportPolicy::all,
        false, false, ProtocolVersion::v16, ClientProtocol::v1);
    EXPECT_EQ(WebSocket::makeRequest(QUrl("ws://h/rtc"), "abc", three).transferTimeout(), 3000);

    test::WsFixture server;
    auto socket = openSocket(server.url(), "abc");
    ASSERT_EQ(server.requests().size(), 1);
    const QNetworkRequest& seen = server.requests().front();
    EXPECT_EQ(seen.rawHeader("Authorization"), "Bearer abc");
    int authorizationHeaders = 0;
    for (const auto& name : seen.rawHeaderList())
        authorizationHeaders += name.compare("authorization", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(authorizationHeaders, 1);
    EXPECT_EQ(seen.url().path(), "/rtc");
}

TEST(WebSocketTest, FramesFlowBothWaysAndRemoteCloseEndsSequenceAfterBufferedFrames)
{
    test::WsFixture server;
    auto socket = openSocket(server.url());
    QWebSocket* peer = server.latest();
    ASSERT_NE(peer, nullptr);

    QSignalSpy received(peer, &QWebSocket::binaryMessageReceived);
    parlane::test::await(socket->send(QByteArray("\x01\x02", 2)));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.front().front().toByteArray(), QByteArray("\x01\x02", 2));

    peer->sendBinaryMessage("bin");
    peer->sendTextMessage(QStringLiteral("{\"x\":1}"));
    peer->close(QWebSocketProtocol::CloseCodeNormal);

    auto first = nextFrame(socket);
    ASSERT_TRUE(first && std::holds_alternative<QByteArray>(*first));
    EXPECT_EQ(std::get<QByteArray>(*first), "bin");
    auto second = nextFrame(socket);
    ASSERT_TRUE(second && std::holds_alternative<QString>(*second));
    EXPECT_EQ(std::get<QString>(*second), "{\"x\":1}");
    EXPECT_EQ(nextFrame(socket), std::nullopt); // normal close: end, no error
    EXPECT_THROW(parlane::test::await(socket->send("late")), NetworkTransportError);
}

TEST(WebSocketTest, DroppedConnectionFailsTheReader)
{
    test::WsFixture server;
    auto socket = openSocket(server.url());
    server.latest()->abort();
    try {
        const auto frame = nextFrame(socket);
        FAIL() << "expected a receive failure, got " << (frame ? "a frame" : "the end");
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::network);
    }
    EXPECT_EQ(nextFrame(socket), std::nullopt); // the failure is reported once
}

TEST(WebSocketTest, LocalCloseEndsReaderAtOnce)
{
    test::WsFixture server;
    auto socket = openSocket(server.url());
    server.latest()->sendBinaryMessage("unread");
    socket->close();
    socket->close();
    EXPECT_EQ(nextFrame(socket), std::nullopt);
    EXPECT_TRUE(socket->isClosed());
}

TEST(WebSocketTest, OpeningFailuresAreTyped)
{
    // Nobody listening: network.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 closedPort = probe.serverPort();
    probe.close();
    try {
        openSocket(QUrl(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(closedPort)));
        FAIL();
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::network);
    }

    // A server that accepts TCP but never upgrades: the opening time-out, then network.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost);
    const ConnectOptions quick(true, 10, 0.3, 7.0, 0.3, 10.0, 10.0, {}, {}, false, IceTransportPolicy::all,
        false, false, ProtocolVersion::v16, ClientProtocol::v1);
    try {
        parlane::test::await(WebSocket::open(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(silent.serverPort())), "t", quick));
        FAIL();
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::network);
    }

    // Cancelling the opener: cancelled.
    const CancelToken cancel = CancelToken::create();
    QTimer::singleShot(50, [cancel] { cancel.cancel(); });
    try {
        parlane::test::await(
            WebSocket::open(QUrl(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(silent.serverPort())), "t",
                std::nullopt, cancel));
        FAIL();
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::cancelled);
    }
}

} // namespace
