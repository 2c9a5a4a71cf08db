// The agent value's derived answers and its log, the agent facts of a participant, conversation
// messages and their JSON form, the chat sender's echo rules, the transcription-packet receiver and
// the session's history rules, without a server.
#include "parlane/agent/agent.h"
#include "parlane/agent/messages.h"
#include "parlane/agent/session.h"
#include "parlane/agent/text_message_sender.h"
#include "parlane/agent/transcription_receivers.h"
#include "parlane/core/room.h"
#include "parlane/datastream/incoming_stream_manager.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/types/coding_error.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane;
using kovra::test::await;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// Debug lines of the agent value ("state: …"), from the process's first log line on.
struct StateLines : Logger {
    void log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin&,
        const LogMetaData&) override
    {
        if (level == LogLevel::debug && message().starts_with("state: "))
            lines.push_back(message());
    }
    std::vector<std::string> lines;
};

std::shared_ptr<StateLines> stateLines()
{
    static auto logger = [] {
        auto made = std::make_shared<StateLines>();
        setSettingsLogger(made);
        return made;
    }();
    return logger;
}

const bool kLogging = (stateLines(), true);

std::shared_ptr<RemoteParticipant> participant(const std::shared_ptr<Room>& room, const std::string& identity,
    zadivur::ParticipantInfo::Kind kind, std::map<std::string, std::string> attributes = {})
{
    zadivur::ParticipantInfo info;
    info.set_identity(identity);
    info.set_sid("PA_" + identity);
    info.set_kind(kind);
    for (const auto& [key, value] : attributes)
        (*info.mutable_attributes())[key] = value;
    return RemoteParticipant::create(info, room, ConnectionState::connected);
}

ReceivedMessage line(std::string id, int second, std::string text = "t")
{
    return { std::move(id), Clock::time_point(std::chrono::seconds(second)),
        { ReceivedMessage::Kind::agentTranscript, std::move(text) }, false };
}

} // namespace

TEST(Agent, DerivedAnswersFollowTheState)
{
    struct Case {
        const char* name;
        std::function<void(Agent&)> set;
        bool isConnected, canListen, isPending, isFinished;
    };
    for (const auto& c : std::vector<Case> {
             { "fresh", [](Agent&) {}, false, false, false, true },
             { "buffering", [](Agent& a) { a.connecting(true); }, false, true, false, false },
             { "waiting", [](Agent& a) { a.connecting(false); }, false, false, true, false },
             { "timed out", [](Agent& a) { a.failed(Agent::Error::timeout); }, false, false, false, true },
             { "gone", [](Agent& a) { a.disconnected(); }, false, false, false, true },
         }) {
        Agent agent;
        c.set(agent);
        EXPECT_EQ(agent.isConnected(), c.isConnected) << c.name;
        EXPECT_EQ(agent.canListen(), c.canListen) << c.name;
        EXPECT_EQ(agent.isPending(), c.isPending) << c.name;
        EXPECT_EQ(agent.isFinished(), c.isFinished) << c.name;
        EXPECT_FALSE(agent.agentState()) << c.name;
    }
    Agent failed;
    failed.failed(Agent::Error::timeout);
    EXPECT_EQ(failed.error(), Agent::Error::timeout);
    EXPECT_EQ(description(Agent::Error::timeout), "Agent did not connect to the room");

    auto room = Room::create();
    for (const auto& [state, ready, pending] : std::vector<std::tuple<std::string, bool, bool>> {
             { "idle", false, true }, { "initializing", false, true }, { "listening", true, false },
             { "speaking", true, false }, { "thinking", true, false } }) {
        Agent agent;
        agent.connected(
            *participant(room, "a", zadivur::ParticipantInfo::AGENT, { { "pl.agent.state", state } }));
        EXPECT_EQ(agent.isConnected(), ready) << state;
        EXPECT_EQ(agent.canListen(), ready) << state;
        EXPECT_EQ(agent.isPending(), pending) << state;
        EXPECT_FALSE(agent.isFinished()) << state;
        EXPECT_EQ(toString(*agent.agentState()), state);
        EXPECT_FALSE(agent.audioTrack());
        EXPECT_FALSE(agent.avatarVideoTrack());
    }
    EXPECT_EQ(description(AgentState::initializing), "Initializing");
}

