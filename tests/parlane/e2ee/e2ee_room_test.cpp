// Rooms on the stand-in media server in process on loopback: data packets encrypted end to
// end with a shared key, a wrong key reported as a decryption failure, frame-only options and
// a disabled manager sending in clear, and the connect span's events over a real join.
#include "parlane/core/room.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/room/room_recorder.h"
#include "parlane/support/parlane_sdk.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlane;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

class Recorder final : public kovra::test::RoomRecorder {
public:
    void roomDidFailToDecryptData(Room&, const ParlaneError& error) override
    {
        std::lock_guard lock(m_failuresMutex);
        m_failures.push_back(error.type());
    }
    std::vector<ParlaneErrorType> failures() const
    {
        std::lock_guard lock(m_failuresMutex);
        return m_failures;
    }

private:
    mutable std::mutex m_failuresMutex;
    std::vector<ParlaneErrorType> m_failures;
};

/// Sees packets as the data channel hands them to the room (before the room's dispatch).
class WireTap final : public DataChannelDelegate {
public:
    void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket& packet) override
    {
        packets.push_back(packet);
    }
    std::vector<zadivur::DataPacket> packets;
};

class RecordingTracer final : public Tracing {
public:
    std::shared_ptr<Span> beginSpan(const std::string& label) override
    {
        auto span = std::make_shared<Span>(label);
        spans.push_back(span);
        return span;
    }
    std::vector<std::shared_ptr<Span>> spans;
};

class E2EERoomTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override
    {
        rooms.close();
        server.stop();
    }

    std::pair<std::shared_ptr<Room>, std::shared_ptr<Recorder>> connectRoom(
        const std::string& identity, RoomOptions roomOptions = RoomOptions())
    {
        auto recorder = std::make_shared<Recorder>();
        auto room = rooms.make(recorder, ConnectOptions(), roomOptions);
        rooms.connect(*room, server.joinToken(identity), kWait);
        return { room, recorder };
    }

    static RoomOptions withKey(const std::string& key)
    {
        RoomOptions options;
        options.encryptionOptions = EncryptionOptions::sharedKey(key);
        return options;
    }

    static zadivur::UserPacket userPacket(const std::string& topic, const std::string& payload)
    {
        zadivur::UserPacket packet;
        packet.set_topic(topic);
        packet.set_payload(payload);
        return packet;
    }

    kovra::test::TempHome home;
    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
};

} // namespace

TEST_F(E2EERoomTest, SharedKeyCarriesUserPacketsEncryptedAndAWrongKeyIsReported)
{
    auto [alice, aliceRecorder] = connectRoom("alice", withKey("correct horse"));
    auto [bob, bobRecorder] = connectRoom("bob", withKey("correct horse"));
    auto [carol, carolRecorder] = connectRoom("carol", withKey("battery staple"));
    auto [dave, daveRecorder] = connectRoom("dave"); // no encryption: sees the wire form
    auto tap = std::make_shared<WireTap>();
    dave->subscriberDataChannel()->addDelegate(tap);
    ASSERT_TRUE(alice->e2eeManager() && alice->e2eeManager()->isDataChannelEncryptionEnabled());
    EXPECT_EQ(alice->e2eeManager()->dataChannelEncryptionType(), EncryptionType::gcm);
    EXPECT_FALSE(dave->e2eeManager());
    for (const auto& room : { bob, carol, dave })
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return room->subscriberDataChannel()->isOpen(); }, kWait));

    kovra::test::await(alice->send(userPacket("control", "hello"), zadivur::DataPacket::RELIABLE), kWait);

    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !bobRecorder->data().empty(); }, kWait));
    EXPECT_EQ(bobRecorder->data(), (std::vector<std::string> { "control:hello" }));
    EXPECT_EQ(bobRecorder->senders(), (std::vector<std::string> { "alice" }));

    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !carolRecorder->failures().empty(); }, kWait));
    EXPECT_EQ(
        carolRecorder->failures(), (std::vector<ParlaneErrorType> { ParlaneErrorType::decryptionFailed }));
    EXPECT_TRUE(carolRecorder->data().empty());

    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !tap->packets.empty(); }, kWait));
    const auto& wire = tap->packets.front();
    ASSERT_TRUE(wire.has_encrypted_packet());
    EXPECT_EQ(wire.encrypted_packet().encryption_type(), zadivur::Encryption::GCM);
    EXPECT_EQ(wire.encrypted_packet().iv().size(), 12u);
    EXPECT_EQ(wire.encrypted_packet().encrypted_value().find("hello"), std::string::npos);
    EXPECT_EQ(wire.participant_identity(), "alice");
    EXPECT_TRUE(daveRecorder->data().empty()); // dropped: nothing to decrypt it with

    // Turned off, the manager sends in clear; receivers with a manager take clear packets too.
    alice->setE2EEEnabled(false);
    EXPECT_EQ(alice->e2eeManager()->dataChannelEncryptionType(), EncryptionType::none);
    kovra::test::await(alice->send(userPacket("control", "plain"), zadivur::DataPacket::RELIABLE), kWait);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return bobRecorder->data().size() >= 2; }, kWait));
    EXPECT_EQ(bobRecorder->data().back(), "control:plain");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return tap->packets.size() >= 2; }, kWait));
    EXPECT_TRUE(tap->packets.back().has_user());
}

