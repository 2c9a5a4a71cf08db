// The Room without a server: options and identifiers, the back-off curve, the state
// record, the state observer's notices and the deferred blocks.
#include "parlane/core/room.h"
#include "parlane/core/room_options.h"
#include "parlane/track/metrics/metrics_manager.h"
#include "room_recorder.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace parlane;
using kovra::test::RoomRecorder;

namespace {

// ---- Options and identifiers ----

TEST(RoomOptionsTest, ComparesAndHashesByValue)
{
    const RoomOptions a;
    const RoomOptions b;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a.stopLocalTrackOnUnpublish);
    EXPECT_FALSE(a.defaultDataPublishOptions.reliable);

    RoomOptions single;
    single.singlePeerConnection = true;
    EXPECT_NE(a, single);

    RoomOptions encrypted;
    encrypted.e2eeOptions = E2EEOptions {};
    EXPECT_NE(a, encrypted);

    const auto made = RoomOptions::make(a.defaultCameraCaptureOptions, a.defaultScreenShareCaptureOptions,
        a.defaultAudioCaptureOptions, a.defaultVideoPublishOptions, a.defaultAudioPublishOptions,
        a.defaultDataPublishOptions, false, false, true, true, E2EEOptions {}, EncryptionOptions {}, false,
        false);
    EXPECT_TRUE(made.e2eeOptions && made.encryptionOptions); // both kept, an error logged
}

TEST(RoomOptionsTest, ConfigurationEncodesPresentFieldsOnly)
{
    RoomConfiguration configuration;
    configuration.name = "desk";
    configuration.agents
        = std::vector<RoomAgentDispatch> { RoomAgentDispatch { "helper", std::nullopt, std::nullopt } };
    const auto json = toJson(configuration);
    EXPECT_EQ(json, nlohmann::json::parse(R"({"name":"desk","agents":[{"agent_name":"helper"}]})"));

    RoomConfiguration full;
    full.emptyTimeout = 1;
    full.departureTimeout = 2;
    full.maxParticipants = 3;
    full.minPlayoutDelay = 4;
    full.maxPlayoutDelay = 5;
    full.syncStreams = true;
    const auto keys = toJson(full);
    for (const char* key : { "empty_timeout", "departure_timeout", "max_participants", "min_playout_delay",
             "max_playout_delay", "sync_streams" })
        EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_EQ(keys.size(), 6u);
}

TEST(RoomOptionsTest, SidRoundTripsAndRejectsBadJson)
{
    const RoomSid sid("RM_1");
    EXPECT_EQ(roomSidFromJson(toJson(sid)), sid);
    EXPECT_EQ(RoomSid("RM_1"), RoomSid(std::string("RM_1")));
    EXPECT_THROW(roomSidFromJson(nlohmann::json::parse(R"({"other":"x"})")), std::exception);
    EXPECT_THROW(roomSidFromJson(nlohmann::json::parse(R"({"stringValue":3})")), std::exception);
}

// ---- The Room's state ----

class RoomStateTest : public ::testing::Test {
protected:
    kovra::test::TempHome home;
    std::shared_ptr<RoomRecorder> recorder = std::make_shared<RoomRecorder>();
    std::shared_ptr<Room> room = Room::create(recorder);

    std::vector<std::string> eventsAfterDelivery()
    {
        room->delegates().flush();
        return recorder->events();
    }
};

TEST_F(RoomStateTest, NewRoomIsEmptyAndDisconnected)
{
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
    EXPECT_FALSE(room->sid());
    EXPECT_FALSE(room->name() || room->metadata() || room->serverVersion() || room->serverRegion()
        || room->serverNodeId() || room->url() || room->connectedUrl() || room->token()
        || room->creationTime() || room->disconnectError());
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_TRUE(room->activeSpeakers().empty());
    EXPECT_FALSE(room->isRecording());
    EXPECT_EQ(room->maxParticipants() + room->participantCount() + room->publishersCount(), 0);
    EXPECT_FALSE(room->kovraHasPublisherTransport());
    EXPECT_FALSE(kovra::test::await(room->kovraSetPublisherBandwidthEstimate(1, 2, 3)));
    EXPECT_EQ(room->state().copy().roomOptions, RoomOptions {});
    EXPECT_EQ(room->description(), "Room(sid: none, name: none, serverVersion: none, serverRegion: none)");
}

