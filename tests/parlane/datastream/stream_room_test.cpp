// Streams and participant calls between rooms of the stand-in media server in process on
// loopback, on both signalling layouts: text, bytes and files each way, a directed stream unseen
// by the third participant's data channels, a sender leaving midway, handlers kept across a server
// restart, calls on both wire forms with their error codes reached for real, and an encrypted room.
#include "parlane/core/room.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/room/room_recorder.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/support/parlane_sdk.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/completion_outcome.h"
#include "support/temp_home.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

using namespace parlane;
using kovra::test::await;
using kovra::test::Outcome;
using kovra::test::pumpUntil;
using kovra::test::VoidOutcome;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

/// Every packet a room's data channels hand it (both pairs: the layouts receive on either).
class WireTap final : public DataChannelDelegate {
public:
    void didReceiveDataPacket(
        DataChannelPair&, const zadivur::DataPacket& packet, EncryptionType type) override
    {
        packets.push_back(packet);
        types.push_back(type);
    }
    std::vector<zadivur::DataPacket> packets;
    std::vector<EncryptionType> types;
    bool sawStream(const std::string& id) const
    {
        return std::any_of(packets.begin(), packets.end(), [&](const zadivur::DataPacket& p) {
            return (p.has_stream_header() && p.stream_header().stream_id() == id)
                || (p.has_stream_chunk() && p.stream_chunk().stream_id() == id)
                || (p.has_stream_trailer() && p.stream_trailer().stream_id() == id);
        });
    }
};

class Recorder final : public kovra::test::RoomRecorder {
public:
    void roomDidFailToDecryptData(Room&, const ParlaneError& error) override
    {
        std::lock_guard lock(m_mutex);
        m_failures.push_back(error.type());
    }
    std::size_t failureCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_failures.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ParlaneErrorType> m_failures;
};

struct Inbox {
    std::vector<std::shared_ptr<TextStreamReader>> texts;
    std::vector<std::shared_ptr<ByteStreamReader>> bytes;
    std::vector<std::string> senders;
};

QCoro::Task<void> keepText(
    std::shared_ptr<Inbox> inbox, std::shared_ptr<TextStreamReader> reader, ParticipantIdentity who)
{
    inbox->texts.push_back(std::move(reader));
    inbox->senders.push_back(who.stringValue());
    co_return;
}

QCoro::Task<void> keepBytes(
    std::shared_ptr<Inbox> inbox, std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity who)
{
    inbox->bytes.push_back(std::move(reader));
    inbox->senders.push_back(who.stringValue());
    co_return;
}

std::shared_ptr<Inbox> listen(Room& room)
{
    auto inbox = std::make_shared<Inbox>();
    room.registerTextStreamHandler(
        "chat", [inbox](std::shared_ptr<TextStreamReader> r, ParticipantIdentity who) {
            return keepText(inbox, std::move(r), std::move(who));
        });
    room.registerByteStreamHandler(
        "files", [inbox](std::shared_ptr<ByteStreamReader> r, ParticipantIdentity who) {
            return keepBytes(inbox, std::move(r), std::move(who));
        });
    return inbox;
}

