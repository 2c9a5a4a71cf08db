#include "parlane/core/data_channel_pair.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/support/parlane_error.h"
#include "support/async_wait.h"
#include "webrtc/peer_pair.h"

#include <QCoroTask>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace parlane;
using kovra::webrtc::DataChannelInit;
using kovra::webrtc::PeerConnectionFactory;
using kovra::webrtc::test::PeerPair;
using kovra::webrtc::test::waitUntil;

namespace {

class Received : public DataChannelDelegate {
public:
    std::vector<zadivur::DataPacket> packets;
    void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket& packet) override
    {
        packets.push_back(packet);
    }
    std::vector<std::uint32_t> sequences() const
    {
        std::vector<std::uint32_t> result;
        for (const auto& p : packets)
            result.push_back(p.sequence());
        return result;
    }
};

zadivur::DataPacket packet(zadivur::DataPacket::Kind kind, std::string payload = "x",
    std::uint32_t sequence = 0, std::string sid = {})
{
    zadivur::DataPacket p;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    p.set_kind(kind);
#pragma GCC diagnostic pop
    p.mutable_user()->set_payload(std::move(payload));
    p.set_sequence(sequence);
    p.set_participant_sid(std::move(sid));
    return p;
}

std::optional<ParlaneError> sendFailure(const std::shared_ptr<DataChannelPair>& pair, zadivur::DataPacket p)
{
    try {
        parlane::test::await(pair->send(std::move(p)));
    } catch (const ParlaneError& error) {
        return error;
    }
    return std::nullopt;
}

// Hands each channel the remote side announces to a callback at once, before any of
// its messages can arrive (a channel without an observer drops its messages).
struct AttachingDelegate : kovra::webrtc::test::RecordingDelegate {
    std::function<void(std::shared_ptr<kovra::webrtc::DataChannel>)> onChannel;
    void didOpenDataChannel(std::shared_ptr<kovra::webrtc::DataChannel> channel) override
    {
        RecordingDelegate::didOpenDataChannel(channel);
        if (onChannel)
            onChannel(channel);
    }
};

// A sending pair on peer connection a and a receiving pair fed with b's channels.
struct Loopback {
    Loopback()
    {
        remote.peer = peers.a.get();
        remote.onChannel = [this](std::shared_ptr<kovra::webrtc::DataChannel> channel) {
            if (channelKindForLabel(channel->label()) == ChannelKind::lossy)
                receiver->setLossy(channel);
            else
                receiver->setReliable(channel);
            ++attached;
        };
        peers.b->setDelegate(&remote);
    }

    AttachingDelegate remote; // b's delegate; outlives the peer connections
    PeerConnectionFactory factory;
    PeerPair peers { factory };
    std::shared_ptr<Received> received = std::make_shared<Received>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::shared_ptr<DataChannelPair> sender = DataChannelPair::create();
    std::shared_ptr<DataChannelPair> receiver
        = DataChannelPair::create(received, nullptr, nullptr, 15.0, [this] { return now; });
    std::size_t opened = 0;
    std::size_t attached = 0;

    void openChannels()
    {
        DataChannelInit lossy;
        lossy.ordered = false;
        lossy.maxRetransmits = 0;
        sender->setReliable(peers.a->createDataChannel(DataChannelPair::reliableLabel, {}));
        sender->setLossy(peers.a->createDataChannel(DataChannelPair::lossyLabel, lossy));
        opened += 2;
    }
    bool attachRemote()
    {
        // b's candidates reach a once a has b's answer.
        if (!waitUntil([&] {
                remote.flush();
                return attached >= opened;
            }))
            return false;
        return waitUntil([&] { return sender->isOpen() && receiver->isOpen(); });
    }
    bool waitReceived(std::size_t count)
    {
        return waitUntil([&] { return received->packets.size() >= count; });
    }
};