TEST_F(RoomStateTest, ServerInfoTextsReadAsAbsentWhenEmpty)
{
    zadivur::ServerInfo info;
    info.set_version("1.8.0");
    room->state().mutate([&](Room::State& state) { state.serverInfo = info; });
    EXPECT_EQ(room->serverVersion(), "1.8.0");
    EXPECT_FALSE(room->serverRegion());
    EXPECT_FALSE(room->serverNodeId());
}

TEST_F(RoomStateTest, ApplyRoomInfoKeepsOrReplacesEachField)
{
    Room::State state;
    zadivur::Room first;
    first.set_sid("RM_1");
    first.set_name("desk");
    first.set_metadata("m");
    first.set_max_participants(5);
    first.set_creation_time(100);
    first.set_num_participants(2);
    first.set_active_recording(true);
    state.apply(first);
    EXPECT_EQ(state.sid, Room::Sid("RM_1"));
    EXPECT_EQ(state.creationTime, std::chrono::system_clock::time_point(std::chrono::seconds(100)));

    // An empty message keeps sid, name, maximum and creation time, and replaces the rest.
    state.apply(zadivur::Room {});
    EXPECT_EQ(state.sid, Room::Sid("RM_1"));
    EXPECT_EQ(state.name, "desk");
    EXPECT_EQ(state.maxParticipants, 5);
    EXPECT_EQ(state.metadata, "");
    EXPECT_FALSE(state.isRecording);
    EXPECT_EQ(state.numParticipants, 0);
    EXPECT_EQ(state.creationTime, std::chrono::system_clock::time_point(std::chrono::seconds(100)));

    // Milliseconds win over seconds, fraction included.
    zadivur::Room precise;
    precise.set_creation_time_ms(1500);
    precise.set_creation_time(9);
    state.apply(precise);
    EXPECT_EQ(state.creationTime, std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)));
}

TEST_F(RoomStateTest, MetadataAndRecordingNoticesOnlyWhileConnected)
{
    struct Step {
        ConnectionState state;
        std::optional<std::string> metadata;
        bool recording;
    };
    // From absent to empty: nothing; to "a": one; "a" to "": one; unchanged: nothing.
    const Step steps[] = {
        { ConnectionState::connecting, "early", true }, // not connected: no notices
        { ConnectionState::connected, std::nullopt,
            true }, // connected; metadata cleared, recording unchanged
        { ConnectionState::connected, "", true },
        { ConnectionState::connected, "a", true },
        { ConnectionState::connected, "", false },
        { ConnectionState::connected, "", false },
    };
    for (const auto& step : steps) {
        room->state().mutate([&](Room::State& state) {
            state.connectionState = step.state;
            state.metadata = step.metadata;
            state.isRecording = step.recording;
        });
    }
    std::vector<std::string> notices;
    for (const auto& event : eventsAfterDelivery()) {
        if (event.rfind("metadata", 0) == 0 || event.rfind("recording", 0) == 0)
            notices.push_back(event);
    }
    EXPECT_EQ(notices, (std::vector<std::string> { "metadata a", "metadata ", "recording false" }));
}

TEST_F(RoomStateTest, StateChangesBecomeNoticesInOrder)
{
    using CS = ConnectionState;
    const auto set = [&](CS state, std::optional<ReconnectMode> mode, bool withError = false) {
        room->state().mutate([&](Room::State& s) {
            s.connectionState = state;
            s.isReconnectingWithMode = mode;
            s.disconnectError = withError
                ? std::optional<ParlaneError>(ParlaneError(ParlaneErrorType::network))
                : std::nullopt;
        });
    };
    set(CS::connecting, std::nullopt);
    set(CS::disconnected, std::nullopt, true); // a failed connect
    set(CS::connecting, std::nullopt);
    set(CS::connected, std::nullopt);
    set(CS::connected, ReconnectMode::quick); // quick reconnect starts
    set(CS::connected, ReconnectMode::full); // switches to full
    set(CS::reconnecting, ReconnectMode::full);
    set(CS::connected, std::nullopt); // full reconnect done
    set(CS::disconnected, std::nullopt); // asked-for disconnect
    EXPECT_EQ(eventsAfterDelivery(),
        (std::vector<std::string> { "state disconnected->connecting", "state connecting->disconnected",
            "fail error", "state disconnected->connecting", "state connecting->connected", "connect",
            "start quick", "mode quick", "mode full", "state connected->reconnecting", "reconnecting",
            "state reconnecting->connected", "reconnected", "complete full", "state connected->disconnected",
            "disconnect none" }));
}