QCoro::Task<std::string> echo(RpcInvocationData data)
{
    co_return data.callerIdentity.stringValue() + ":" + data.payload;
}
QCoro::Task<std::string> failing(RpcInvocationData)
{
    throw RpcError(2001, "custom", "detail");
    co_return std::string();
}
QCoro::Task<std::string> oversizedCode(RpcInvocationData)
{
    throw RpcError(5'000'000'000, "too wide");
    co_return std::string();
}
QCoro::Task<std::string> boom(RpcInvocationData)
{
    throw std::runtime_error("boom");
    co_return std::string();
}
QCoro::Task<std::string> slow(RpcInvocationData)
{
    auto sleeping = taskSleep(2.0);
    co_await sleeping;
    co_return std::string("late");
}
QCoro::Task<std::string> big(RpcInvocationData)
{
    co_return std::string(20000, 'b');
}

void registerMethods(Room& room)
{
    room.registerRpcMethod("echo", echo);
    room.registerRpcMethod("fail", failing);
    room.registerRpcMethod("wide", oversizedCode);
    room.registerRpcMethod("boom", boom);
    room.registerRpcMethod("slow", slow);
    room.registerRpcMethod("big", big);
}

RoomOptions withKey(const std::string& key)
{
    RoomOptions options;
    options.encryptionOptions = EncryptionOptions::sharedKey(key);
    return options;
}

/// The call's code, or 0 when it answered.
std::int64_t callCode(LocalParticipant& caller, const std::string& to, const std::string& method,
    const std::string& payload = "p", double timeout = 10, double latency = 5)
{
    try {
        await(caller.performRpc(ParticipantIdentity(to), method, payload, timeout, latency), kWait);
    } catch (const RpcError& error) {
        return error.code();
    }
    return 0;
}

class StreamRoomTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (std::getenv("ROOM_TEST_DEBUG"))
            ParlaneSDK::setLogLevel(LogLevel::debug);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        rooms.close();
        server.stop();
    }

    std::pair<std::shared_ptr<Room>, std::shared_ptr<Recorder>> connectRoom(const std::string& identity,
        ConnectOptions options = ConnectOptions(), RoomOptions roomOptions = RoomOptions())
    {
        roomOptions.singlePeerConnection = GetParam();
        auto recorder = std::make_shared<Recorder>();
        auto room = rooms.make(recorder, options, roomOptions);
        rooms.connect(*room, server.joinToken(identity), kWait);
        return { room, recorder };
    }

    std::shared_ptr<WireTap> tap(Room& room)
    {
        auto wire = std::make_shared<WireTap>();
        room.subscriberDataChannel()->addDelegate(wire);
        room.publisherDataChannel()->addDelegate(wire);
        taps.push_back(wire);
        return wire;
    }

    /// Waits until `room` lists every one of `identities` as remote participants.
    static void waitForPeers(Room& room, std::vector<std::string> identities)
    {
        ASSERT_TRUE(pumpUntil(
            [&] {
                const auto remotes = room.remoteParticipants();
                return std::all_of(identities.begin(), identities.end(),
                    [&](const std::string& id) { return remotes.count(ParticipantIdentity(id)) != 0; });
            },
            kWait));
    }

    kovra::test::TempHome home;
    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
    std::vector<std::shared_ptr<WireTap>> taps;
};

} // namespace