TEST(DataChannelPairTest, NumbersQueuesUntilOpenAndDelivers)
{
    Loopback l;
    // Sent before any channel exists: waits in the queue.
    bool firstDone = false;
    // The coroutine lambda is named: its captures must outlive the suspended task.
    auto sendEarly = [&]() -> QCoro::Task<void> {
        co_await l.sender->send(packet(zadivur::DataPacket::RELIABLE, "early"));
        firstDone = true;
    };
    auto first = sendEarly();
    QCoreApplication::processEvents();
    EXPECT_FALSE(firstDone);

    l.openChannels();
    ASSERT_TRUE(l.peers.negotiate());
    ASSERT_TRUE(l.attachRemote());
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));

    parlane::test::await(l.sender->send(packet(zadivur::DataPacket::RELIABLE, "second")));
    parlane::test::await(l.sender->send(packet(zadivur::DataPacket::LOSSY, "lossy")));
    parlane::test::await(l.sender->send(packet(zadivur::DataPacket::RELIABLE, "numbered", 7)));
    parlane::test::await(l.sender->send(packet(zadivur::DataPacket::RELIABLE, "third")));
    // The lossy channel never retransmits, so on a loaded machine its packet may be lost.
    ASSERT_TRUE(l.waitReceived(4));
    waitUntil([&] { return l.received->packets.size() >= 5; }, 2000);
    std::map<std::string, std::uint32_t> sequenceOf;
    for (const auto& p : l.received->packets)
        sequenceOf[p.user().payload()] = p.sequence();
    EXPECT_EQ(sequenceOf["early"], 1u);
    EXPECT_EQ(sequenceOf["second"], 2u);
    if (sequenceOf.count("lossy")) {
        EXPECT_EQ(sequenceOf["lossy"], 0u);
    }
    EXPECT_EQ(sequenceOf["numbered"], 7u);
    EXPECT_EQ(sequenceOf["third"], 3u);

    const auto infos = l.sender->infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].label(), "_lossy");
    EXPECT_EQ(infos[1].label(), "_reliable");
}

TEST(DataChannelPairTest, MaximumMessageSize)
{
    Loopback l;
    l.openChannels();
    ASSERT_TRUE(l.peers.negotiate());
    ASSERT_TRUE(l.attachRemote());

    // Find the payload length whose packet serializes to exactly 64000 bytes (sequence fixed so numbering
    // adds nothing).
    auto sized = [](std::size_t total) {
        for (std::size_t payload = total - 20; payload < total; ++payload) {
            auto p = packet(zadivur::DataPacket::RELIABLE, std::string(payload, 'a'), 1000);
            if (p.ByteSizeLong() == total)
                return p;
        }
        ADD_FAILURE() << "no payload fits " << total;
        return zadivur::DataPacket();
    };
    EXPECT_FALSE(sendFailure(l.sender, sized(64000)));
    const auto tooBig = sendFailure(l.sender, sized(64001));
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->type(), ParlaneErrorType::invalidParameter);
    EXPECT_EQ(tooBig->message(),
        std::optional<std::string>(
            "data packet size (64001 bytes) exceeds the negotiated max-message-size (64000 bytes)"));
    l.sender->setMaxMessageSize(0);
    EXPECT_FALSE(sendFailure(l.sender, sized(64001)));
    ASSERT_TRUE(l.waitReceived(2));
    EXPECT_EQ(l.received->packets[0].ByteSizeLong(), 64000u);
    EXPECT_EQ(l.received->packets[1].ByteSizeLong(), 64001u);
}

TEST(DataChannelPairTest, ResetFailsQueuedSendsAndResendFollowsTheServersLastSequence)
{
    Loopback l;
    // A send queued before the channels exist fails on reset.
    auto sendQueued = [&]() -> QCoro::Task<std::optional<ParlaneError>> {
        try {
            co_await l.sender->send(packet(zadivur::DataPacket::RELIABLE, "queued", 100));
        } catch (const ParlaneError& error) {
            co_return error;
        }
        co_return std::nullopt;
    };
    auto queued = sendQueued();
    QCoreApplication::processEvents();
    l.sender->reset();
    const auto failure = parlane::test::await(std::move(queued));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type(), ParlaneErrorType::cancelled);
    EXPECT_EQ(failure->message(), std::optional<std::string>("Data channel reset"));

    l.openChannels();
    ASSERT_TRUE(l.peers.negotiate());
    ASSERT_TRUE(l.attachRemote());
    for (int i = 0; i < 5; ++i)
        parlane::test::await(
            l.sender->send(packet(zadivur::DataPacket::RELIABLE, "p" + std::to_string(i + 1))));
    ASSERT_TRUE(l.waitReceived(5));
    EXPECT_EQ(l.received->sequences(), (std::vector<std::uint32_t> { 1, 2, 3, 4, 5 }));

    // The session resumes on new channels; the server got up to 3.
    l.sender->reset();
    l.openChannels();
    ASSERT_TRUE(l.attachRemote());
    l.sender->retryReliable(3);
    // Resent packets join the queue when the resend order is processed: wait for them
    // so the new packet's place is known.
    ASSERT_TRUE(l.waitReceived(7));
    parlane::test::await(l.sender->send(packet(zadivur::DataPacket::RELIABLE, "after")));
    ASSERT_TRUE(l.waitReceived(8));
    EXPECT_EQ(l.received->sequences(), (std::vector<std::uint32_t> { 1, 2, 3, 4, 5, 4, 5, 6 }));
    EXPECT_EQ(l.received->packets[5].user().payload(), "p4");
}

