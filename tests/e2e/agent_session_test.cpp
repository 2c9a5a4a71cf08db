// A conversation with an AI agent end to end: the stand-in media server (real media) and the cloud
// stand-in's token server in process on 127.0.0.1, the stand-in agent as the other participant, and
// the client's agent session as an application uses it.
#include "cloud_server.h"
#include "in_process_server.h"
#include "parlane/agent/session.h"
#include "parlane/agent/text_message_sender.h"
#include "parlane/agent/transcription_receivers.h"
#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/core/room.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/logger.h"
#include "parlane/token/endpoint_token_source.h"
#include "server_test_rooms.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "test_agent.h"
#include "webrtc/runtime.h"

#include <QtGlobal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

using namespace parlane;
using kovra::test::await;
using kovra::test::pumpUntil;
using kovra::test::TestAgent;
using std::chrono::seconds;

namespace {

const bool kSetUp = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), true);

// Debug lines of the agent value, kept for the check that every state change is logged; the
// client's own warnings and errors (not the media stack's many) still reach the output, where a
// failed case's cause shows.
class AgentLog : public Logger {
public:
    void log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin& origin,
        const LogMetaData&) override
    {
        const std::string text = message();
        if (level >= LogLevel::warning && origin.type != "WebRTC")
            std::fprintf(stderr, "parlane[%.*s] <%.*s> %s\n", int(origin.type.size()), origin.type.data(),
                int(toString(level).size()), toString(level).data(), text.c_str());
        std::lock_guard lock(mutex);
        if (text.starts_with("state: "))
            lines.push_back(text);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    bool containsFrom(std::size_t from, const std::string& text)
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::shared_ptr<AgentLog> agentLog()
{
    static auto logger = [] {
        auto made = std::make_shared<AgentLog>();
        setSettingsLogger(made);
        return made;
    }();
    return logger;
}

class AgentSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kSetUp);
        agentLog();
        kovra::webrtc::initialize();
        ASSERT_TRUE(server.start());
        kovra::cloud::CloudSettings settings;
        settings.bearer = "cloud-bearer";
        settings.relayUrl = server.url();
        settings.relaySecret = "s3cret";
        cloud = std::make_unique<kovra::cloud::CloudServer>(
            settings, (home.path() + "/cloud.json").toStdString());
        ASSERT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
    }
    void TearDown() override
    {
        for (auto& agent : agents)
            await(agent->leave(), seconds(20));
        sessions.clear();
        rooms.close();
    }

    std::shared_ptr<TokenSourceConfigurable> tokenServer()
    {
        return std::make_shared<CustomEndpointTokenSource>(
            QUrl("http://127.0.0.1:" + QString::number(cloud->port())
                + kovra::cloud::CloudServer::kTokenServerPath),
            "POST", std::map<std::string, std::string> { { "Authorization", "Bearer cloud-bearer" } });
    }
    TokenRequestOptions aliceInDesk(bool dispatch = true)
    {
        TokenRequestOptions options;
        options.roomName = "desk";
        options.participantIdentity = "alice";
        if (dispatch)
            options.agentName = "helper";
        return options;
    }
    std::shared_ptr<Session> makeSession(bool preConnectAudio, double timeout, bool dispatch = true)
    {
        auto session = Session::create(
            tokenServer(), aliceInDesk(dispatch), SessionOptions(rooms.make(), preConnectAudio, timeout));
        sessions.push_back(session);
        return session;
    }
    TestAgent& joinAgent() { return joinAgent(TestAgent::Options()); }
    TestAgent& joinAgent(TestAgent::Options options)
    {
        agents.push_back(std::make_unique<TestAgent>(options));
        await(agents.back()->join(server.url()), seconds(20));
        return *agents.back();
    }
    static bool has(const Session& session, std::function<bool(const ReceivedMessage&)> match)
    {
        for (const auto& message : session.messages())
            if (match(message))
                return true;
        return false;
    }

    kovra::test::TempHome home;
    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
    std::unique_ptr<kovra::cloud::CloudServer> cloud;
    std::vector<std::unique_ptr<TestAgent>> agents;
    std::vector<std::shared_ptr<Session>> sessions;
};

} // namespace