TEST_P(StreamRoomTest, TextBytesAndFilesReachTheirDestinationsOnly)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    auto [carol, carolRecorder] = connectRoom("carol");
    auto aliceInbox = listen(*alice);
    auto bobInbox = listen(*bob);
    auto carolInbox = listen(*carol);
    auto carolWire = tap(*carol);
    waitForPeers(*alice, { "bob", "carol" });
    waitForPeers(*bob, { "alice", "carol" });
    waitForPeers(*carol, { "alice", "bob" });
    auto aliceLocal = alice->localParticipant();
    auto bobLocal = bob->localParticipant();
    const std::vector<ParticipantIdentity> toBob { ParticipantIdentity("bob") };

    // A whole text to bob alone; a multi-byte character sits on the first chunk's edge.
    StreamTextOptions textOptions;
    textOptions.topic = "chat";
    textOptions.destinationIdentities = toBob;
    textOptions.attributes = { { "kind", "note" } };
    const std::string text = std::string(15359, 'a') + "\xC3\xA9" + " end";
    const auto textInfo = await(aliceLocal->sendText(text, textOptions), kWait);
    EXPECT_EQ(textInfo.totalLength, std::optional<std::uint64_t>(text.size()));

    // Bytes to bob, written in two pieces.
    StreamByteOptions byteOptions;
    byteOptions.topic = "files";
    byteOptions.destinationIdentities = toBob;
    byteOptions.name = "blob";
    auto writer = await(aliceLocal->streamBytes(byteOptions), kWait);
    await(writer->write(QByteArray(40000, 'x')), kWait);
    await(writer->write(QByteArray(10, 'y')), kWait);
    await(writer->close(), kWait);

    // A file to bob.
    QTemporaryDir dir;
    QFile source(dir.filePath("notes.txt"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    const QByteArray fileBytes = QByteArray(9000, 'f') + "tail";
    source.write(fileBytes);
    source.close();
    StreamByteOptions fileOptions;
    fileOptions.topic = "files";
    fileOptions.destinationIdentities = toBob;
    const auto fileInfo
        = await(aliceLocal->sendFile(QUrl::fromLocalFile(source.fileName()), fileOptions), kWait);
    EXPECT_EQ(fileInfo.name, std::optional<std::string>("notes.txt"));
    EXPECT_EQ(fileInfo.mimeType, "text/plain");

    ASSERT_TRUE(pumpUntil([&] { return bobInbox->texts.size() == 1 && bobInbox->bytes.size() == 2; }, kWait));
    EXPECT_EQ(bobInbox->senders, (std::vector<std::string> { "alice", "alice", "alice" }));
    const auto& received = bobInbox->texts[0]->info();
    EXPECT_EQ(received.id, textInfo.id);
    EXPECT_EQ(received.attributes, textOptions.attributes);
    EXPECT_EQ(received.encryptionType, EncryptionType::none);
    EXPECT_EQ(await(bobInbox->texts[0]->readAll(), kWait), text); // read whole

    std::vector<int> sizes; // read in chunks
    for (;;) {
        auto chunk = await(bobInbox->bytes[0]->next(), kWait);
        if (!chunk)
            break;
        sizes.push_back(int(chunk->size()));
    }
    EXPECT_EQ(sizes, (std::vector<int> { 15360, 15360, 9280, 10 }));
    EXPECT_EQ(bobInbox->bytes[0]->info().name, std::optional<std::string>("blob"));

    QTemporaryDir into; // read to a file
    const auto written
        = await(bobInbox->bytes[1]->writeToFile(QUrl::fromLocalFile(into.path() + "/")), kWait);
    EXPECT_EQ(written.fileName(), "notes.txt");
    QFile copy(written.toLocalFile());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), fileBytes);

    // The other way, to the whole room: alice and carol both read it, named by the server.
    const auto back = await(bobLocal->sendText("to all", std::string("chat")), kWait);
    ASSERT_TRUE(
        pumpUntil([&] { return aliceInbox->texts.size() == 1 && carolInbox->texts.size() == 1; }, kWait));
    EXPECT_EQ(await(aliceInbox->texts[0]->readAll(), kWait), "to all");
    EXPECT_EQ(aliceInbox->senders, (std::vector<std::string> { "bob" }));
    EXPECT_EQ(await(carolInbox->texts[0]->readAll(), kWait), "to all");

    // Carol's channels never carried a packet of the streams addressed to bob.
    EXPECT_TRUE(carolWire->sawStream(back.id));
    EXPECT_FALSE(carolWire->sawStream(textInfo.id));
    EXPECT_FALSE(carolWire->sawStream(writer->info().id));
    EXPECT_FALSE(carolWire->sawStream(fileInfo.id));
    EXPECT_TRUE(carolInbox->bytes.empty());
    for (const auto& packet : carolWire->packets) {
        if (packet.has_stream_header()) {
            EXPECT_EQ(packet.participant_identity(), "bob");
        }
    }
}

template <typename E> bool failsWith(std::exception_ptr error, const std::function<bool(const E&)>& check)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E& e) {
        return check(e);
    } catch (...) {
    }
    return false;
}

