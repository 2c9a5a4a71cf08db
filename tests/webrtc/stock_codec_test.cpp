// The stock encoders on their own (every frame comes out, also those the codec holds back) and
// each stock codec end to end between two loopback peers.
#include "peer_pair.h"

#include <QElapsedTimer>

#include <mutex>

namespace kovra::webrtc::test {
namespace {

const char* const kCodecs[] = { "H264", "H265" };

TEST(StockEncoder, EveryFrameComesOutAndReleaseDrainsTheRest)
{
    for (const char* name : kCodecs) {
        DefaultVideoEncoderFactory factory;
        auto encoder = factory.createEncoder({ name, {} });
        ASSERT_TRUE(encoder) << name;
        std::mutex m;
        std::vector<EncodedImage> out;
        encoder->setCallback([&](const EncodedImage& image) {
            std::lock_guard lock(m);
            out.push_back(image);
        });
        VideoEncoderSettings settings;
        settings.name = name;
        settings.width = 640;
        settings.height = 360;
        settings.startBitrateKbps = 1000;
        ASSERT_EQ(encoder->startEncode(settings, 2), kVideoCodecOk);
        constexpr int kFrames = 30;
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < kFrames; ++n) {
            auto buffer = PlanarBuffer::create(640, 360);
            std::fill_n(buffer->mutablePlaneData(0), 640 * 90, uint8_t(n * 8));
            const std::vector<VideoFrameType> types { n == 20 ? VideoFrameType::videoFrameKey
                                                              : VideoFrameType::videoFrameDelta };
            ASSERT_EQ(encoder->encode(VideoFrame(buffer, VideoRotation::rotation0, n * 33'333'333LL), types),
                kVideoCodecOk)
                << name << " frame " << n;
        }
        // A codec that held frames back would have stalled each call for its wait time.
        EXPECT_LT(clock.elapsed(), 10'000) << name;
        encoder->releaseEncoder();
        std::lock_guard lock(m);
        ASSERT_EQ(out.size(), size_t(kFrames)) << name;
        for (int n = 0; n < kFrames; ++n) {
            EXPECT_EQ(out[n].timeStampNs, n * 33'333'333LL) << name << " in order";
            EXPECT_EQ(out[n].encodedWidth, 640) << name;
        }
        EXPECT_EQ(out[0].frameType, VideoFrameType::videoFrameKey) << name;
        EXPECT_EQ(out[20].frameType, VideoFrameType::videoFrameKey) << name << " asked-for key frame";
        EXPECT_EQ(out[21].frameType, VideoFrameType::videoFrameDelta) << name;
    }
}

// The send stream hands the encoder its frame-rate ceiling; the screen may change less often. The
// rate is spent over the frames' own times: a 60 fps ceiling on a 30 fps screen gets the rate a
// 30 fps one does, not half of it.
TEST(StockEncoder, H264SpendsItsRateOverTheFramesOwnTimesWhateverTheCeiling)
{
    constexpr int kWidth = 640, kHeight = 360, kFrames = 60, kKbps = 1500;
    const auto bytesAt = [](uint32_t ceilingFps) {
        DefaultVideoEncoderFactory factory;
        auto encoder = factory.createEncoder({ "H264", {} });
        std::mutex m;
        std::vector<size_t> sizes;
        encoder->setCallback([&](const EncodedImage& image) {
            std::lock_guard lock(m);
            sizes.push_back(image.buffer.size());
        });
        VideoEncoderSettings settings;
        settings.name = "H264";
        settings.width = kWidth;
        settings.height = kHeight;
        settings.startBitrateKbps = kKbps;
        settings.maxFramerate = ceilingFps;
        EXPECT_EQ(encoder->startEncode(settings, 2), kVideoCodecOk);
        encoder->setBitrate(kKbps, ceilingFps);
        uint32_t seed = 1;
        for (int n = 0; n < kFrames; ++n) {
            // Fresh noise: content that needs more than the rate.
            auto buffer = PlanarBuffer::create(kWidth, kHeight);
            for (int p = 0; p < 3; ++p) {
                uint8_t* data = buffer->mutablePlaneData(p);
                const int rows = p == 0 ? kHeight : kHeight / 2;
                for (int i = 0; i < buffer->planeStride(p) * rows; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    data[i] = uint8_t(seed >> 24);
                }
            }
            EXPECT_EQ(encoder->encode(VideoFrame(buffer, VideoRotation::rotation0, n * 33'333'333LL),
                          { VideoFrameType::videoFrameDelta }),
                kVideoCodecOk);
        }
        encoder->releaseEncoder();
        std::lock_guard lock(m);
        EXPECT_EQ(sizes.size(), size_t(kFrames));
        size_t total = 0;
        for (size_t i = 20; i < sizes.size(); ++i) // past the opening key frame and its settling
            total += sizes[i];
        return double(total);
    };
    const double atScreenRate = bytesAt(30);
    const double underCeiling = bytesAt(60);
    EXPECT_GT(underCeiling, 0.8 * atScreenRate)
        << "60 fps ceiling " << underCeiling << " bytes, 30 fps " << atScreenRate << " bytes";
}

// After a loss the decoder would conceal: grey or smeared pictures until the next key frame. The
// stock decoder hands none of them on and asks for a key frame; the key frame restores the picture.
// A unit can be lost whole (the next one is marked as after a gap) or cut short by a packet lost
// inside it with nothing to mark the gap: H.265 refuses such a unit rather than decoding it as whole.
TEST(StockDecoder, PicturesAfterALossWaitForTheNextKeyFrame)
{
    struct Road {
        const char* codec;
        bool cut; ///< unit 10 cut short and decoded, not lost whole
    };
    for (const Road road : { Road { "H264", false }, Road { "H265", false }, Road { "H265", true } }) {
        const std::string name = std::string(road.codec) + (road.cut ? " cut" : " lost");
        DefaultVideoEncoderFactory encoders;
        auto encoder = encoders.createEncoder({ road.codec, {} });
        ASSERT_TRUE(encoder) << name;
        std::mutex m;
        std::vector<EncodedImage> stream;
        encoder->setCallback([&](const EncodedImage& image) {
            std::lock_guard lock(m);
            stream.push_back(image);
        });
        VideoEncoderSettings settings;
        settings.name = road.codec;
        settings.width = 320;
        settings.height = 240;
        settings.startBitrateKbps = 2000;
        ASSERT_EQ(encoder->startEncode(settings, 1), kVideoCodecOk);
        constexpr int kFrames = 30, kLost = 10, kKey = 20;
        for (int n = 0; n < kFrames; ++n) {
            auto buffer = PlanarBuffer::create(320, 240);
            uint8_t* luma = buffer->mutablePlaneData(0);
            for (int y = 0; y < 240; ++y) // every row changes each frame, so each unit spans them all
                for (int x = 0; x < 320; ++x)
                    luma[y * buffer->planeStride(0) + x] = uint8_t((x * 3 + y * 5 + n * 9) ^ (x * y / 32));
            encoder->encode(VideoFrame(buffer, VideoRotation::rotation0, (n + 1) * 33'333'333LL),
                { n == kKey ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta });
        }
        encoder->releaseEncoder();
        std::lock_guard lock(m);
        ASSERT_EQ(stream.size(), size_t(kFrames)) << name;
        ASSERT_EQ(stream[kKey].frameType, VideoFrameType::videoFrameKey) << name;
        if (road.cut)
            stream[kLost].buffer.resize(stream[kLost].buffer.size() * 6 / 10);

        DefaultVideoDecoderFactory decoders;
        auto decoder = decoders.createDecoder({ road.codec, {} });
        ASSERT_TRUE(decoder) << name;
        std::vector<int64_t> shown;
        decoder->setCallback([&](const VideoFrame& frame) { shown.push_back(frame.timeStampNs()); });
        ASSERT_EQ(decoder->startDecode(1), kVideoCodecOk);
        for (int n = 0; n < kFrames; ++n) {
            if (n == kLost && !road.cut)
                continue;
            const int rc = decoder->decode(stream[n], n == kLost + 1 && !road.cut);
            const int expected = n == kLost ? kVideoCodecError
                : n > kLost && n < kKey     ? kVideoCodecOkRequestKeyFrame
                                            : kVideoCodecOk;
            EXPECT_EQ(rc, expected) << name << " frame " << n;
        }
        decoder->releaseDecoder();
        std::vector<int64_t> expected;
        for (int n = 0; n < kFrames; ++n)
            if (n < kLost || n >= kKey)
                expected.push_back(stream[n].timeStampNs);
        EXPECT_EQ(shown, expected) << name;
    }
}

// A sender switched to a codec before negotiating sends it; the receiver decodes a steady stream.
TEST(StockCodecs, EachCodecDeliversASteadyStreamAcrossPeers)
{
    PeerConnectionFactory factory;
    for (const char* name : kCodecs) {
        PeerPair pair(factory);
        auto source = factory.createVideoSource(false);
        auto transceiver = pair.a->addTransceiver(
            factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        std::vector<RtpCodecCapability> preferred;
        for (const auto& c : factory.rtpSenderCapabilities(MediaKind::video).codecs)
            if (c.name == name)
                preferred.insert(preferred.begin(), c);
            else
                preferred.push_back(c);
        transceiver->setCodecPreferences(preferred);
        ASSERT_TRUE(pair.negotiate()) << name;
        EXPECT_NE(pair.a->localDescription()->sdp().find(std::string(name) + "/90000"), std::string::npos);
        ASSERT_TRUE(pair.waitConnected()) << name;
        ASSERT_TRUE(pushFramesUntil(
            *source, 640, 360, [&] { return !pair.db.receivers.empty(); }, 300))
            << name;
        auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers[0]->track());
        ASSERT_TRUE(remote);
        CountingRenderer renderer;
        remote->addRenderer(&renderer);
        ASSERT_TRUE(pushFramesUntil(
            *source, 640, 360, [&] { return renderer.frames > 0; }, 300))
            << name;
        // Two seconds at 30 fps after the first picture: the stream keeps flowing (a codec that
        // stalls on the frames it holds back delivers a handful). A loaded machine drops some
        // (and a lost packet withholds pictures until the next key frame), so half is the floor.
        const int start = renderer.frames;
        pushFramesUntil(
            *source, 640, 360, [] { return false; }, 60);
        waitUntil([&] { return renderer.frames - start >= 55; }, 10000);
        EXPECT_GE(renderer.frames - start, 30) << name;
        EXPECT_EQ(renderer.width, 640) << name;
        // The media stack's receive statistics can trail the decoded pictures on a loaded machine.
        std::string decoder, seen;
        for (int attempt = 0; attempt < 20 && decoder.empty(); ++attempt) {
            if (attempt > 0)
                waitUntil([] { return false; }, 250);
            const auto report = fetch(*pair.b);
            seen.clear();
            for (auto* s : report.ofType("inbound-rtp")) {
                if (auto v = s->text("decoderImplementation"))
                    decoder = *v;
                seen += " [" + s->id + " ssrc " + std::to_string(s->number("ssrc").value_or(-1)) + " decoded "
                    + std::to_string(s->number("framesDecoded").value_or(-1)) + "]";
            }
        }
        EXPECT_FALSE(decoder.empty()) << name << ": inbound-rtp entries:" << seen;

        EXPECT_EQ(decoder, std::string(name) == "H265" ? "libavcodec hevc" : "libavcodec h264");
        remote->removeRenderer(&renderer);

        // Once negotiated, the codec stays.
        EXPECT_THROW(transceiver->setCodecPreferences({ preferred.back() }), WebRtcError) << name;
    }
}

} // namespace
} // namespace kovra::webrtc::test