// Pre-connect audio on: the person speaks before the room is up, the agent arrives, gets that audio
// (and nobody else does), becomes ready, and the two talk: typed text and the agent's spoken reply
// end up as one history, each line once, the reply growing in place.
TEST_F(AgentSessionTest, AConversationFromFirstWordsToTheAgentLeaving)
{
    auto session = makeSession(true, 60);
    EXPECT_TRUE(session->agent().isFinished());
    await(session->start(), seconds(30));
    ASSERT_FALSE(session->error()) << session->error()->description();
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->agent().state(), Agent::State(Agent::Connecting { true }));
    EXPECT_TRUE(session->agent().canListen());
    EXPECT_EQ(cloud->tokenRequests.size(), 1u);

    // A bystander who is no agent would see the pre-connect stream if it were not addressed.
    auto bystander = rooms.make();
    long long bystanderBytes = 0;
    bystander->registerByteStreamHandler(PreConnectAudioBuffer::dataTopic,
        [&bystanderBytes](
            std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity) -> QCoro::Task<void> {
            auto all = reader->readAll();
            bystanderBytes += (co_await all).size();
        });
    rooms.connect(*bystander, kovra::test::roomMemberToken("carol"));

    TestAgent::Options withAvatar;
    withAvatar.withAvatar = true;
    auto& agent = joinAgent(withAvatar);
    ASSERT_TRUE(pumpUntil([&] { return session->agent().isConnected(); }, seconds(20)));
    EXPECT_EQ(session->agent().agentState(), AgentState::listening);
    // Its voice: the microphone it publishes, once subscribed.
    ASSERT_TRUE(pumpUntil([&] { return session->agent().audioTrack() != nullptr; }, seconds(20)));
    // The avatar worker is of kind agent but counts as the agent's helper, not as an agent.
    EXPECT_EQ(session->room()->agentParticipants().size(), 1u);
    auto agentParticipant = session->room()->agentParticipant();
    ASSERT_TRUE(agentParticipant);
    EXPECT_EQ(agentParticipant->identity(), ParticipantIdentity("agent"));
    EXPECT_TRUE(agentParticipant->isAgent());
    ASSERT_TRUE(agentParticipant->avatarWorker());
    EXPECT_EQ(agentParticipant->avatarWorker()->identity(), ParticipantIdentity("agent-avatar"));
    EXPECT_FALSE(agentParticipant->avatarWorker()->avatarWorker());
    // The worker's camera is the agent's picture.
    ASSERT_TRUE(pumpUntil([&] { return session->agent().avatarVideoTrack() != nullptr; }, seconds(30)));

    // What was said before the room was up reached the agent, and only the agent.
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto audio = agent.preConnectAudio();
            return audio.size() == 1 && audio[0].complete;
        },
        seconds(30)));
    const auto audio = agent.preConnectAudio().front();
    EXPECT_EQ(audio.from, "alice");
    EXPECT_GT(audio.bytes, 0);
    EXPECT_EQ(audio.attributes.at("sampleRate"), "24000");
    EXPECT_EQ(audio.attributes.at("channels"), "1");
    EXPECT_EQ(bystanderBytes, 0);

    // Typed text goes to the agent on "pl.chat" and comes back into the history once; the agent's
    // spoken reply grows in one line and ends final.
    const auto sent = await(session->send("hello"), seconds(20));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(sent->id).toUpper().toStdString(), sent->id);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return has(*session, [](const ReceivedMessage& m) {
                return m.content.kind == ReceivedMessage::Kind::agentTranscript && m.isFinal;
            });
        },
        seconds(20)));
    ASSERT_EQ(agent.chats().size(), 1u);
    EXPECT_EQ(agent.chats()[0].from, "alice");
    EXPECT_EQ(agent.chats()[0].text, "hello");
    const auto history = session->messages();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, sent->id);
    EXPECT_EQ(history[0].content, (ReceivedMessage::Content { ReceivedMessage::Kind::userInput, "hello" }));
    EXPECT_EQ(history[0].timestamp, sent->timestamp);
    EXPECT_EQ(history[1].id, "reply-1");
    EXPECT_EQ(history[1].content,
        (ReceivedMessage::Content { ReceivedMessage::Kind::agentTranscript, TestAgent::replyTo("hello") }));

    // The agent's state follows its attribute; a state change is logged by the agent value.
    const auto logged = agentLog()->count();
    await(agent.setState("speaking"), seconds(10));
    ASSERT_TRUE(
        pumpUntil([&] { return session->agent().agentState() == AgentState::speaking; }, seconds(10)));
    EXPECT_GT(agentLog()->count(), logged);

    // The ready agent leaves: failed with "left" (until the room's next change, which waits for an
    // agent again), and the history stays.
    const auto beforeLeaving = agentLog()->count();
    await(agents.back()->leave(), seconds(20));
    agents.clear();
    ASSERT_TRUE(pumpUntil(
        [&] { return agentLog()->containsFrom(beforeLeaving, "\u2192 failed(error: left)"); }, seconds(20)));
    ASSERT_TRUE(pumpUntil(
        [&] { return session->agent().state() == Agent::State(Agent::Connecting { true }); }, seconds(20)));
    EXPECT_EQ(description(Agent::Error::left), "Agent left the room unexpectedly");
    EXPECT_FALSE(session->error());

    // Ending it with the agent still there is no agent leaving unexpectedly.
    joinAgent();
    ASSERT_TRUE(pumpUntil([&] { return session->agent().isConnected(); }, seconds(20)));
    const auto beforeEnd = agentLog()->count();
    await(session->end(), seconds(20));
    ASSERT_TRUE(
        pumpUntil([&] { return session->connectionState() == ConnectionState::disconnected; }, seconds(10)));
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(agentLog()->containsFrom(beforeEnd, "failed(error: left)"));
    EXPECT_EQ(session->agent().state(), Agent::State(Agent::Disconnected {}));
    EXPECT_EQ(session->messages().size(), 2u);
}