// Bob sends bytes and a file to alice (the other way from the case above), everything through
// the completion-callback forms: each calls back exactly once, with the value or the error.
TEST_P(StreamRoomTest, BytesAndFilesTheOtherWayThroughTheCallbackForms)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    waitForPeers(*alice, { "bob" });
    waitForPeers(*bob, { "alice" });
    std::vector<std::shared_ptr<ByteStreamReader>> received;
    std::vector<std::string> senders;
    std::exception_ptr registrationError;
    int registrationErrors = 0;
    const auto onError = [&](std::exception_ptr e) {
        ++registrationErrors;
        registrationError = e;
    };
    alice->registerByteStreamHandler(
        "files",
        [&](std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity who) {
            received.push_back(std::move(reader));
            senders.push_back(who.stringValue());
        },
        onError);
    // The refusals reach onError once each: a reserved topic, then a second handler.
    alice->registerByteStreamHandler(
        "pl.rpc_x", [](auto, auto) {}, onError);
    ASSERT_TRUE(pumpUntil([&] { return registrationErrors == 1; }, kWait));
    EXPECT_TRUE(failsWith<ParlaneError>(registrationError,
        [](const ParlaneError& e) { return e.type() == ParlaneErrorType::invalidParameter; }));
    alice->registerByteStreamHandler(
        "files", [](auto, auto) {}, onError);
    ASSERT_TRUE(pumpUntil([&] { return registrationErrors == 2; }, kWait));
    EXPECT_TRUE(failsWith<StreamError>(registrationError,
        [](const StreamError& e) { return e.kind() == StreamError::Kind::handlerAlreadyRegistered; }));
    auto bobLocal = bob->localParticipant();

    StreamByteOptions byteOptions;
    byteOptions.topic = "files";
    byteOptions.destinationIdentities = { ParticipantIdentity("alice") };
    byteOptions.name = "blob";
    Outcome<std::shared_ptr<ByteStreamWriter>> opened;
    bobLocal->streamBytes(byteOptions, opened.handler());
    ASSERT_TRUE(pumpUntil([&] { return opened.calls == 1; }, kWait));
    ASSERT_TRUE(opened.value) << "no writer";
    VoidOutcome wrote, closed, closedAgain;
    const QByteArray payload = QByteArray(30000, 'z') + QByteArray(5, 'w');
    opened.value->write(payload, wrote.handler());
    ASSERT_TRUE(pumpUntil([&] { return wrote.calls == 1; }, kWait));
    EXPECT_FALSE(wrote.error);
    opened.value->close(std::nullopt, closed.handler());
    ASSERT_TRUE(pumpUntil([&] { return closed.calls == 1; }, kWait));
    EXPECT_FALSE(closed.error);
    VoidOutcome lateWrite; // a write after the close is the writer's error, reported once
    opened.value->write(QByteArray("late"), lateWrite.handler());
    ASSERT_TRUE(pumpUntil([&] { return lateWrite.calls == 1; }, kWait));
    EXPECT_TRUE(failsWith<StreamError>(
        lateWrite.error, [](const StreamError& e) { return e.kind() == StreamError::Kind::unknownStream; }));

    QTemporaryDir dir;
    QFile source(dir.filePath("report.csv"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    const QByteArray fileBytes = QByteArray(20000, 'c') + "\nlast";
    source.write(fileBytes);
    source.close();
    Outcome<ByteStreamInfo> sentFile, missingFile;
    bobLocal->sendFile(QUrl::fromLocalFile(source.fileName()), std::string("files"), sentFile.handler());
    bobLocal->sendFile(
        QUrl::fromLocalFile(dir.filePath("absent")), std::string("files"), missingFile.handler());
    ASSERT_TRUE(pumpUntil([&] { return sentFile.calls == 1 && missingFile.calls == 1; }, kWait));
    EXPECT_FALSE(sentFile.error);
    EXPECT_EQ(sentFile.value.name, std::optional<std::string>("report.csv"));
    EXPECT_TRUE(missingFile.error) << "a file that is not there is an error";

    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }, kWait));
    EXPECT_EQ(senders, (std::vector<std::string> { "bob", "bob" }));
    Outcome<QByteArray> whole;
    received[0]->readAll(whole.handler());
    QTemporaryDir into;
    Outcome<QUrl> file;
    received[1]->writeToFile(QUrl::fromLocalFile(into.path() + "/"), std::string("copy.csv"), file.handler());
    ASSERT_TRUE(pumpUntil([&] { return whole.calls == 1 && file.calls == 1; }, kWait));
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(whole.value, payload);
    ASSERT_FALSE(file.error);
    EXPECT_EQ(file.value.fileName(), "copy.csv");
    QFile copy(file.value.toLocalFile());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), fileBytes);
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(whole.calls + file.calls + wrote.calls + closed.calls + opened.calls + sentFile.calls, 6)
        << "a completion ran twice";

    // Calls through the callback forms: a callback-style method answers from the caller's
    // identity and payload, the look-up and the removal call back once, afterPublish sees the id.
    std::exception_ptr methodError;
    int methodErrors = 0;
    alice->registerRpcMethod(
        "shout",
        [](ParticipantIdentity who, std::string payload) { return who.stringValue() + "!" + payload; },
        [&](std::exception_ptr e) {
            ++methodErrors;
            methodError = e;
        });
    ASSERT_TRUE(pumpUntil([&] { return alice->isRpcMethodRegistered("shout"); }, kWait));
    std::vector<bool> lookups;
    alice->isRpcMethodRegistered("shout", [&](bool yes) { lookups.push_back(yes); });
    alice->isRpcMethodRegistered("never", [&](bool yes) { lookups.push_back(yes); });
    ASSERT_TRUE(pumpUntil([&] { return lookups.size() == 2; }, kWait));
    EXPECT_EQ(lookups, (std::vector<bool> { true, false }));
    alice->registerRpcMethod(
        "shout", [](ParticipantIdentity, std::string) { return std::string("second"); },
        [&](std::exception_ptr e) {
            ++methodErrors;
            methodError = e;
        });
    ASSERT_TRUE(pumpUntil([&] { return methodErrors == 1; }, kWait));
    EXPECT_TRUE(failsWith<ParlaneError>(
        methodError, [](const ParlaneError& e) { return e.type() == ParlaneErrorType::invalidState; }));

    std::vector<std::string> published;
    bob->rpcClient()->setAfterPublish([&published](std::string id) -> QCoro::Task<void> {
        published.push_back(id);
        co_return;
    });
    std::vector<std::string> seenIds;
    alice->registerRpcMethod("id", [&seenIds](RpcInvocationData data) -> QCoro::Task<std::string> {
        seenIds.push_back(data.requestId);
        co_return std::string("ok");
    });
    Outcome<std::string> answer, idAnswer, missing;
    bobLocal->performRpc(ParticipantIdentity("alice"), "shout", "hey", 10, 5, answer.handler());
    bobLocal->performRpc(ParticipantIdentity("alice"), "id", "", 10, 5, idAnswer.handler());
    bobLocal->performRpc(ParticipantIdentity("alice"), "nope", "", 10, 5, missing.handler());
    ASSERT_TRUE(
        pumpUntil([&] { return answer.calls == 1 && idAnswer.calls == 1 && missing.calls == 1; }, kWait));
    EXPECT_EQ(answer.value, "bob!hey");
    EXPECT_FALSE(answer.error);
    EXPECT_TRUE(failsWith<RpcError>(missing.error, [](const RpcError& e) { return e.code() == 1400; }));
    EXPECT_EQ(published.size(), 3u);
    ASSERT_EQ(seenIds.size(), 1u);
    EXPECT_NE(std::find(published.begin(), published.end(), seenIds[0]), published.end());
    bob->rpcClient()->setAfterPublish({});

    int removed = 0;
    alice->unregisterRpcMethod("shout", [&] { ++removed; });
    ASSERT_TRUE(pumpUntil([&] { return removed == 1; }, kWait));
    EXPECT_FALSE(alice->isRpcMethodRegistered("shout"));
    int unregistered = 0;
    alice->unregisterByteStreamHandler("files", [&] { ++unregistered; });
    ASSERT_TRUE(pumpUntil([&] { return unregistered == 1; }, kWait));
}

