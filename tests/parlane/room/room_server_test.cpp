// Rooms against the stand-in media server in process on loopback, with real peer
// connections and data channels: connect, state notices, data between two rooms,
// disconnect, and the reconnect paths.
#include "parlane/core/region_policy.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/region/region_fixture.h"
#include "parlane/support/parlane_sdk.h"
#include "room.h"
#include "room_recorder.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace parlane;
using kovra::test::RoomRecorder;
using kovra::zadivur_server::ResumeFailure;

namespace {

zadivur::UserPacket userPacket(const std::string& topic, const std::string& payload)
{
    zadivur::UserPacket packet;
    packet.set_topic(topic);
    packet.set_payload(payload);
    return packet;
}

bool contains(const std::vector<std::string>& events, const std::string& event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

std::vector<std::string> identities(const std::vector<std::shared_ptr<Participant>>& participants)
{
    std::vector<std::string> result;
    for (const auto& participant : participants)
        result.push_back(
            participant && participant->identity() ? participant->identity()->stringValue() : "?");
    return result;
}

/// Takes its time over each departure notice, so a room that does not wait for it is caught.
class SlowDepartureRecorder : public RoomRecorder {
public:
    void roomParticipantDidDisconnect(Room& room, const std::shared_ptr<RemoteParticipant>& p) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RoomRecorder::roomParticipantDidDisconnect(room, p);
    }
};

class RoomServerTest : public ::testing::TestWithParam<bool> {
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

    std::string url() const { return server.url(); }

    /// A room of the layout under test: the parameter picks single or two peer connections.
    std::shared_ptr<Room> makeRoom(
        const std::shared_ptr<RoomRecorder>& recorder, ConnectOptions options = ConnectOptions())
    {
        RoomOptions roomOptions;
        roomOptions.singlePeerConnection = GetParam();
        return rooms.make(recorder, options, roomOptions);
    }

    /// A connected room with its recorder.
    std::pair<std::shared_ptr<Room>, std::shared_ptr<RoomRecorder>> connectRoom(const std::string& identity,
        ConnectOptions options = ConnectOptions(), std::shared_ptr<RoomRecorder> recorder = nullptr)
    {
        if (!recorder)
            recorder = std::make_shared<RoomRecorder>();
        auto room = makeRoom(recorder, options);
        rooms.connect(*room, server.joinToken(identity));
        return { room, recorder };
    }

    kovra::test::TempHome home;
    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
};

TEST_P(RoomServerTest, ConnectsReportsStatesAndDisconnectsCleanly)
{
    auto [room, recorder] = connectRoom("alice");
    EXPECT_EQ(room->connectionState(), ConnectionState::connected);
    EXPECT_TRUE(room->sid());
    EXPECT_EQ(room->name(), "desk");
    EXPECT_EQ(room->serverVersion(), "1.8.0");
    EXPECT_EQ(room->connectedUrl(), url());
    EXPECT_TRUE(room->kovraHasPublisherTransport());
    // The publisher's bandwidth estimate takes ordered bounds and refuses unordered ones.
    EXPECT_TRUE(kovra::test::await(room->kovraSetPublisherBandwidthEstimate(100'000, 500'000, 2'000'000)));
    EXPECT_FALSE(kovra::test::await(room->kovraSetPublisherBandwidthEstimate(900'000, 500'000, 2'000'000)));
    EXPECT_EQ(room->state().copy().transport->kind(),
        GetParam() ? TransportMode::Kind::publisherOnly : TransportMode::Kind::subscriberPrimary);

    kovra::test::await(room->disconnect());
    room->delegates().flush();
    EXPECT_EQ(recorder->events(),
        (std::vector<std::string> { "state disconnected->connecting", "state connecting->connected",
            "connect", "state connected->disconnecting", "state disconnecting->disconnected",
            "disconnect none" }));
    // Everything the session held is gone: transports, signal socket, room facts, target.
    const auto state = room->state().copy();
    EXPECT_FALSE(state.transport);
    EXPECT_FALSE(state.sid || state.providedUrl || state.token || state.disconnectError);
    EXPECT_EQ(room->signalClient()->connectionState(), ConnectionState::disconnected);
    EXPECT_FALSE(room->signalClient()->state().socket);
    EXPECT_FALSE(room->kovraHasPublisherTransport());
}

TEST_P(RoomServerTest, ConnectSpanRecordsEachStepInOrder)
{
    auto [room, recorder] = connectRoom("alice");
    auto span = room->connectSpan();
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->ended());
    // The road's own negotiation step: the single connection's publisher offers, the subscriber of
    // two connections answers the server's offer. It may land after the span has ended.
    const std::string negotiation = GetParam() ? "offer_sent" : "answer_sent";
    auto labels = [&] {
        std::vector<std::string> result;
        for (const auto& entry : span->entries())
            result.push_back(entry.label);
        return result;
    };
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return contains(labels(), negotiation); }, std::chrono::seconds(10)));
    const auto entries = span->entries();
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(entries[i - 1].time, entries[i].time) << entries[i].label;
    EXPECT_GE(entries.front().time, span->start());

    std::vector<std::string> steps;
    for (const auto& label : labels()) {
        if (label != negotiation)
            steps.push_back(label);
    }
    EXPECT_EQ(steps,
        (std::vector<std::string> {
            "ws_open", "signal", "join_recv", "pc_created", "engine", "pc_connected", "room_connected" }));
    const auto all = labels();
    EXPECT_GT(std::find(all.begin(), all.end(), negotiation) - all.begin(),
        std::find(all.begin(), all.end(), "join_recv") - all.begin());
}