// Encrypted, a packet for one participant still names it where the server can read it, so the
// others in the room (holding the key too) never receive it.
TEST_F(E2EERoomTest, EncryptedDataForOneParticipantReachesOnlyIt)
{
    auto [alice, aliceRecorder] = connectRoom("alice", withKey("correct horse"));
    auto [bob, bobRecorder] = connectRoom("bob", withKey("correct horse"));
    auto [carol, carolRecorder] = connectRoom("carol", withKey("correct horse"));
    for (const auto& room : { bob, carol })
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return room->subscriberDataChannel()->isOpen(); }, kWait));
    auto local = alice->localParticipant();

    kovra::test::await(
        local->publish(QByteArray("secret"),
            DataPublishOptions(std::nullopt, { ParticipantIdentity("bob") }, std::string("control"), true)),
        kWait);
    kovra::test::await(
        local->publish(QByteArray("all"), DataPublishOptions(std::nullopt, {}, std::string("control"), true)),
        kWait);
    // The reliable channel keeps the sender's order: once "all" is in, "secret" would have been too.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return bobRecorder->data().size() == 2 && carolRecorder->data().size() == 1; }, kWait));
    EXPECT_EQ(bobRecorder->data(), (std::vector<std::string> { "control:secret", "control:all" }));
    EXPECT_EQ(carolRecorder->data(), (std::vector<std::string> { "control:all" }));
    EXPECT_TRUE(carolRecorder->failures().empty());
}

// Sealed in the ciphertext, the user packet's sender field is only the sender's word: a member
// holding the key cannot pass its data off as another member's, the server's stamp names it.
TEST_F(E2EERoomTest, EncryptedDataIsToldAsFromItsRealSender)
{
    auto [alice, aliceRecorder] = connectRoom("alice", withKey("correct horse"));
    auto [bob, bobRecorder] = connectRoom("bob", withKey("correct horse"));
    auto [carol, carolRecorder] = connectRoom("carol", withKey("correct horse"));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return carol->subscriberDataChannel()->isOpen() && carol->remoteParticipants().size() == 2; },
        kWait));

    auto forged = userPacket("control", "as bob");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    forged.set_participant_identity("bob");
#pragma GCC diagnostic pop
    kovra::test::await(alice->send(forged, zadivur::DataPacket::RELIABLE), kWait);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !carolRecorder->data().empty(); }, kWait));
    EXPECT_EQ(carolRecorder->data(), (std::vector<std::string> { "control:as bob" }));
    EXPECT_EQ(carolRecorder->senders(), (std::vector<std::string> { "alice" }));
}

TEST_F(E2EERoomTest, FrameOnlyOptionsLeaveDataInClear)
{
    // E2EEOptions wins when both records are given: frames only, data in clear.
    const auto frameOnly
        = RoomOptions::make({}, {}, {}, {}, {}, DataPublishOptions::roomDefault(), false, false, true, true,
            E2EEOptions(std::make_shared<BaseKeyProvider>(true, std::string("k")), EncryptionType::gcm),
            EncryptionOptions::sharedKey("k"), false, false);
    auto [erin, erinRecorder] = connectRoom("erin", frameOnly);
    auto [dave, daveRecorder] = connectRoom("dave");
    ASSERT_TRUE(erin->e2eeManager());
    EXPECT_FALSE(erin->e2eeManager()->isDataChannelEncryptionEnabled());
    EXPECT_EQ(erin->e2eeManager()->dataChannelEncryptionType(), EncryptionType::none);
    EXPECT_FALSE(erin->publisherDataChannel()->e2eeManager());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return dave->subscriberDataChannel()->isOpen(); }, kWait));

    kovra::test::await(erin->send(userPacket("control", "open"), zadivur::DataPacket::RELIABLE), kWait);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !daveRecorder->data().empty(); }, kWait));
    EXPECT_EQ(daveRecorder->data().front(), "control:open");
}

TEST_F(E2EERoomTest, ConnectSpanRecordsTheJoinInOrder)
{
    auto tracer = std::make_shared<RecordingTracer>();
    ParlaneSDK::setTracing(tracer);
    auto [alice, aliceRecorder] = connectRoom("alice");
    ParlaneSDK::setTracing(std::make_shared<LoggingTracer>());

    ASSERT_EQ(tracer->spans.size(), 1u);
    const auto& span = tracer->spans.front();
    EXPECT_EQ(span->label(), "connect");
    EXPECT_TRUE(span->ended());
    std::vector<std::string> labels;
    for (const auto& entry : span->entries()) {
        // Offers and answers go out whenever negotiation runs; only the fixed steps have an order.
        if (entry.label != "offer_sent" && entry.label != "answer_sent")
            labels.push_back(entry.label);
    }
    EXPECT_EQ(labels,
        (std::vector<std::string> {
            "ws_open", "signal", "join_recv", "pc_created", "engine", "pc_connected", "room_connected" }));
    const auto entries = span->entries();
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
        [](const Span::Entry& a, const Span::Entry& b) { return a.time < b.time; }));
}