// Reliable data reported as sent just before a disconnect still reaches the other side: the
// leave waits (bounded) until the server has taken what the channel and its SCTP stack held.
TEST_P(StreamRoomTest, DataSentRightBeforeADisconnectArrivesWhole)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    auto bobInbox = listen(*bob);
    waitForPeers(*alice, { "bob" });
    waitForPeers(*bob, { "alice" });
    StreamByteOptions options;
    options.topic = "files";
    options.destinationIdentities = { ParticipantIdentity("bob") };
    auto writer = await(alice->localParticipant()->streamBytes(options), kWait);
    QByteArray payload(3 * 1024 * 1024, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 4096);
    await(writer->write(payload), kWait);
    await(writer->close(), kWait);
    await(alice->disconnect(), kWait);
    ASSERT_TRUE(pumpUntil([&] { return bobInbox->bytes.size() == 1; }, kWait));
    QByteArray got;
    try {
        while (auto chunk = await(bobInbox->bytes[0]->next(), kWait))
            got += *chunk;
    } catch (const StreamError& error) {
        FAIL() << "the stream ended with " << error.what() << " after " << got.size() << " of "
               << payload.size() << " bytes";
    }
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
}

TEST_P(StreamRoomTest, ASenderLeavingMidwayEndsItsStreamsAndCalls)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    auto bobInbox = listen(*bob);
    registerMethods(*bob);
    waitForPeers(*alice, { "bob" });
    waitForPeers(*bob, { "alice" });
    auto writer = await(alice->localParticipant()->streamText(std::string("chat")), kWait);
    await(writer->write("part"), kWait);
    ASSERT_TRUE(pumpUntil([&] { return bobInbox->texts.size() == 1; }, kWait));
    auto reader = bobInbox->texts[0];
    EXPECT_EQ(await(reader->next(), kWait), std::optional<std::string>("part"));

    // Bob's call to alice is waiting when alice leaves: it fails with "recipient disconnected".
    alice->registerRpcMethod("hold", slow);
    auto call = spawn([bobLocal = bob->localParticipant()](CancelToken) {
        return bobLocal->performRpc(ParticipantIdentity("alice"), "hold", "", 15, 5);
    });
    ASSERT_TRUE(pumpUntil([&] { return bob->rpcClient()->pendingCount() == 1; }, kWait));
    await(alice->disconnect(), kWait);
    try {
        await(reader->next(), kWait);
        ADD_FAILURE() << "the reader did not end";
    } catch (const StreamError& error) {
        EXPECT_EQ(error.kind(), StreamError::Kind::terminated);
    }
    try {
        await(call.value(), kWait);
        ADD_FAILURE() << "the call did not fail";
    } catch (const RpcError& error) {
        EXPECT_EQ(error.code(), 1503);
    }
}