TEST_P(RoomServerTest, ConnectFailureReportsErrorAndLeavesRoomDisconnected)
{
    auto recorder = std::make_shared<RoomRecorder>();
    Room::EngineOptions engine;
    engine.loopbackOnly = true;
    auto room = Room::create(recorder, std::nullopt, std::nullopt, engine);
    EXPECT_THROW(kovra::test::await(room->connect(url(), "not-a-token")), ParlaneError);
    room->delegates().flush();
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
    EXPECT_TRUE(room->disconnectError());
    EXPECT_TRUE(contains(recorder->events(), "fail error"));
}

TEST_P(RoomServerTest, TwoRoomsSeeEachOtherAsRemoteParticipants)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    // Bob finds alice in his join response (not announced); alice hears bob arrive.
    ASSERT_EQ(bob->remoteParticipants().count(ParticipantIdentity("alice")), 1u);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->remoteParticipants().count(ParticipantIdentity("bob")) == 1; },
        std::chrono::seconds(10)));
    bob->delegates().flush();
    alice->delegates().flush();
    EXPECT_FALSE(contains(bobRecorder->events(), "joined alice"));
    EXPECT_TRUE(contains(aliceRecorder->events(), "joined bob"));
    EXPECT_EQ(alice->allParticipants().size(), 2u); // bob and alice herself

    kovra::test::await(bob->disconnect());
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->remoteParticipants().empty(); }, std::chrono::seconds(10)));
    alice->delegates().flush();
    EXPECT_TRUE(contains(aliceRecorder->events(), "left bob"));
}

TEST_P(RoomServerTest, DataPacketsReachTheOtherRoomInOrder)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    // Bob's receiving channels are open before the burst (the stand-in may reorder packets it
    // held for a channel that was still opening).
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return bob->subscriberDataChannel()->isOpen(); }, std::chrono::seconds(10)));
    constexpr int count = 20;
    for (int i = 0; i < count; ++i)
        kovra::test::await(
            alice->send(userPacket("control", std::to_string(i)), zadivur::DataPacket::RELIABLE));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return bobRecorder->data().size() >= count; }, std::chrono::seconds(10)));
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back("control:" + std::to_string(i));
    EXPECT_EQ(bobRecorder->data(), expected);
    EXPECT_EQ(bobRecorder->senders().front(), "alice"); // the sender is known as a remote participant

    // Destinations: a packet for someone else does not reach bob; a packet for bob does.
    zadivur::DataPacket elsewhere;
    *elsewhere.mutable_user() = userPacket("private", "x");
    elsewhere.add_destination_identities("carol");
    kovra::test::await(alice->send(elsewhere));
    zadivur::DataPacket direct;
    *direct.mutable_user() = userPacket("private", "y");
    direct.add_destination_identities("bob");
    kovra::test::await(alice->send(direct));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return bobRecorder->data().size() > count; }, std::chrono::seconds(10)));
    kovra::test::drainEvents();
    bob->delegates().flush();
    EXPECT_EQ(bobRecorder->data().back(), "private:y");
    EXPECT_EQ(bobRecorder->data().size(), static_cast<std::size_t>(count + 1));
    // Alice does not hear her own packets.
    EXPECT_TRUE(aliceRecorder->data().empty());
}

