// The sender bitrate cap on a real peer connection's sender.

#include "parlane/codec/kovra_sender_bitrate.h"
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <limits>

using namespace parlane;
using namespace kovra::webrtc;

namespace {

struct NullDelegate : PeerConnectionDelegate { };

} // namespace

TEST(SenderBitrateTest, CapsEveryEncodingAndRefusesWhatItCannotApply)
{
    PeerConnectionFactory factory;
    NullDelegate delegate;
    auto pc = factory.createPeerConnection(Configuration {}, {}, &delegate);
    ASSERT_TRUE(pc);
    auto track = factory.createVideoTrack(factory.createVideoSource(true));
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    for (const char* rid : { "q", "h", "f" }) {
        RtpEncodingParameters encoding;
        encoding.rid = rid;
        encoding.maxFramerate = 30;
        init.sendEncodings.push_back(encoding);
    }
    auto sender = pc->addTransceiver(track, init)->sender();
    ASSERT_TRUE(sender);
    const auto before = sender->parameters();
    ASSERT_EQ(before.encodings.size(), 3u);

    EXPECT_FALSE(kovraSetMaxBitrate(nullptr, 4000000)); // not published
    EXPECT_FALSE(kovraSetMaxBitrate(sender, 0));
    EXPECT_FALSE(kovraSetMaxBitrate(sender, -5));
    EXPECT_EQ(sender->parameters().encodings, before.encodings);

    struct Step {
        int64_t bps;
        int stored;
    };
    const Step steps[] = {
        { 4000000, 4000000 },
        { 2000000, 2000000 }, // the later call wins
        { int64_t(std::numeric_limits<int>::max()) + 10, std::numeric_limits<int>::max() },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bps);
        EXPECT_TRUE(kovraSetMaxBitrate(sender, step.bps));
        const auto after = sender->parameters();
        ASSERT_EQ(after.encodings.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(after.encodings[i].maxBitrateBps, step.stored);
            // Nothing else of the encoding changes.
            auto expected = before.encodings[i];
            expected.maxBitrateBps = step.stored;
            EXPECT_EQ(after.encodings[i], expected);
        }
    }
    pc->close();
}