TEST_P(StreamRoomTest, HandlersAndMethodsSurviveAServerRestart)
{
    auto [alice, aliceRecorder] = connectRoom("alice", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    auto [bob, bobRecorder] = connectRoom("bob", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    auto bobInbox = listen(*bob);
    registerMethods(*bob);
    ASSERT_TRUE(server.restart());
    for (auto* recorder : { aliceRecorder.get(), bobRecorder.get() }) {
        ASSERT_TRUE(pumpUntil(
            [&] {
                const auto events = recorder->events();
                return std::find(events.begin(), events.end(), "complete full") != events.end();
            },
            std::chrono::seconds(40)));
    }
    waitForPeers(*alice, { "bob" });
    await(alice->localParticipant()->sendText("again", std::string("chat")), kWait);
    ASSERT_TRUE(pumpUntil([&] { return bobInbox->texts.size() == 1; }, kWait));
    EXPECT_EQ(await(bobInbox->texts[0]->readAll(), kWait), "again");
    EXPECT_EQ(
        await(alice->localParticipant()->performRpc(ParticipantIdentity("bob"), "echo", "hi", 10, 5), kWait),
        "alice:hi");
}

/// Calls on one wire form: the server's version and each callee's client protocol decide it.
static void runCalls(StreamRoomTest* test, kovra::test::InProcessServer& server, bool streamForm,
    const std::function<std::pair<std::shared_ptr<Room>, std::shared_ptr<Recorder>>(
        const std::string&, ConnectOptions)>& connect,
    const std::function<std::shared_ptr<WireTap>(Room&)>& tapRoom)
{
    (void)test;
    server->settings().version = streamForm ? "1.8.0" : "1.7.9";
    auto [alice, aliceRecorder] = connect("alice", ConnectOptions());
    auto [bob, bobRecorder] = connect("bob", ConnectOptions());
    // Carol's client speaks the older protocol: calls to her and her answers go as packets.
    auto [carol, carolRecorder]
        = connect("carol", ConnectOptions().copyWith({}, {}, {}, {}, {}, ClientProtocol::v0));
    auto bobWire = tapRoom(*bob);
    auto aliceWire = tapRoom(*alice);
    registerMethods(*bob);
    registerMethods(*carol);
    for (auto* room : { alice.get(), bob.get(), carol.get() }) {
        ASSERT_TRUE(pumpUntil([&] { return room->remoteParticipants().size() == 2; }, kWait));
    }
    auto& aliceLocal = *alice->localParticipant();
    auto& carolLocal = *carol->localParticipant();

    EXPECT_EQ(
        await(aliceLocal.performRpc(ParticipantIdentity("bob"), "echo", "hi", 10, 5), kWait), "alice:hi");
    const bool sawRequestStream
        = std::any_of(bobWire->packets.begin(), bobWire->packets.end(), [](const zadivur::DataPacket& p) {
              return p.has_stream_header() && p.stream_header().topic() == "pl.rpc_request";
          });
    const bool sawRequestPacket = std::any_of(bobWire->packets.begin(), bobWire->packets.end(),
        [](const zadivur::DataPacket& p) { return p.has_rpc_request(); });
    EXPECT_EQ(sawRequestStream, streamForm);
    EXPECT_EQ(sawRequestPacket, !streamForm);

    const std::string large(20000, 'q');
    if (streamForm) {
        EXPECT_EQ(await(aliceLocal.performRpc(ParticipantIdentity("bob"), "echo", large, 10, 5), kWait),
            "alice:" + large);
    } else {
        EXPECT_EQ(callCode(aliceLocal, "bob", "echo", large), 1402);
    }
    // Alice takes streams, so bob's large answer reaches her either way; carol does not: 1504.
    EXPECT_EQ(await(aliceLocal.performRpc(ParticipantIdentity("bob"), "big", "", 10, 5), kWait),
        std::string(20000, 'b'));
    EXPECT_EQ(callCode(carolLocal, "bob", "big"), 1504);
    EXPECT_EQ(callCode(aliceLocal, "carol", "big"), 0); // a v0 callee answers her v1 caller by stream

    EXPECT_EQ(callCode(aliceLocal, "bob", "nope"), 1400);
    EXPECT_EQ(callCode(aliceLocal, "bob", "boom"), 1500);
    EXPECT_EQ(callCode(aliceLocal, "bob", "wide"), 1500);
    EXPECT_EQ(callCode(aliceLocal, "nobody", "echo", "p", 5, 0.5), 1501);
    EXPECT_EQ(callCode(aliceLocal, "bob", "slow", "p", 1, 0.5), 1502);
    try {
        await(aliceLocal.performRpc(ParticipantIdentity("bob"), "fail", "", 10, 5), kWait);
        ADD_FAILURE() << "no error";
    } catch (const RpcError& error) {
        EXPECT_EQ(error.code(), 2001);
        EXPECT_EQ(error.message(), "custom");
        EXPECT_EQ(error.data(), "detail");
    }
    EXPECT_THROW(
        await(aliceLocal.performRpc(ParticipantIdentity("bob"), "echo", "", 1e300, 5), kWait), ParlaneError);
    EXPECT_EQ(alice->rpcClient()->pendingCount(), 0u);
    if (streamForm) { // a request stream past the bound is refused unread
        EXPECT_EQ(
            callCode(aliceLocal, "bob", "echo", std::string(rpc::kMaxStreamPayloadBytes + 1, 'x'), 30, 10),
            1500);
    }

    // Only the callee's answer counts: carol forges one for alice's pending call to bob.
    const auto slowRequests = [&] {
        std::vector<std::string> ids;
        for (const auto& p : bobWire->packets) {
            if (p.has_rpc_request() && p.rpc_request().method() == "slow")
                ids.push_back(p.rpc_request().id());
            const auto& attributes = p.stream_header().attributes();
            if (p.has_stream_header() && attributes.count("pl.rpc_request_method")
                && attributes.at("pl.rpc_request_method") == "slow")
                ids.push_back(attributes.at("pl.rpc_request_id"));
        }
        return ids;
    };
    const auto slowBefore = slowRequests().size();
    auto pending = spawn([&aliceLocal](CancelToken) {
        return aliceLocal.performRpc(ParticipantIdentity("bob"), "slow", "", 10, 5);
    });
    ASSERT_TRUE(pumpUntil([&] { return slowRequests().size() > slowBefore; }, kWait));
    zadivur::DataPacket forged;
    forged.add_destination_identities("alice");
    forged.mutable_rpc_ack()->set_request_id(slowRequests().back());
    await(carol->send(forged), kWait);
    forged.mutable_rpc_response()->set_request_id(slowRequests().back());
    forged.mutable_rpc_response()->set_payload("forged");
    await(carol->send(forged), kWait);
    EXPECT_EQ(await(pending.value(), kWait), "late");

    // A request of another version is acknowledged and answered with 1404.
    zadivur::DataPacket packet;
    packet.add_destination_identities("bob");
    packet.mutable_rpc_request()->set_id("raw-1");
    packet.mutable_rpc_request()->set_method("echo");
    packet.mutable_rpc_request()->set_version(7);
    packet.mutable_rpc_request()->set_response_timeout_ms(5000);
    await(alice->send(packet), kWait);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return std::any_of(
                aliceWire->packets.begin(), aliceWire->packets.end(), [](const zadivur::DataPacket& p) {
                    return p.has_rpc_response() && p.rpc_response().request_id() == "raw-1";
                });
        },
        kWait));
    for (const auto& p : aliceWire->packets) {
        if (p.has_rpc_response() && p.rpc_response().request_id() == "raw-1") {
            EXPECT_EQ(p.rpc_response().error().code(), 1404u);
        }
    }
}

