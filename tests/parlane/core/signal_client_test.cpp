#include "support/async_wait.h"
#include "http_fixture.h"
#include "parlane/core/signal_client.h"
#include "ws_fixture.h"

#include <QCoroTask>
#include <QTest>
#include <gtest/gtest.h>

using namespace parlane;

namespace {

// Records every delegate call as a short line.
class RecordingDelegate : public SignalClientDelegate {
public:
    std::vector<std::string> calls;
    std::vector<std::pair<ConnectionState, ConnectionState>> states;
    std::optional<ParlaneError> lastError;

    void didUpdateConnectionState(SignalClient&, ConnectionState n, ConnectionState o,
        const std::optional<ParlaneError>& error) override
    {
        states.emplace_back(o, n);
        lastError = error;
        calls.push_back("state " + description(n));
    }
    void didReceiveConnectResponse(SignalClient&, const SignalConnectResponse& r) override
    {
        calls.push_back(r.isJoin() ? "join" : "reconnect");
    }
    void didReceiveOffer(SignalClient&, const kovra::webrtc::SessionDescription& d, std::uint32_t id) override
    {
        calls.push_back("offer " + std::to_string(id) + " " + d.sdp());
    }
    void didReceiveLeave(SignalClient&, zadivur::LeaveRequest::Action, zadivur::DisconnectReason reason,
        const std::optional<zadivur::RegionSettings>&) override
    {
        calls.push_back("leave " + std::to_string(reason));
    }
    void didReceiveIceCandidate(SignalClient&, const IceCandidate& c, zadivur::SignalTarget) override
    {
        calls.push_back("candidate " + c.sdp);
    }
    bool saw(const std::string& call) const
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

QByteArray frame(const zadivur::SignalResponse& response)
{
    return QByteArray::fromStdString(response.SerializeAsString());
}

zadivur::SignalResponse join(int pingInterval = 0, int pingTimeout = 0)
{
    zadivur::SignalResponse response;
    response.mutable_join()->mutable_room()->set_sid("RM_test");
    response.mutable_join()->mutable_participant()->set_sid("PA_test");
    response.mutable_join()->set_ping_interval(pingInterval);
    response.mutable_join()->set_ping_timeout(pingTimeout);
    return response;
}

std::vector<zadivur::SignalRequest> decoded(const QList<QByteArray>& frames)
{
    std::vector<zadivur::SignalRequest> requests;
    for (const auto& bytes : frames) {
        zadivur::SignalRequest request;
        request.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()));
        requests.push_back(request);
    }
    return requests;
}

// A signal client wired to a loopback fixture: "/rtc" on the WebSocket fixture and
// "/validate" on the HTTP fixture.
struct Harness {
    test::WsFixture server;
    test::HttpFixture validation;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SignalClient> client;

    explicit Harness(SignalClient::Timing timing = {})
    {
        SignalUrlBuilder urls;
        urls.buildUrl
            = [this](const QUrl&, const auto&, auto, const auto&, bool) { return server.url("/rtc"); };
        urls.buildJoinRequestUrl
            = [this](const QUrl&, const auto&, auto, const auto&, bool) { return server.url("/rtc/v1"); };
        urls.toValidateUrl = [this](const QUrl& signal) {
            return QUrl(
                QStringLiteral("http://127.0.0.1:%1%2/validate").arg(validation.port()).arg(signal.path()));
        };
        client = SignalClient::create(urls, timing);
        client->setDelegate(delegate);
    }

    SignalConnectResponse connect(std::optional<ReconnectMode> mode = {})
    {
        return parlane::test::await(client->connect(QUrl("ws://unused"), "token", std::nullopt, mode));
    }

    std::optional<ParlaneError> connectFailure(std::optional<ReconnectMode> mode = {})
    {
        try {
            connect(mode);
        } catch (const ParlaneError& error) {
            return error;
        }
        return std::nullopt;
    }

    bool waitFor(const std::function<bool()>& condition, int ms = 5000)
    {
        return QTest::qWaitFor(condition, ms);
    }
};