// What the server sent as the data channel opened can reach the room before the connect has
// finished (the channel opens as the transport connects): the room tells it once connected, in
// order and after the notice that it is, and drops what a disconnect ended.
class RoomEarlyDataTest : public RoomStateTest {
protected:
    struct Heard : RoomDelegate {
        std::mutex lock;
        std::vector<std::string> said;
        void note(std::string text)
        {
            std::lock_guard guard(lock);
            said.push_back(std::move(text));
        }
        void roomDidConnect(Room&) override { note("connect"); }
        void roomDidReconnect(Room&) override { note("reconnected"); }
        void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>&,
            const std::string& data, const std::string& topic, EncryptionType) override
        {
            note(topic + ":" + data);
        }
    };
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();

    void SetUp() override { room->add(heard); }
    void enter(ConnectionState state)
    {
        room->state().mutate([&](Room::State& s) {
            s.connectionState = state;
            s.isReconnectingWithMode
                = state == ConnectionState::reconnecting ? std::optional(ReconnectMode::quick) : std::nullopt;
        });
    }
    void arrive(const std::string& payload)
    {
        zadivur::DataPacket packet;
        packet.mutable_user()->set_payload(payload);
        packet.mutable_user()->set_topic("control");
        room->didReceiveDataPacket(*room->subscriberDataChannel(), packet);
    }
    std::vector<std::string> saidAfterDelivery()
    {
        room->delegates().flush();
        std::lock_guard guard(heard->lock);
        return heard->said;
    }
};

TEST_F(RoomEarlyDataTest, PacketsBeforeTheRoomReadsConnectedAreToldOnceItDoesInOrder)
{
    using CS = ConnectionState;
    struct Step {
        std::optional<CS> state; // a change of state, else a packet
        std::string payload = {};
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases {
        { "the greeting before the connect finished",
            { { CS::connecting }, { {}, "floor" }, { {}, "occupants" }, { CS::connected }, { {}, "clip" } },
            { "connect", "control:floor", "control:occupants", "control:clip" } },
        { "during a resume",
            { { CS::connecting }, { CS::connected }, { {}, "a" }, { CS::reconnecting }, { {}, "b" },
                { CS::connected } },
            { "connect", "control:a", "reconnected", "control:b" } },
        { "a connect that failed, then one that worked",
            { { CS::connecting }, { {}, "stale" }, { CS::disconnected }, { CS::connecting },
                { CS::connected } },
            { "connect" } },
        { "a disconnected room", { { {}, "late" }, { CS::connecting }, { CS::connected } }, { "connect" } },
    };
    for (const auto& c : cases) {
        enter(CS::disconnected);
        room->delegates().flush();
        {
            std::lock_guard guard(heard->lock);
            heard->said.clear();
        }
        for (const auto& step : c.steps) {
            if (step.state)
                enter(*step.state);
            else
                arrive(step.payload);
        }
        EXPECT_EQ(saidAfterDelivery(), c.said) << c.what;
    }
}

TEST_F(RoomEarlyDataTest, KeepsABoundedNumberWhileConnecting)
{
    enter(ConnectionState::connecting);
    const std::size_t kept = Room::earlyDataKept;
    for (std::size_t i = 0; i < kept + 10; ++i)
        arrive(std::to_string(i));
    enter(ConnectionState::connected);
    const auto said = saidAfterDelivery();
    ASSERT_EQ(said.size(), 1 + kept); // the connect notice and the first ones
    EXPECT_EQ(said[1], "control:0");
    EXPECT_EQ(said.back(), "control:" + std::to_string(kept - 1));
}

TEST_F(RoomStateTest, SidWaitResolvesWhenTheRoomIdArrives)
{
    room->state().mutate([](Room::State& state) { state.sid = Room::Sid("RM_7"); });
    EXPECT_EQ(kovra::test::await(room->sidAsync()), Room::Sid("RM_7"));
}

TEST_F(RoomStateTest, DeferredBlocksRunRemovedOrKeptByTheirConditions)
{
    using CS = ConnectionState;
    const auto when = [](CS wanted) {
        return [wanted](const Room::State& state, const std::optional<Room::State>&) {
            return state.connectionState == wanted;
        };
    };
    std::atomic<int> immediate { 0 };
    room->execute(when(CS::disconnected), when(CS::connecting), [&] { ++immediate; });
    EXPECT_EQ(immediate, 1); // already true: ran before execute returned

    std::mutex mutex;
    std::vector<std::string> ran;
    const auto mark = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    };
    room->execute(when(CS::connected), when(CS::connected), mark("both")); // remove wins
    room->execute(when(CS::connected), when(CS::disconnecting), mark("runs"));
    room->execute(when(CS::reconnecting), when(CS::disconnecting), mark("later"));
    room->state().mutate([](Room::State& state) { state.connectionState = CS::connected; });
    room->state().mutate([](Room::State& state) { state.connectionState = CS::reconnecting; });
    ASSERT_TRUE(kovra::test::pumpUntil([&] {
        std::lock_guard lock(mutex);
        return ran.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string> { "runs", "later" }));
}

// The room connects on another thread while a block is being parked (a remote track arriving as
// the connect completes). Had the change landed between the check and the parking, its processing
// of parked blocks would have run before the block was there, and no later change would wake it:
// the block runs, once.
TEST_F(RoomStateTest, ABlockParkedAsTheRoomConnectsRunsOnce)
{
    using CS = ConnectionState;
    const auto when = [](CS wanted) {
        return [wanted](const Room::State& state, const std::optional<Room::State>&) {
            return state.connectionState == wanted;
        };
    };
    room->state().mutate([](Room::State& state) { state.connectionState = CS::connecting; });
    std::future<void> connected;
    std::atomic<int> runs { 0 };
    room->execute(
        [&](const Room::State& state, const std::optional<Room::State>& old) {
            if (!connected.valid()) {
                // The connect completes while the check decides, given a moment to land.
                connected = std::async(std::launch::async,
                    [&] { room->state().mutate([](Room::State& s) { s.connectionState = CS::connected; }); });
                connected.wait_for(std::chrono::milliseconds(200));
            }
            return when(CS::connected)(state, old);
        },
        when(CS::disconnected), [&] { ++runs; });
    connected.wait();
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return runs > 0; }, std::chrono::seconds(5)))
        << "the block was parked after the change that meets its condition, and never ran";

    // A marker parked behind it runs on the next change: the block was not also left parked.
    room->state().mutate([](Room::State& state) { state.connectionState = CS::reconnecting; });
    std::atomic<bool> marker { false };
    room->execute(when(CS::connected), when(CS::disconnected), [&] { marker = true; });
    room->state().mutate([](Room::State& state) { state.connectionState = CS::connected; });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return marker.load(); }, std::chrono::seconds(5)));
    EXPECT_EQ(runs, 1);
}