TEST_P(StreamRoomTest, CallsAsStreamsOnACurrentServer)
{
    runCalls(
        this, server, true, [&](const std::string& id, ConnectOptions o) { return connectRoom(id, o); },
        [&](Room& room) { return tap(room); });
}

TEST_P(StreamRoomTest, CallsAsPacketsOnAnOlderServer)
{
    runCalls(
        this, server, false, [&](const std::string& id, ConnectOptions o) { return connectRoom(id, o); },
        [&](Room& room) { return tap(room); });
}

TEST_P(StreamRoomTest, EncryptedRoomCarriesStreamsAndCallsAndTellsAWrongKey)
{
    auto [alice, aliceRecorder] = connectRoom("alice", ConnectOptions(), withKey("correct horse"));
    auto [bob, bobRecorder] = connectRoom("bob", ConnectOptions(), withKey("correct horse"));
    auto [carol, carolRecorder] = connectRoom("carol", ConnectOptions(), withKey("battery staple"));
    auto bobInbox = listen(*bob);
    auto carolInbox = listen(*carol);
    registerMethods(*bob);
    for (auto* room : { alice.get(), bob.get(), carol.get() }) {
        ASSERT_TRUE(pumpUntil([&] { return room->remoteParticipants().size() == 2; }, kWait));
    }
    const auto sent = await(alice->localParticipant()->sendText("secret", std::string("chat")), kWait);
    EXPECT_EQ(sent.encryptionType, EncryptionType::gcm);
    ASSERT_TRUE(pumpUntil([&] { return bobInbox->texts.size() == 1; }, kWait));
    EXPECT_EQ(bobInbox->texts[0]->info().encryptionType, EncryptionType::gcm);
    EXPECT_EQ(await(bobInbox->texts[0]->readAll(), kWait), "secret");
    EXPECT_EQ(
        await(alice->localParticipant()->performRpc(ParticipantIdentity("bob"), "echo", "x", 10, 5), kWait),
        "alice:x");

    // Carol cannot decrypt: she is told, and no stream opens for her.
    ASSERT_TRUE(pumpUntil([&] { return carolRecorder->failureCount() >= 3; }, kWait));
    EXPECT_TRUE(carolInbox->texts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StreamRoomTest, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
        return info.param ? "SinglePeerConnection" : "TwoPeerConnections";
    });