TEST(SignalClientTest, JoinInBinaryOrJsonFormConnects)
{
    for (const bool json : { false, true }) {
        Harness h;
        h.server.onConnection = [json](QWebSocket* socket) {
            socket->sendBinaryMessage("\xff\xff garbage"); // logged and dropped
            if (json)
                socket->sendTextMessage(
                    QStringLiteral("{\"join\":{\"room\":{\"sid\":\"RM_test\"},\"pingInterval\":0}}"));
            else
                socket->sendBinaryMessage(frame(join()));
        };
        const auto response = h.connect();
        ASSERT_TRUE(response.isJoin()) << json;
        EXPECT_EQ(std::get<zadivur::JoinResponse>(response.response).room().sid(), "RM_test");
        const auto state = h.client->state();
        EXPECT_EQ(state.connectionState, ConnectionState::connected);
        ASSERT_TRUE(state.lastJoinResponse);
        EXPECT_TRUE(state.useV0SignalPath);
        EXPECT_TRUE(state.socket);
        ASSERT_TRUE(h.waitFor([&] { return h.delegate->states.size() == 2 && h.delegate->saw("join"); }));
        using S = ConnectionState;
        EXPECT_EQ(h.delegate->states,
            (std::vector<std::pair<S, S>> {
                { S::disconnected, S::connecting }, { S::connecting, S::connected } }));
        EXPECT_EQ(h.server.requests().front().rawHeader("Authorization"), "Bearer token");
    }
}

TEST(SignalClientTest, QueuesHoldUntilResumedAndLeaveGoesThroughAtOnce)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.connect();
    QWebSocket* peer = h.server.latest();

    parlane::test::await(h.client->sendMuteTrack(TrackSid("TR_1"), true));
    parlane::test::await(
        h.client->sendCandidate(IceCandidate { "candidate:dropped", 0, "0" }, zadivur::PUBLISHER));
    parlane::test::await(h.client->sendLeave()); // not queueable: dropped without error

    zadivur::SignalResponse offer;
    offer.mutable_offer()->set_type("offer");
    offer.mutable_offer()->set_sdp("v=0");
    offer.mutable_offer()->set_id(4);
    zadivur::SignalResponse leave;
    leave.mutable_leave()->set_reason(zadivur::SERVER_SHUTDOWN);
    peer->sendBinaryMessage(frame(offer));
    peer->sendBinaryMessage(frame(leave));
    ASSERT_TRUE(h.waitFor([&] { return h.delegate->saw("leave 3"); }));
    EXPECT_FALSE(h.delegate->saw("offer 4 v=0"));
    EXPECT_TRUE(h.server.received().isEmpty());

    parlane::test::await(h.client->resumeQueues());
    ASSERT_TRUE(h.waitFor([&] { return h.delegate->saw("offer 4 v=0") && !h.server.received().isEmpty(); }));
    const auto sent = decoded(h.server.received());
    ASSERT_EQ(sent.size(), 1u); // only the mute: the candidate and the leave were discarded
    EXPECT_EQ(sent[0].mute().sid(), "TR_1");

    // Resumed: requests go out at once, candidates included.
    parlane::test::await(
        h.client->sendCandidate(IceCandidate { "candidate:now", 0, "0" }, zadivur::SUBSCRIBER));
    ASSERT_TRUE(h.waitFor([&] { return h.server.received().size() == 2; }));
    EXPECT_EQ(decoded(h.server.received())[1].trickle().target(), zadivur::SUBSCRIBER);
}

// Offers and answers are read with the one protocol conversion: a description whose type is not
// "offer", "answer" or "pranswer" (a rollback, or none) is dropped instead of being applied.
TEST(SignalClientTest, DescriptionsOfUnknownTypeAreDropped)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.connect();
    parlane::test::await(h.client->resumeQueues());
    const auto offer = [](const std::string& type, std::uint32_t id) {
        zadivur::SignalResponse response;
        response.mutable_offer()->set_type(type);
        response.mutable_offer()->set_sdp("v=0");
        response.mutable_offer()->set_id(id);
        return frame(response);
    };
    h.server.latest()->sendBinaryMessage(offer("rollback", 1));
    h.server.latest()->sendBinaryMessage(offer("", 2));
    h.server.latest()->sendBinaryMessage(offer("offer", 3));
    ASSERT_TRUE(h.waitFor([&] { return h.delegate->saw("offer 3 v=0"); }));
    EXPECT_FALSE(h.delegate->saw("offer 1 v=0"));
    EXPECT_FALSE(h.delegate->saw("offer 2 v=0"));
}

