// H.265 between two loopback peer connections built on the product's codec factories: BGRA
// pictures pushed on one side come out of the product's decoder on the other at their size; the
// product's encoder does the encoding while the video policy asks for 4:4:4 or 10-bit (and then
// one-pixel chroma detail survives the call at 4:4:4), the stock encoder otherwise.
#include "codec_test_support.h"
#include "hevc_call_support.h"
#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>

using namespace parlane::test;
using namespace kovra::webrtc;
using kovra::webrtc::test::PeerPair;

namespace {

struct CallCase {
    bool chroma444;
    bool tenBit;
    bool productEncoder;
    std::optional<parlane::ObservedProfile> observed; // what the product encoder read back from its SPS
    bool columnsKept; // one-pixel chroma detail arrives
};

const CallCase kCalls[] = {
    { true, true, true, parlane::ObservedProfile { "444", 10 }, true },
    { false, true, true, parlane::ObservedProfile { "420", 10 }, false },
    { false, false, false, std::nullopt, false },
};

constexpr int kWidth = 640;
constexpr int kHeight = 360;

} // namespace

TEST(HevcCall, ProductCodecsCarryH265BetweenLoopbackPeers)
{
    initialize();
    for (const auto& tc : kCalls) {
        const std::string label = std::string(tc.chroma444 ? "444" : "420") + (tc.tenBit ? "/10" : "/8");
        SCOPED_TRACE(label);
        PolicyScope policy(tc.chroma444, tc.tenBit);
        LogCapture log;
        auto encoders = std::make_shared<WatchedEncoderFactory>();
        PeerConnectionFactory factory(encoders, std::make_shared<parlane::KovraVideoDecoderFactory>());
        PeerPair pair(factory);
        auto source = factory.createVideoSource(true);
        RtpTransceiverInit init { RtpTransceiverDirection::sendOnly, { "screen" }, {} };
        init.sendEncodings = { RtpEncodingParameters {} };
        init.sendEncodings[0].maxBitrateBps = 4'000'000;
        auto transceiver = pair.a->addTransceiver(factory.createVideoTrack(source), init);
        // The layer sends the first codec of the section; H.264 leads unless H.265 is preferred.
        transceiver->setCodecPreferences(
            preferring(factory.rtpSenderCapabilities(MediaKind::video).codecs, "H265"));
        ASSERT_TRUE(pair.negotiate());
        ASSERT_NE(pair.a->localDescription()->sdp().find("H265/90000"), std::string::npos);
        ASSERT_TRUE(pair.waitConnected());

        ASSERT_TRUE(pumpStripes(
            *source, kWidth, kHeight, [&] { return !pair.db.receivers.empty(); }, kPatientFrames));
        auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers[0]->track());
        ASSERT_TRUE(remote);
        KeepingRenderer renderer;
        remote->addRenderer(&renderer);
        pumpStripes(
            *source, kWidth, kHeight, [&] { return renderer.count() >= 20; }, kPatientFrames);
        EXPECT_GE(renderer.count(), 20);

        // The encoder the layer asked for: the product's one over the stock one, or the stock one.
        EXPECT_EQ(encoders->created(), 1);
        const std::string encoderName = statText(*pair.a, "outbound-rtp", "encoderImplementation");
        if (tc.productEncoder) {
            auto* fallback = encoders->lastFallback();
            ASSERT_TRUE(fallback);
            EXPECT_FALSE(fallback->usingStock());
            EXPECT_GE(fallback->kovra().frames(), 20);
            EXPECT_GE(fallback->kovra().keyframes(), 1);
            EXPECT_EQ(fallback->kovra().errors(), 0);
            EXPECT_EQ(encoderName.rfind("KovraHEVC(", 0), 0u) << encoderName;
            EXPECT_EQ(log.count("creating Kovra HEVC encoder"), 1) << log.all();
            EXPECT_TRUE(
                log.has("start 640x360 profile=" + label.substr(0, 3) + "/" + label.substr(4) + "bit"))
                << log.all();
            EXPECT_FALSE(parlane::KovraVideoPolicy::fallbackEngaged());
        } else {
            EXPECT_EQ(encoders->lastFallback(), nullptr);
            EXPECT_EQ(encoderName.find("Kovra"), std::string::npos) << encoderName;
            EXPECT_TRUE(log.has("created the stock H265 encoder")) << log.all();
        }
        EXPECT_EQ(parlane::KovraVideoPolicy::observed(), tc.observed);

        // Every H.265 stream is decoded by the product's decoder at the sent size: 8-bit 4:2:0 stays
        // I420 (so it holds no one-pixel chroma detail by construction), the rest becomes BGRA.
        EXPECT_EQ(
            statText(*pair.b, "inbound-rtp", "decoderImplementation"), "KovraHEVCDecoder(BGRA)");
        EXPECT_TRUE(log.has("kovradec: creating the Kovra HEVC decoder")) << log.all();
        EXPECT_FALSE(parlane::KovraDecoderPolicy::fallbackEngaged());
        auto picture = renderer.newest();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), kWidth);
        EXPECT_EQ(picture->height(), kHeight);
        const bool planar420 = !tc.chroma444 && !tc.tenBit;
        ASSERT_EQ(picture->pixelFormat(), planar420 ? VideoPixelFormat::i420 : VideoPixelFormat::bgra);
        const double contrast = renderer.contrast();
        if (tc.columnsKept) {
            EXPECT_GT(contrast, 120) << "full chroma lost on the way";
        } else if (!planar420) {
            EXPECT_LT(contrast, 60) << "4:2:0 cannot hold one-pixel chroma detail";
        }
        remote->removeRenderer(&renderer);
        pair.a->close();
        pair.b->close();
    }
}