// Without pre-connect audio the microphone is published after connecting. An agent that stays
// initializing past the wait is reported as a time-out, which its next change replaces.
TEST_F(AgentSessionTest, AnAgentThatIsNotReadyInTimeTimesOut)
{
    TestAgent::Options slow;
    slow.readyState = "";
    auto& agent = joinAgent(slow);
    auto session = makeSession(false, 2);
    await(session->start(), seconds(30));
    ASSERT_FALSE(session->error()) << session->error()->description();
    ASSERT_TRUE(
        pumpUntil([&] { return session->room()->localParticipant()->isMicrophoneEnabled(); }, seconds(20)));
    ASSERT_TRUE(
        pumpUntil([&] { return session->agent().agentState() == AgentState::initializing; }, seconds(10)));
    EXPECT_TRUE(session->agent().isPending());
    ASSERT_TRUE(pumpUntil([&] { return session->agent().error() == Agent::Error::timeout; }, seconds(10)));
    EXPECT_EQ(description(Agent::Error::timeout), "Agent did not connect to the room");
    EXPECT_FALSE(session->error());

    await(agent.setState("thinking"), seconds(10));
    ASSERT_TRUE(pumpUntil([&] { return session->agent().isConnected(); }, seconds(10)));
    // A start while connected changes nothing.
    await(session->start(), seconds(5));
    EXPECT_EQ(cloud->tokenRequests.size(), 1u);
}

// A token that dispatches no agent starts no wait: the session keeps waiting for an agent however
// long that takes; an agent that leaves before it was ready is waited for again, not failed.
TEST_F(AgentSessionTest, WithoutDispatchNoWaitEnds)
{
    auto session = makeSession(false, 0.5, false);
    await(session->start(), seconds(30));
    ASSERT_FALSE(session->error()) << session->error()->description();
    pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(session->agent().state(), Agent::State(Agent::Connecting { false }));

    TestAgent::Options idle;
    idle.readyState = "";
    joinAgent(idle);
    ASSERT_TRUE(
        pumpUntil([&] { return session->agent().agentState() == AgentState::initializing; }, seconds(20)));
    await(agents.back()->leave(), seconds(20));
    agents.clear();
    ASSERT_TRUE(pumpUntil(
        [&] { return session->agent().state() == Agent::State(Agent::Connecting { false }); }, seconds(20)));

    // After end() a new start connects again and keeps the history.
    session->restoreMessageHistory({ ReceivedMessage {
        "kept", std::chrono::system_clock::now(), { ReceivedMessage::Kind::userInput, "earlier" }, false } });
    await(session->end(), seconds(20));
    ASSERT_TRUE(
        pumpUntil([&] { return session->connectionState() == ConnectionState::disconnected; }, seconds(10)));
    await(session->start(), seconds(30));
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->messages().size(), 1u);
    EXPECT_EQ(cloud->tokenRequests.size(), 2u);
}