// A server that stamps only the packet's own sender field (the user packet's copy is deprecated)
// leaves there whatever the sender claimed: the data is told as from the stamped sender.
TEST_P(RoomServerTest, DataIsToldAsFromTheSenderTheServerStamped)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    auto [carol, carolRecorder] = connectRoom("carol");
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return carol->remoteParticipants().size() == 2; }, std::chrono::seconds(10)));

    zadivur::DataPacket packet;
    packet.set_participant_identity("alice");
    *packet.mutable_user() = userPacket("control", "drive");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    packet.mutable_user()->set_participant_identity("bob");
#pragma GCC diagnostic pop
    carol->didReceiveDataPacket(*carol->subscriberDataChannel(), packet);
    carol->delegates().flush();
    EXPECT_EQ(carolRecorder->data(), (std::vector<std::string> { "control:drive" }));
    EXPECT_EQ(carolRecorder->senders(), (std::vector<std::string> { "alice" }));
}

TEST_P(RoomServerTest, SignalDropResumesQuicklyWithoutNewJoin)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    kovra::test::await(alice->send(userPacket("t", "before"), zadivur::DataPacket::RELIABLE));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return bobRecorder->data().size() == 1; }, std::chrono::seconds(10)));
    const auto sidBefore = alice->sid();
    const auto transportBefore = alice->state().copy().transport;

    // The server drops alice's signal socket (no close frame): a quick resume follows.
    ASSERT_TRUE(server->dropSignalConnection("desk", "alice"));
    kovra::test::await(alice->send(userPacket("t", "during"), zadivur::DataPacket::RELIABLE));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            alice->delegates().flush();
            return contains(aliceRecorder->events(), "complete quick");
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_EQ(alice->signalClient()->connectionState(), ConnectionState::connected);
    EXPECT_EQ(alice->sid(), sidBefore);
    EXPECT_TRUE(alice->state().copy().transport == transportBefore); // same peer connections
    EXPECT_FALSE(contains(aliceRecorder->events(), "reconnecting")); // never left connected

    kovra::test::await(alice->send(userPacket("t", "after"), zadivur::DataPacket::RELIABLE));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return bobRecorder->data().size() >= 3; }, std::chrono::seconds(10)));
    kovra::test::drainEvents();
    bob->delegates().flush();
    EXPECT_EQ(bobRecorder->data(), (std::vector<std::string> { "t:before", "t:during", "t:after" }));
}

TEST_P(RoomServerTest, SimulatedFullReconnectJoinsAgainWithTheAppsToken)
{
    auto [alice, aliceRecorder] = connectRoom("alice");
    auto [bob, bobRecorder] = connectRoom("bob");
    const std::string fresh = server.joinToken("alice");
    std::atomic<int> hookCalls { 0 };
    alice->setKovraFullReconnectToken(
        [&, fresh](QUrl, std::string) -> QCoro::Task<std::optional<std::string>> {
            ++hookCalls;
            co_return fresh;
        });
    const auto transportBefore = alice->state().copy().transport;
    kovra::test::await(alice->debug_simulate(SimulateScenario { SimulateScenario::Kind::fullReconnect }),
        std::chrono::seconds(30));
    alice->delegates().flush();
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(alice->token(), fresh);
    EXPECT_FALSE(alice->state().copy().transport == transportBefore); // new peer connections
    const auto events = aliceRecorder->events();
    for (const char* expected : { "start quick", "mode full", "state connected->reconnecting", "reconnecting",
             "reconnected", "complete full" })
        EXPECT_TRUE(contains(events, expected)) << expected;

    // Data flows on the new session.
    kovra::test::await(alice->send(userPacket("t", "again"), zadivur::DataPacket::RELIABLE));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return !bobRecorder->data().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(bobRecorder->data().back(), "t:again");
}