TEST(Agent, ParticipantsTellTheirStateWhateverTheirKind)
{
    auto room = Room::create();
    auto agent
        = participant(room, "a", zadivur::ParticipantInfo::AGENT, { { "pl.agent.state", "thinking" } });
    EXPECT_TRUE(agent->isAgent());
    EXPECT_EQ(agent->agentState(), AgentState::thinking);
    EXPECT_EQ(agent->agentStateString(), "thinking");
    auto person
        = participant(room, "p", zadivur::ParticipantInfo::STANDARD, { { "pl.agent.state", "thinking" } });
    EXPECT_FALSE(person->isAgent());
    EXPECT_EQ(person->agentState(), AgentState::thinking);
    EXPECT_EQ(participant(room, "q", zadivur::ParticipantInfo::AGENT)->agentState(), AgentState::idle);
    // A state outside the five leaves the whole record absent: idle.
    EXPECT_EQ(participant(room, "r", zadivur::ParticipantInfo::AGENT, { { "pl.agent.state", "dreaming" } })
                  ->agentState(),
        AgentState::idle);
    // Not in the room: no avatar worker, no voice; a room without agents has none.
    EXPECT_FALSE(agent->avatarWorker());
    EXPECT_FALSE(agent->agentAudioTrack());
    EXPECT_TRUE(room->agentParticipants().empty());
    EXPECT_FALSE(room->agentParticipant());
}

TEST(Agent, EveryStateChangeIsLoggedEvenToTheSameState)
{
    ASSERT_TRUE(kLogging);
    auto lines = stateLines();
    lines->lines.clear();
    Agent agent;
    agent.connecting(true);
    agent.connecting(true);
    ASSERT_EQ(lines->lines.size(), 2u);
    EXPECT_EQ(lines->lines[0], "state: disconnected \u2192 connecting(buffering: true)");
    EXPECT_EQ(lines->lines[1], "state: connecting(buffering: true) \u2192 connecting(buffering: true)");
}

TEST(Messages, JsonFormAndEquality)
{
    const ReceivedMessage message { "m1", Clock::now(), { ReceivedMessage::Kind::userTranscript, "hi" },
        true };
    const json encoded = message.toJson();
    EXPECT_EQ(encoded["content"], (json { { "userTranscript", { { "_0", "hi" } } } }));
    EXPECT_EQ(ReceivedMessage::fromJson(encoded), message);
    json withoutFinal = encoded;
    withoutFinal.erase("isFinal");
    EXPECT_FALSE(ReceivedMessage::fromJson(withoutFinal).isFinal);
    json extraKey = encoded;
    extraKey["content"] = { { "userInput", { { "_0", "typed" } } }, { "other", 1 } };
    EXPECT_EQ(ReceivedMessage::fromJson(extraKey).content,
        (ReceivedMessage::Content { ReceivedMessage::Kind::userInput, "typed" }));
    for (const json& content : { json::object(),
             json { { "userInput", { { "_0", "a" } } }, { "agentTranscript", { { "_0", "b" } } } } }) {
        json bad = encoded;
        bad["content"] = content;
        try {
            ReceivedMessage::fromJson(bad);
            ADD_FAILURE() << content.dump();
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    const SentMessage sent { "s1", Clock::now(), "typed" };
    EXPECT_EQ(SentMessage::fromJson(sent.toJson()), sent);
    json noTime = sent.toJson();
    noTime.erase("timestamp");
    EXPECT_THROW(SentMessage::fromJson(noTime), DecodingError);

    ReceivedMessage notFinal = message;
    notFinal.isFinal = false;
    EXPECT_NE(notFinal, message);
    ReceivedMessage agentSaid = message;
    agentSaid.content.kind = ReceivedMessage::Kind::agentTranscript;
    EXPECT_NE(agentSaid, message);
}

TEST(Messages, ReleasingTheChatSenderEndsItsEchoes)
{
    auto room = Room::create();
    auto sender = std::make_unique<TextMessageSender>(room, "pl.chat");
    auto earlier = await(sender->messages());
    auto latest = await(sender->messages());
    sender.reset();
    EXPECT_FALSE(await(latest.next()));
}

TEST(Messages, TranscriptionPacketsFromAgentsAndPeople)
{
    auto room = Room::create();
    auto receiver = TranscriptionDelegateReceiver::create(room);
    auto agent = participant(room, "a", zadivur::ParticipantInfo::AGENT);
    auto person = participant(room, "p", zadivur::ParticipantInfo::STANDARD);
    TranscriptionSegment said { "seg", "hello", "en", Clock::time_point(std::chrono::seconds(1)),
        Clock::time_point(std::chrono::seconds(2)), true };
    TranscriptionSegment empty { "none", "", "en", {}, {}, false };
    // Before messages(): dropped.
    receiver->roomParticipantTrackPublicationDidReceiveTranscriptionSegments(*room, agent, nullptr, { said });
    auto stream = await(receiver->messages());
    receiver->roomParticipantTrackPublicationDidReceiveTranscriptionSegments(
        *room, agent, nullptr, { empty, said });
    receiver->roomParticipantTrackPublicationDidReceiveTranscriptionSegments(
        *room, person, nullptr, { said });
    const auto fromAgent = await(stream.next());
    ASSERT_TRUE(fromAgent);
    EXPECT_EQ(*fromAgent,
        (ReceivedMessage {
            "seg", said.lastReceivedTime, { ReceivedMessage::Kind::agentTranscript, "hello" }, true }));
    const auto fromPerson = await(stream.next());
    ASSERT_TRUE(fromPerson);
    EXPECT_EQ(fromPerson->content.kind, ReceivedMessage::Kind::userTranscript);
}

TEST(SessionHistory, RestoringSortsByTimeAndKeepsOneLinePerId)
{
    auto session = Session::create(std::make_shared<LiteralTokenSource>(QUrl("ws://127.0.0.1:1"), "t"),
        SessionOptions(Room::create(), false, 5), std::vector<std::shared_ptr<MessageSender>> {},
        std::vector<std::shared_ptr<MessageReceiver>> {});
    session->restoreMessageHistory(
        { line("b", 5), line("a", 1, "first"), line("c", 5), line("a", 9, "last") });
    const auto history = session->getMessageHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].id, "a");
    EXPECT_EQ(history[0].content.text, "last");
    EXPECT_EQ(history[1].id, "b"); // equal times keep their given order
    EXPECT_EQ(history[2].id, "c");
    EXPECT_EQ(session->agent().state(), Agent::State(Agent::Disconnected {}));
    EXPECT_FALSE(session->isConnected());
    session->setEncryptionEnabled(true); // no encryption manager before a connect: nothing happens

    for (const auto& [given, expected] : std::vector<std::pair<double, double>> {
             { std::nan(""), 10 }, { INFINITY, 10 }, { -5, 0 }, { 1e12, 86400 }, { 3.5, 3.5 } })
        EXPECT_EQ(Session::clampedTimeout(given), expected) << given;
}