// The ways a start fails: the token server refuses (the error names status and address only), or
// the media server cannot be reached; both leave the session disconnected and start again cleanly.
// A second start while one is starting changes nothing.
TEST_F(AgentSessionTest, FailedStartsReportTheirCause)
{
    cloud->tokenServerStatus = 401;
    cloud->tokenServerBody = R"({"error":"a body that must not show"})";
    for (bool preConnect : { false, true }) {
        auto session = makeSession(preConnect, 5);
        auto first = session->start();
        auto second = session->start();
        await(std::move(second), seconds(5));
        await(std::move(first), seconds(30));
        ASSERT_TRUE(session->error());
        EXPECT_EQ(session->error()->kind, Session::Error::Kind::connection);
        const std::string text = session->error()->description();
        EXPECT_TRUE(text.starts_with("Connection failed: ")) << text;
        EXPECT_NE(text.find("HTTP 401 from http://127.0.0.1:"), std::string::npos) << text;
        EXPECT_EQ(text.find("must not show"), std::string::npos) << text;
        EXPECT_EQ(text.find("cloud-bearer"), std::string::npos) << text;
        EXPECT_EQ(session->connectionState(), ConnectionState::disconnected);
        EXPECT_TRUE(session->agent().isFinished());
        // A flushed pre-connect recording is not left running.
        if (preConnect) {
            EXPECT_FALSE(session->room()->preConnectRecordingTrack());
        }
        session->dismissError();
        EXPECT_FALSE(session->error());
    }
    EXPECT_EQ(cloud->tokenRequests.size(), 2u);

    // A media server that is not there.
    cloud->tokenServerStatus = 0;
    server.stop();
    auto session = makeSession(false, 5);
    await(session->start(), seconds(60));
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->connectionState(), ConnectionState::disconnected);
}

// A sender that fails stops the ones after it; the message is reported as not sent.
TEST_F(AgentSessionTest, SendersRunInOrderUntilOneFails)
{
    struct Recording : MessageSender {
        explicit Recording(bool fail)
            : fail(fail)
        {
        }
        QCoro::Task<void> send(SentMessage message) override
        {
            texts.push_back(message.text);
            if (fail)
                throw ParlaneError(ParlaneErrorType::invalidState, "refused");
            co_return;
        }
        bool fail;
        std::vector<std::string> texts;
    };
    auto first = std::make_shared<Recording>(false);
    auto second = std::make_shared<Recording>(true);
    auto third = std::make_shared<Recording>(false);
    auto session
        = Session::create(std::make_shared<LiteralTokenSource>(QUrl(QString::fromStdString(server.url())),
                              kovra::test::roomMemberToken("alice")),
            SessionOptions(rooms.make(), false, 5),
            std::vector<std::shared_ptr<MessageSender>> { first, second, third },
            std::vector<std::shared_ptr<MessageReceiver>> {});
    EXPECT_FALSE(await(session->send("hi")));
    EXPECT_EQ(first->texts.size(), 1u);
    EXPECT_EQ(second->texts.size(), 1u);
    EXPECT_TRUE(third->texts.empty());
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->error()->description(), "Message sender failed: Invalid state(refused)");

    // No senders: the message is made and nothing is sent; no receivers: the history only changes
    // by restoring it.
    auto quiet = Session::create(std::make_shared<LiteralTokenSource>(QUrl("ws://127.0.0.1:1"), "t"),
        SessionOptions(rooms.make(), false, 5), std::vector<std::shared_ptr<MessageSender>> {},
        std::vector<std::shared_ptr<MessageReceiver>> {});
    EXPECT_TRUE(await(quiet->send("to nobody")));
    EXPECT_TRUE(quiet->messages().empty());
    EXPECT_FALSE(quiet->error());
}