TEST(SignalClientTest, CleanUpFailsSendsAndReportsOnce)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.connect();
    parlane::test::await(h.client->cleanUp());
    parlane::test::await(h.client->cleanUp());
    ASSERT_TRUE(h.waitFor([&] { return h.delegate->states.size() == 3; }));
    QTest::qWait(50);
    EXPECT_EQ(h.delegate->states.size(), 3u);
    EXPECT_EQ(h.client->state().socket, nullptr);
    EXPECT_FALSE(h.client->state().lastJoinResponse);
    for (auto send : std::vector<std::function<QCoro::Task<void>()>> {
             [&] { return h.client->sendLeave(); },
             [&] { return h.client->sendMuteTrack(TrackSid("TR_1"), false); },
         }) {
        try {
            parlane::test::await(send());
            FAIL() << "send after clean-up succeeded";
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), ParlaneErrorType::invalidState);
            EXPECT_EQ(error.message(), std::optional<std::string>("connectionState is disconnected"));
        }
    }
}

TEST(SignalClientTest, ReconnectingClientReportsDisconnectFirst)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.connect();
    h.server.onConnection = [](QWebSocket* socket) {
        zadivur::SignalResponse reconnect;
        reconnect.mutable_reconnect()->set_last_message_seq(3);
        socket->sendBinaryMessage(frame(reconnect));
    };
    const auto response = h.connect(ReconnectMode::quick);
    EXPECT_FALSE(response.isJoin());
    using S = ConnectionState;
    ASSERT_TRUE(h.waitFor([&] { return h.delegate->states.size() == 5; }));
    EXPECT_EQ(h.delegate->states[2], (std::pair { S::connected, S::disconnected }));
    EXPECT_EQ(h.delegate->states[3], (std::pair { S::disconnected, S::reconnecting }));
    EXPECT_EQ(h.delegate->states[4], (std::pair { S::reconnecting, S::connected }));
    EXPECT_FALSE(h.client->state().lastJoinResponse); // cleared by the connect's clean-up
}

TEST(SignalClientTest, RefusedConnectIsExplainedByValidation)
{
    struct Case {
        int validationStatus;
        std::optional<ReconnectMode> mode;
        ParlaneErrorType expected;
        bool hasMessage;
        bool validates;
    };
    const Case cases[] = {
        { 200, std::nullopt, ParlaneErrorType::network, false, true },
        { 404, std::nullopt, ParlaneErrorType::serviceNotFound, true, true },
        { 401, std::nullopt, ParlaneErrorType::validation, true, true },
        { 503, std::nullopt, ParlaneErrorType::network, true, true },
        { 404, ReconnectMode::full, ParlaneErrorType::network, false, false },
    };
    for (const auto& c : cases) {
        SignalClient::Timing timing;
        timing.joinResponseSeconds = 0.3;
        Harness h(timing); // the server accepts the socket but never answers
        h.validation.answer(c.validationStatus, "nope");
        const auto error = h.connectFailure(c.mode);
        ASSERT_TRUE(error) << c.validationStatus;
        EXPECT_EQ(error->type(), c.expected) << c.validationStatus;
        EXPECT_EQ(error->message().has_value(), c.hasMessage) << c.validationStatus;
        EXPECT_EQ(h.validation.requests().size(), c.validates ? 1 : 0);
        EXPECT_EQ(h.client->connectionState(), ConnectionState::disconnected);
        if (c.expected == ParlaneErrorType::network && !c.hasMessage) {
            // The wrapped cause is the join-response time-out.
            const auto cause = ParlaneError::from(error->internalError());
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->type(), ParlaneErrorType::timedOut);
            EXPECT_EQ(cause->message(), std::optional<std::string>("Join response wait timed out"));
        }
        if (c.validates) {
            EXPECT_EQ(h.validation.requests()[0].path, "/rtc/validate");
        }
    }
}

TEST(SignalClientTest, DroppedSocketCleansUpWithNetworkError)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.connect();
    h.server.latest()->abort();
    ASSERT_TRUE(h.waitFor([&] { return h.client->connectionState() == ConnectionState::disconnected; }));
    const auto error = h.client->state().disconnectError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), ParlaneErrorType::network);
}