TEST_F(RoomStateTest, PreconditionsRefuseReconnectAndEngineCalls)
{
    try {
        kovra::test::await(room->startReconnect(StartReconnectReason::debug));
        FAIL() << "reconnect started on a disconnected room";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::invalidState);
    }
    try {
        room->requirePublisher();
        FAIL() << "a publisher without transports";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::invalidState);
        EXPECT_EQ(error.message(), "No publisher transport");
    }
    // Disconnect of a room that never connected returns at once and changes nothing.
    kovra::test::await(room->disconnect());
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
    EXPECT_TRUE(eventsAfterDelivery().empty());
    // A URL that does not parse leaves the room untouched.
    try {
        kovra::test::await(room->connect("not a url", "t"));
        FAIL();
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::failedToParseUrl);
    }
}

TEST_F(RoomStateTest, OwnMetricsManagerHearsTheRoom)
{
    const auto manager = room->metricsManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(room->metricsManager(), manager); // made once, kept
    const auto listens = [&] {
        for (const auto& delegate : room->delegates().allDelegates()) {
            if (delegate.get() == static_cast<RoomDelegate*>(manager.get()))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(kovra::test::pumpUntil(listens, std::chrono::seconds(5)));
}

TEST(RoomLifetimeTest, LastReleaseOnAWorkerThreadDestroysTheRoomOnTheMainThread)
{
    kovra::test::TempHome home;
    auto room = Room::create();
    // What the room alone owns goes when the room object is really destroyed.
    std::weak_ptr<MetricsManager> owned = room->metricsManager();
    std::thread worker([held = std::move(room)]() mutable { held.reset(); });
    worker.join();
    EXPECT_FALSE(owned.expired()); // handed to the main loop, not destroyed on the worker
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return owned.expired(); }, std::chrono::seconds(5)));
}

TEST_F(RoomStateTest, TokenHookIsStoredAndCleared)
{
    EXPECT_FALSE(room->kovraFullReconnectToken());
    room->setKovraFullReconnectToken(
        [](QUrl, std::string) -> QCoro::Task<std::optional<std::string>> { co_return std::string("fresh"); });
    auto hook = room->kovraFullReconnectToken();
    ASSERT_TRUE(hook);
    EXPECT_EQ(kovra::test::await(hook(QUrl("ws://127.0.0.1"), "old")), "fresh");
    room->setKovraFullReconnectToken({});
    EXPECT_FALSE(room->kovraFullReconnectToken());
}

} // namespace