// Transcription streams as the receiver puts them together: per segment and speaker, growing within a
// stream, restated by a later one, closed at a stream's end, ended by the speaker's next segment.
TEST_F(AgentSessionTest, TranscriptionStreamsBecomeGrowingLines)
{
    auto listener = rooms.make();
    rooms.connect(*listener, kovra::test::roomMemberToken("alice"));
    auto receiver = TranscriptionStreamReceiver::create(listener, "pl.transcription");
    auto stream = await(receiver->messages());
    EXPECT_THROW(await(receiver->messages()), StreamError);
    auto& agent = joinAgent();
    ASSERT_TRUE(pumpUntil([&] { return listener->agentParticipant() != nullptr; }, seconds(20)));

    auto collect = [&](std::size_t count) {
        std::vector<ReceivedMessage> got;
        for (std::size_t i = 0; i < count; ++i) {
            auto next = await(stream.next(), seconds(10));
            if (!next)
                break;
            got.push_back(*next);
        }
        return got;
    };
    await(agent.speak("S", { "A", "B" }, false));
    auto first = collect(3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].content, (ReceivedMessage::Content { ReceivedMessage::Kind::agentTranscript, "A" }));
    EXPECT_EQ(first[1].content.text, "AB");
    EXPECT_FALSE(first[1].isFinal);
    EXPECT_EQ(first[2].content.text, "AB");
    EXPECT_TRUE(first[2].isFinal); // the stream ended: the closing copy
    EXPECT_EQ(first[0].id, "S");
    EXPECT_EQ(first[0].timestamp, first[2].timestamp);

    // Restated final: the text is replaced, the time kept, no closing copy follows.
    await(agent.speak("S", { "C" }, true));
    auto second = collect(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].content.text, "C");
    EXPECT_TRUE(second[0].isFinal);
    EXPECT_EQ(second[0].timestamp, first[0].timestamp);

    // The speaker's new segment ends the old one: S starts afresh with a new time.
    await(agent.speak("T", { "x" }, false));
    await(agent.speak("S", { "again" }, true));
    auto third = collect(3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[2].id, "S");
    EXPECT_EQ(third[2].content.text, "again");
    EXPECT_GT(third[2].timestamp, first[0].timestamp);

    // An empty stream gives no line at all.
    await(agent.room()->localParticipant()->sendText("", "pl.transcription"));
    await(agent.speak("V", { "ok" }, true));
    auto fourth = collect(1);
    ASSERT_EQ(fourth.size(), 1u);
    EXPECT_EQ(fourth[0].id, "V");

    // What the local participant said is the user's (the server never relays our own streams back,
    // so the reader is made here).
    TextStreamInfo info;
    info.id = "ST_own";
    info.topic = "pl.transcription";
    info.timestamp = 1000;
    info.attributes = { { "pl.segment_id", "U" } };
    TextStreamReader own(info, AsyncStream<QByteArray>());
    const auto userLine = receiver->processIncoming("me", own, ParticipantIdentity("alice"));
    EXPECT_EQ(userLine.content, (ReceivedMessage::Content { ReceivedMessage::Kind::userTranscript, "me" }));
    EXPECT_EQ(userLine.id, "U");
    info.attributes = { { "pl.segment_id", "U" }, { "pl.transcription_final", "no" } };
    EXPECT_FALSE(
        receiver->processIncoming("!", TextStreamReader(info, {}), ParticipantIdentity("alice")).isFinal);
    // Two speakers with one segment id are two lines.
    info.id = "ST_1";
    info.attributes = { { "pl.segment_id", "same" } };
    receiver->processIncoming("one", TextStreamReader(info, {}), ParticipantIdentity("bob"));
    info.id = "ST_2";
    EXPECT_EQ(receiver->processIncoming("two", TextStreamReader(info, {}), ParticipantIdentity("carol"))
                  .content.text,
        "two");

    // Once the consumer ends its stream the handler goes and the topic can be taken again.
    stream.terminate();
    ASSERT_TRUE(pumpUntil(
        [&] {
            try {
                listener->incomingStreamManager()->registerTextStreamHandler("pl.transcription",
                    [](std::shared_ptr<TextStreamReader>, ParticipantIdentity) -> QCoro::Task<void> {
                        co_return;
                    });
                return true;
            } catch (...) {
                return false;
            }
        },
        seconds(5)));
}

// A session made for a named agent asks for that agent only: no other request field goes out, not
// even as an empty text.
TEST_F(AgentSessionTest, WithAgentAsksOnlyForTheAgent)
{
    auto session
        = Session::withAgent("helper", std::nullopt, tokenServer(), SessionOptions(rooms.make(), false, 30));
    sessions.push_back(session);
    await(session->start(), seconds(30));
    ASSERT_FALSE(session->error()) << session->error()->description();
    ASSERT_EQ(cloud->tokenRequests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(cloud->tokenRequests[0].body),
        (nlohmann::json { { "room_config", { { "agents", { { { "agent_name", "helper" } } } } } } }));
    EXPECT_EQ(session->agent().state(), Agent::State(Agent::Connecting { false }));
}