TEST(DataChannelPairTest, RepeatedReliablePacketsFromOneSenderAreDropped)
{
    Loopback l;
    l.openChannels();
    ASSERT_TRUE(l.peers.negotiate());
    ASSERT_TRUE(l.attachRemote());
    auto send = [&](zadivur::DataPacket::Kind kind, std::uint32_t sequence, std::string sid,
                    std::string payload) {
        parlane::test::await(l.sender->send(packet(kind, std::move(payload), sequence, std::move(sid))));
    };
    send(zadivur::DataPacket::RELIABLE, 5, "PA_a", "a5");
    send(zadivur::DataPacket::RELIABLE, 4, "PA_a", "a4-dropped");
    send(zadivur::DataPacket::RELIABLE, 5, "PA_a", "a5-dropped");
    send(zadivur::DataPacket::RELIABLE, 4, "PA_b", "b4"); // another sender
    send(zadivur::DataPacket::RELIABLE, 4, "", "no-sid"); // no sender: not checked
    send(zadivur::DataPacket::LOSSY, 1, "PA_a", "lossy"); // lossy: not checked
    ASSERT_TRUE(l.waitReceived(4));
    QTest::qWait(100);
    std::vector<std::string> payloads;
    for (const auto& p : l.received->packets)
        payloads.push_back(p.user().payload());
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string> { "a5", "b4", "lossy", "no-sid" }));

    auto states = l.receiver->receiveStates();
    EXPECT_EQ(states.size(), 2u);
    // 30 seconds after the last write the sender's entry is forgotten and 4 is accepted again.
    l.now += std::chrono::seconds(31);
    EXPECT_TRUE(l.receiver->receiveStates().empty());
    send(zadivur::DataPacket::RELIABLE, 4, "PA_a", "a4-later");
    ASSERT_TRUE(l.waitReceived(5));
}

} // namespace

TEST(DataChannelPairTest, AFailedEncryptionIsReportedAsEncryptionFailedWithItsCause)
{
    // A manager never set up with a room has no identity to encrypt for.
    auto pair = DataChannelPair::create();
    pair->setE2EEManager(E2EEManager::create(EncryptionOptions::sharedKey("k")));
    zadivur::DataPacket packet;
    packet.mutable_user()->set_payload("secret");
    try {
        kovra::test::await(pair->send(packet), std::chrono::seconds(5));
        ADD_FAILURE() << "the send did not fail";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::encryptionFailed);
        EXPECT_FALSE(error.message());
        ASSERT_TRUE(error.underlyingError());
        try {
            std::rethrow_exception(error.underlyingError());
        } catch (const ParlaneError& cause) {
            EXPECT_EQ(cause.type(), ParlaneErrorType::invalidState);
        }
    }
}

// A leave's wait for buffered reliable data: it goes on while the data drains or the peer is heard
// from, and ends after a stall or at the ceiling.
TEST(LeaveFlushWatch, WaitsWhileThereIsProgressAndStopsOnAStallOrAtTheCeiling)
{
    using std::chrono::milliseconds;
    struct Step {
        int atMs;
        std::uint64_t pending;
        std::uint64_t heard;
        bool keepWaiting;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases {
        { "draining",
            { { 0, 900, 0, true }, { 300, 800, 0, true }, { 600, 700, 0, true }, { 900, 600, 0, true } } },
        { "stuck, peer silent", { { 0, 900, 5, true }, { 400, 900, 5, true }, { 500, 900, 5, false } } },
        { "stuck, peer still acknowledging",
            { { 0, 900, 5, true }, { 400, 900, 6, true }, { 800, 900, 9, true } } },
        { "a rise is no progress", { { 0, 900, 0, true }, { 300, 950, 0, true }, { 500, 940, 0, false } } },
        { "progress, then a stall",
            { { 0, 900, 0, true }, { 300, 100, 0, true }, { 700, 100, 0, true }, { 800, 100, 0, false } } },
        { "ceiling",
            { { 0, 9000, 0, true }, { 400, 8000, 0, true }, { 800, 7000, 0, true },
                { 1000, 6000, 0, false } } },
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
        LeaveFlushWatch watch(start, milliseconds(500), milliseconds(1000));
        for (const auto& step : c.steps)
            EXPECT_EQ(watch.keepWaiting(step.pending, step.heard, start + milliseconds(step.atMs)),
                step.keepWaiting)
                << c.name << " at " << step.atMs << " ms";
    }
}
