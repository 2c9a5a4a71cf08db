// Typed statistics read from reports of a real video call between two peer connections on 127.0.0.1.
#include "parlane/types/track_statistics.h"
#include "support/event_pump.h"
#include "webrtc/peer_pair.h"
#include "webrtc/runtime.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace parlane;
using namespace kovra::webrtc;
using kovra::webrtc::test::PeerPair;
using kovra::webrtc::test::waitUntil;

namespace {

// Pushes up to `count` frames at about 30 fps while the event loop runs, stopping early when `done()`.
template <typename Pred> void pushFrames(VideoSource& source, int count, Pred done)
{
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < count && !done(); ++n) {
        auto buffer = PlanarBuffer::create(320, 180);
        std::fill_n(buffer->mutablePlaneData(0), 320 * 45, static_cast<uint8_t>(n * 8));
        source.pushFrame(kovra::webrtc::VideoFrame(buffer, VideoRotation::rotation0, clock.nsecsElapsed()));
        const qint64 due = (n + 1) * 33;
        kovra::test::pumpUntilUnscaled(
            [&] { return clock.elapsed() >= due; }, std::chrono::milliseconds(100));
    }
}

std::vector<kovra::webrtc::Statistics> entriesOf(const StatisticsReport& report)
{
    std::vector<kovra::webrtc::Statistics> entries;
    for (const auto& [id, entry] : report.statistics) {
        entries.push_back(entry);
    }
    return entries;
}

template <typename Target> StatisticsReport fetch(PeerConnection& pc, const std::shared_ptr<Target>& target)
{
    std::optional<StatisticsReport> out;
    pc.statistics(target, [&](StatisticsReport r) { out = std::move(r); });
    waitUntil([&] { return out.has_value(); });
    return out.value_or(StatisticsReport {});
}

} // namespace

TEST(StatisticsLoopbackTest, SenderAndReceiverReportsBecomeLinkedSnapshots)
{
    kovra::webrtc::initialize();
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    auto track = factory.createVideoTrack(source);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    auto sender = pair.a->addTransceiver(track, init)->sender();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    pushFrames(*source, 150, [&] { return !pair.db.receivers.empty(); });
    ASSERT_FALSE(pair.db.receivers.empty());
    pushFrames(*source, 30, [] { return false; });

    const auto firstReport = fetch(*pair.a, sender);
    const auto first = std::make_shared<const TrackStatistics>(entriesOf(firstReport), nullptr);
    ASSERT_FALSE(first->outboundRtpStream.empty());
    const auto& outbound = *first->outboundRtpStream.front();
    EXPECT_EQ(outbound.kind, "video");
    ASSERT_TRUE(outbound.bytesSent);
    EXPECT_GT(*outbound.bytesSent, 0u);
    ASSERT_TRUE(outbound.packetsSent);
    EXPECT_GT(*outbound.packetsSent, 0u);
    EXPECT_TRUE(outbound.ssrc);
    EXPECT_GT(outbound.timestamp(), 0);
    EXPECT_FALSE(outbound.previous());

    pushFrames(*source, 15, [] { return false; });
    const TrackStatistics second(entriesOf(fetch(*pair.a, sender)), first);
    ASSERT_FALSE(second.outboundRtpStream.empty());
    const auto& later = *second.outboundRtpStream.front();
    ASSERT_EQ(later.previous(), first->outboundRtpStream.front());
    EXPECT_GE(later.bytesSent.value_or(0), *outbound.bytesSent);
    EXPECT_GE(later.timestamp(), outbound.timestamp());

    const auto receiver = pair.db.receivers.front();
    const TrackStatistics received(entriesOf(fetch(*pair.b, receiver)), nullptr);
    ASSERT_FALSE(received.inboundRtpStream.empty());
    const auto& inbound = *received.inboundRtpStream.front();
    EXPECT_EQ(inbound.kind, "video");
    ASSERT_TRUE(inbound.bytesReceived);
    EXPECT_GT(*inbound.bytesReceived, 0u);
    EXPECT_TRUE(inbound.packetsReceived);

    // Every entry of the report of a known type became a record of its class: nothing was misread as
    // unknown, and no record kept a member of the wrong form.
    for (const auto& [id, entry] : firstReport.statistics) {
        const auto record = toParlaneType(entry, nullptr);
        if (statisticsTypeFromString(entry.type) && entry.type != "media-source") {
            ASSERT_TRUE(record) << entry.type;
            EXPECT_EQ(record->id(), id);
        }
    }
}