TEST_P(RoomServerTest, RefusedResumeTurnsIntoFullReconnect)
{
    auto [alice, recorder] = connectRoom("alice", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    server->failNextResume(ResumeFailure::LeaveReconnect);
    ASSERT_TRUE(server->dropSignalConnection("desk", "alice"));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            alice->delegates().flush();
            return contains(recorder->events(), "complete full");
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_TRUE(contains(recorder->events(), "reconnected"));
}

TEST_P(RoomServerTest, RestartedServerIsJoinedAgain)
{
    auto [alice, recorder] = connectRoom("alice", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    const auto sidBefore = alice->sid();
    // Gone without a leave (sockets and sessions vanish), then back on the same port.
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            alice->delegates().flush();
            const auto events = recorder->events();
            return contains(events, "complete full") || contains(events, "disconnect error");
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_TRUE(alice->sid());
    EXPECT_TRUE(contains(recorder->events(), "reconnected"));
}

TEST_P(RoomServerTest, ADepartureMetByARoomCleanUpIsAnnouncedOnceWithItsName)
{
    // A server that goes away can both tell of bob's departure and have the room clean up all its
    // members: the clean-up copies the table before the departure road takes bob out of it. Only
    // one of them may announce bob, and before his state is wiped.
    auto slow = std::make_shared<SlowDepartureRecorder>();
    auto [alice, recorder] = connectRoom("alice", ConnectOptions(), slow);
    auto [bob, bobRecorder] = connectRoom("bob");
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->remoteParticipants().count(ParticipantIdentity("bob")) == 1; },
        std::chrono::seconds(10)));
    auto cleanUp = alice->cleanUpParticipants(true);
    kovra::test::await(alice->_onParticipantDidDisconnect(ParticipantIdentity("bob")));
    kovra::test::await(std::move(cleanUp));
    alice->delegates().flush();
    const auto events = slow->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "left bob"), 1);
    EXPECT_FALSE(contains(events, "left ?"));
    kovra::test::await(bob->disconnect());
}

TEST_P(RoomServerTest, ServerLeaveDisconnectEndsTheSession)
{
    auto [alice, recorder] = connectRoom("alice");
    server->shutdown();
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->connectionState() == ConnectionState::disconnected; }, std::chrono::seconds(10)));
    alice->delegates().flush();
    ASSERT_TRUE(alice->disconnectError());
    EXPECT_EQ(alice->disconnectError()->type(), ParlaneErrorType::serverShutdown);
    EXPECT_TRUE(contains(recorder->events(), "disconnect error"));
}

TEST_P(RoomServerTest, DepartureNoticesHaveBeenDeliveredWhenTheRoomMovesOn)
{
    // Both roads that drop a remote participant wait for the delegates' departure notices.
    enum class Road { ownDisconnect, participantLeaves };
    for (const Road road : { Road::ownDisconnect, Road::participantLeaves }) {
        auto slow = std::make_shared<SlowDepartureRecorder>();
        auto [alice, aliceRecorder] = connectRoom("alice", ConnectOptions(), slow);
        auto [bob, bobRecorder] = connectRoom("bob");
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] { return alice->remoteParticipants().count(ParticipantIdentity("bob")) == 1; },
            std::chrono::seconds(10)));
        if (road == Road::ownDisconnect)
            kovra::test::await(alice->disconnect(), std::chrono::seconds(20));
        else
            kovra::test::await(alice->_onParticipantDidDisconnect(ParticipantIdentity("bob")));
        // No flush: the slow notice must already have run to its end.
        EXPECT_TRUE(contains(slow->events(), "left bob")) << static_cast<int>(road);
        if (road == Road::ownDisconnect) { // (a later update from the server may bring bob back otherwise)
            EXPECT_TRUE(alice->remoteParticipants().empty());
        }
        kovra::test::await(bob->disconnect());
        kovra::test::await(alice->disconnect());
    }
}

TEST_P(RoomServerTest, ReconnectLoopPrintsItsRetryProgress)
{
    auto [alice, recorder] = connectRoom("alice", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    ::testing::internal::CaptureStdout();
    kovra::test::await(alice->debug_simulate(SimulateScenario { SimulateScenario::Kind::quickReconnect }),
        std::chrono::seconds(30));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    alice->delegates().flush();
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_TRUE(contains(recorder->events(), "complete quick"));
    // The first attempt succeeds: its progress line, and no wait after it.
    EXPECT_NE(printed.find("[Retry] Attempt 1 of 3, delay: "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("[Retry] Waiting for "), std::string::npos) << printed;
}

TEST_P(RoomServerTest, ServerHonoursSimulatedScenarios)
{
    auto [alice, aliceRecorder] = connectRoom("alice", ConnectOptions().copyWith({}, 3, 0.1, 0.5));
    auto [bob, bobRecorder] = connectRoom("bob");
    const auto simulate = [&](SimulateScenario::Kind kind, std::int32_t seconds = 0) {
        kovra::test::await(alice->debug_simulate(SimulateScenario { kind, seconds }));
    };

    // Speaker update: alice speaks for a second, as both rooms see, then falls silent.
    simulate(SimulateScenario::Kind::speakerUpdate, 1);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            return identities(alice->activeSpeakers()) == std::vector<std::string> { "alice" }
            && identities(bob->activeSpeakers()) == std::vector<std::string> { "alice" };
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->activeSpeakers().empty() && bob->activeSpeakers().empty(); },
        std::chrono::seconds(10)));

    // Migration: the server asks for a resume; the session goes on with the same id.
    const auto sidBefore = alice->localParticipant()->sid();
    aliceRecorder->clear();
    simulate(SimulateScenario::Kind::migration);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            alice->delegates().flush();
            return contains(aliceRecorder->events(), "complete quick");
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(alice->localParticipant()->sid(), sidBefore);

    // Node failure: the server forgets the session, so the client has to join again.
    aliceRecorder->clear();
    simulate(SimulateScenario::Kind::nodeFailure);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            alice->delegates().flush();
            const auto events = aliceRecorder->events();
            return contains(events, "complete full") || contains(events, "disconnect error");
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(alice->connectionState(), ConnectionState::connected);
    EXPECT_NE(alice->localParticipant()->sid(), sidBefore);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return bob->remoteParticipants().count(ParticipantIdentity("alice")) == 1; },
        std::chrono::seconds(10)));

    // Server leave: the server ends the session for good.
    simulate(SimulateScenario::Kind::serverLeave);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return alice->connectionState() == ConnectionState::disconnected; }, std::chrono::seconds(10)));
    ASSERT_TRUE(alice->disconnectError());
    EXPECT_EQ(alice->disconnectError()->type(), ParlaneErrorType::serverShutdown);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return bob->remoteParticipants().empty(); }, std::chrono::seconds(10)));
}