TEST(SignalClientTest, KeepAliveMeasuresRttAndTimesOutWithoutPongs)
{
    for (const bool answer : { true, false }) {
        Harness h;
        h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join(1, 2))); };
        h.server.onBinary = [&h, answer](const QByteArray& bytes) {
            zadivur::SignalRequest request;
            request.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()));
            if (!answer || !request.has_ping_req())
                return;
            zadivur::SignalResponse pong;
            pong.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp() - 40);
            h.server.latest()->sendBinaryMessage(frame(pong));
        };
        h.connect();
        parlane::test::await(h.client->resumeQueues());
        if (answer) {
            ASSERT_TRUE(h.waitFor([&] { return h.server.received().size() >= 4; }, 8000));
            const auto sent = decoded(h.server.received());
            EXPECT_TRUE(sent[0].has_ping());
            EXPECT_EQ(sent[1].ping_req().timestamp(), sent[0].ping());
            EXPECT_GE(h.client->state().rtt, 40);
            EXPECT_GE(sent[3].ping_req().rtt(), 40); // the next ping carries the measured value
            EXPECT_EQ(h.client->connectionState(), ConnectionState::connected);
        } else {
            ASSERT_TRUE(h.waitFor(
                [&] { return h.client->connectionState() == ConnectionState::disconnected; }, 8000));
            ASSERT_TRUE(h.waitFor([&] { return h.delegate->lastError.has_value(); }));
            EXPECT_EQ(h.delegate->lastError->type(), ParlaneErrorType::serverPingTimedOut);
        }
    }
}

// A reconnect response carries no ping settings: a resumed connection keeps pinging at the session's
// join values, or a signal socket that dies silently after a resume would never be noticed.
TEST(SignalClientTest, ResumedConnectionKeepsThePingsOfTheSessionsJoin)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join(1, 30))); };
    h.connect();
    parlane::test::await(h.client->resumeQueues());
    ASSERT_TRUE(h.waitFor([&] { return h.server.received().size() >= 2; }, 8000));

    zadivur::SignalResponse reconnect;
    reconnect.mutable_reconnect();
    h.server.onConnection = [reconnect](QWebSocket* socket) { socket->sendBinaryMessage(frame(reconnect)); };
    EXPECT_FALSE(h.connect(ReconnectMode::quick).isJoin());
    parlane::test::await(h.client->resumeQueues());
    const auto before = h.server.received().size();
    const auto pingsSinceResume = [&] {
        const auto sent = decoded(h.server.received().mid(before));
        return std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.has_ping_req(); });
    };
    // The old socket may have had one ping in flight; a second one comes from the resumed connection.
    EXPECT_TRUE(h.waitFor([&] { return pingsSinceResume() >= 2; }, 8000));
    EXPECT_EQ(h.client->connectionState(), ConnectionState::connected);
}

TEST(SignalClientTest, AddTrackResolvesFromTrackPublishedEvenWhenEarly)
{
    Harness h;
    h.server.onConnection = [](QWebSocket* socket) { socket->sendBinaryMessage(frame(join())); };
    h.server.onBinary = [&h](const QByteArray& bytes) {
        zadivur::SignalRequest request;
        request.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size()));
        if (!request.has_add_track())
            return;
        zadivur::SignalResponse published;
        published.mutable_track_published()->set_cid(request.add_track().cid());
        published.mutable_track_published()->mutable_track()->set_sid("TR_server");
        h.server.latest()->sendBinaryMessage(frame(published));
    };
    h.connect();
    parlane::test::await(h.client->resumeQueues());
    zadivur::AddTrackRequest request;
    request.set_name("screen");
    const auto info = parlane::test::await(h.client->sendAddTrack("cid-1", request));
    EXPECT_EQ(info.sid(), "TR_server");

    // A track_published nobody waits for is kept for the next request of that cid.
    zadivur::SignalResponse early;
    early.mutable_track_published()->set_cid("cid-2");
    early.mutable_track_published()->mutable_track()->set_sid("TR_early");
    h.server.onBinary = nullptr;
    h.server.latest()->sendBinaryMessage(frame(early));
    QTest::qWait(100);
    EXPECT_EQ(parlane::test::await(h.client->sendAddTrack("cid-2", {})).sid(), "TR_early");
}

} // namespace