TEST(SessionHistory, AReceiverThatCannotStartIsTheSessionsError)
{
    auto room = Room::create();
    room->incomingStreamManager()->registerTextStreamHandler("pl.transcription",
        [](std::shared_ptr<TextStreamReader>, ParticipantIdentity) -> QCoro::Task<void> { co_return; });
    auto session = Session::create(std::make_shared<LiteralTokenSource>(QUrl("ws://127.0.0.1:1"), "t"),
        SessionOptions(room, false, 5), std::nullopt,
        std::vector<std::shared_ptr<MessageReceiver>> {
            TranscriptionStreamReceiver::create(room, "pl.transcription") });
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return session->error().has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(session->error()->kind, Session::Error::Kind::receiver);
    EXPECT_TRUE(session->error()->description().starts_with("Message receiver failed: "))
        << session->error()->description();
}

// A session made again on the same room gets the transcription topic again: the one before it let
// go of its handler when it went.
TEST(SessionHistory, ANewSessionOnTheSameRoomTakesTheTranscriptionTopicAgain)
{
    auto room = Room::create();
    const auto make = [&] {
        return Session::create(std::make_shared<LiteralTokenSource>(QUrl("ws://127.0.0.1:1"), "t"),
            SessionOptions(room, false, 5));
    };
    auto first = make();
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(first->error());
    first.reset();
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    auto second = make();
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(second->error()) << second->error()->description();
}

// The family's operations under their callback forms, on a room with no server to reach: each
// returns before the work is done and calls back exactly once, with the answer or the error.
TEST(SessionForms, EachCallbackFormCallsBackOnceWithTheAnswerOrTheError)
{
    auto room = Room::create();
    auto sender = std::make_shared<TextMessageSender>(room, "pl.chat");
    auto session = Session::create(std::make_shared<LiteralTokenSource>(QUrl("ws://127.0.0.1:1"), "t"),
        SessionOptions(room, false, 5), std::vector<std::shared_ptr<MessageSender>> { sender },
        std::vector<std::shared_ptr<MessageReceiver>> {});
    struct Calls {
        int count = 0;
        std::exception_ptr error;
    };
    Calls sent, streamed, said, started, ended;
    std::optional<std::optional<SentMessage>> reply;
    bool gotStream = false;
    const auto note = [](Calls& calls) {
        return [&calls](std::exception_ptr e) {
            ++calls.count;
            calls.error = e;
        };
    };
    sender->send(SentMessage { "id-1", Clock::now(), "hello" }, note(sent));
    sender->messages([&](AsyncStream<ReceivedMessage>, std::exception_ptr e) {
        gotStream = true;
        note(streamed)(e);
    });
    session->send("hello", [&](std::optional<SentMessage> message, std::exception_ptr e) {
        reply = message;
        note(said)(e);
    });
    session->start(note(started));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return sent.count && streamed.count && said.count && started.count; },
            std::chrono::seconds(10)));
    EXPECT_TRUE(sent.error) << "a room that is not connected cannot send: the completion's error";
    EXPECT_FALSE(streamed.error);
    EXPECT_TRUE(gotStream);
    EXPECT_FALSE(said.error) << "the session's send never throws";
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply) << "a sender failure gives no message";
    EXPECT_FALSE(started.error) << "a start's failure lands in error(), not in the completion";
    ASSERT_TRUE(session->error());
    session->end(note(ended));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return ended.count == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(ended.error);
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    for (const Calls* calls : { &sent, &streamed, &said, &started, &ended })
        EXPECT_EQ(calls->count, 1) << "a completion ran twice";
}
