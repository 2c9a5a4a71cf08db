// An outside bandwidth estimate steers the encoder's target and the rate actually sent.
#include "peer_pair.h"

#include <QElapsedTimer>

namespace kovra::webrtc::test {
namespace {

// Pushes noise pictures (which take every bit the encoder is allowed) at 30 fps for `ms`.
void pushNoise(VideoSource& source, int ms)
{
    static uint32_t state = 12345;
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < ms / 33 + 1; ++n) {
        auto buffer = PlanarBuffer::create(640, 360);
        for (int p = 0; p < 3; ++p) {
            uint8_t* data = buffer->mutablePlaneData(p);
            const size_t size = size_t(buffer->planeStride(p)) * (p == 0 ? 360 : 180);
            for (size_t i = 0; i < size; i += 4) {
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                std::memcpy(data + i, &state, std::min<size_t>(4, size - i));
            }
        }
        source.pushFrame(VideoFrame(buffer, VideoRotation::rotation0, clock.nsecsElapsed()));
        waitUntil([&] { return clock.elapsed() >= (n + 1) * 33; }, 100);
    }
}

struct Sent {
    double bytes = 0, target = -1;
};

Sent outbound(PeerConnection& pc)
{
    Sent out;
    const auto report = fetch(pc);
    for (auto* s : report.ofType("outbound-rtp")) {
        out.bytes += s->number("bytesSent").value_or(0);
        if (auto t = s->number("targetBitrate"))
            out.target = *t;
    }
    return out;
}

// Bits per second sent while pushing noise for `ms`.
double sendRate(PeerPair& pair, VideoSource& source, int ms)
{
    const Sent before = outbound(*pair.a);
    QElapsedTimer clock;
    clock.start();
    pushNoise(source, ms);
    const Sent after = outbound(*pair.a);
    return (after.bytes - before.bytes) * 8 * 1000 / double(clock.elapsed());
}

TEST(BandwidthEstimate, OutsideValuesSteerTheEncoderAndAreCheckedFirst)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(false);
    pair.a->addTrack(factory.createVideoTrack(source), { "s" });
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    pushNoise(*source, 500);

    // Refused values change nothing.
    const double targetBefore = outbound(*pair.a).target;
    EXPECT_FALSE(pair.a->setBandwidthEstimate(500'000, 100'000, std::nullopt));
    EXPECT_FALSE(pair.a->setBandwidthEstimate(-1, std::nullopt, std::nullopt));
    EXPECT_FALSE(pair.a->setBandwidthEstimate(std::nullopt, std::nullopt, 0));
    EXPECT_EQ(outbound(*pair.a).target, targetBefore);

    ASSERT_TRUE(pair.a->setBandwidthEstimate(200'000, 300'000, 400'000));
    EXPECT_EQ(outbound(*pair.a).target, 300'000);
    pushNoise(*source, 1000); // the encoder settles on the new rate
    const double low = sendRate(pair, *source, 2000);
    const double lowTarget = outbound(*pair.a).target;
    EXPECT_GE(lowTarget, 200'000); // feedback moves it, within the bounds
    EXPECT_LE(lowTarget, 400'000);
    EXPECT_LT(low, 600'000);

    ASSERT_TRUE(pair.a->setBandwidthEstimate(std::nullopt, 3'000'000, std::nullopt));
    EXPECT_EQ(outbound(*pair.a).target, 3'000'000);
    pushNoise(*source, 1000);
    const double high = sendRate(pair, *source, 2000);
    EXPECT_GT(high, 3 * low);
    EXPECT_GT(high, 1'500'000);

    pair.a->close();
    EXPECT_FALSE(pair.a->setBandwidthEstimate(std::nullopt, 1'000'000, std::nullopt));
}

} // namespace
} // namespace kovra::webrtc::test