TEST_P(RoomServerTest, PreparedRegionIsJoinedWithoutAnotherLookup)
{
    parlane::test::LoopbackIsHostedCloud hosted;
    parlane::test::RegionSettingsServer settings;
    settings.body = parlane::test::RegionSettingsServer::regionsJson({ { "here", url() } });
    const std::string hostedUrl = settings.url().toString().toStdString();

    auto room = makeRoom(std::make_shared<RoomRecorder>());
    kovra::test::await(room->prepareConnection(hostedUrl, server.joinToken("alice")));
    ASSERT_TRUE(room->state().copy().preparedRegion);
    kovra::test::await(room->connect(hostedUrl, server.joinToken("alice")), std::chrono::seconds(20));
    EXPECT_EQ(room->connectionState(), ConnectionState::connected);
    EXPECT_EQ(room->connectedUrl(), url()); // straight to the region's server
    EXPECT_EQ(room->url(), hostedUrl);
    EXPECT_EQ(settings.requestCount(), 1); // the lookup of the preparation only
    EXPECT_FALSE(room->state().copy().preparedRegion);
}

// A leaving server names the regions to use from now on: the room's region list takes them, so the
// failover of the next connect tries those.
TEST_P(RoomServerTest, LeaveNamingRegionsUpdatesTheRegionList)
{
    parlane::test::LoopbackIsHostedCloud hosted;
    parlane::test::RegionSettingsServer settings;
    settings.body = parlane::test::RegionSettingsServer::regionsJson({ { "here", url() } });
    const std::string hostedUrl = settings.url().toString().toStdString();
    auto room = makeRoom(std::make_shared<RoomRecorder>());
    kovra::test::await(room->prepareConnection(hostedUrl, server.joinToken("alice")));
    kovra::test::await(room->connect(hostedUrl, server.joinToken("alice")), std::chrono::seconds(20));
    ASSERT_EQ(room->connectionState(), ConnectionState::connected);
    const auto manager = room->regionManager(QUrl(QString::fromStdString(hostedUrl)));
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->state().all.size(), 1u);

    const nlohmann::json leave { { "action", "push" }, { "identity", "alice" },
        { "response",
            { { "leave",
                { { "action", "DISCONNECT" }, { "reason", "SERVER_SHUTDOWN" },
                    { "regions",
                        { { "regions",
                            nlohmann::json::array(
                                { { { "region", "there" }, { "url", url() }, { "distance", 5 } },
                                    { { "region", "yonder" }, { "url", "ws://127.0.0.1:1" },
                                        { "distance", 9 } } }) } } } } } } } };
    std::string error;
    ASSERT_TRUE(server->room("desk")->control(leave, error)) << error;
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return room->connectionState() == ConnectionState::disconnected; }, std::chrono::seconds(10)));
    std::vector<std::string> regions;
    for (const auto& region : manager->state().all)
        regions.push_back(region.regionId());
    EXPECT_EQ(regions, (std::vector<std::string> { "there", "yonder" }));
    EXPECT_EQ(room->regionManager(QUrl(QString::fromStdString(hostedUrl))), manager);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoomServerTest, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("SinglePeerConnection") : std::string("TwoPeerConnections");
});

} // namespace
