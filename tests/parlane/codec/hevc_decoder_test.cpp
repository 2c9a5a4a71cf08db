#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_fallback_decoder.h"
#include "parlane/codec/kovra_hevc_decoder.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/codec/lazy_bgra_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace parlane;
using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::VideoFrameType;

namespace {

// A short real HEVC stream in Annex B form (parameter sets in front of keyframes).
std::vector<EncodedSample> encodeStream(const char* profile, int w, int h, int frames)
{
    CompressionSpec setup;
    setup.width = w;
    setup.height = h;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    session->setProperty(CompressionProperty::profileLevel, std::string(profile));
    session->setProperty(CompressionProperty::averageBitRate, int64_t(4000000));
    std::vector<EncodedSample> samples;
    for (int i = 0; i < frames; ++i) {
        auto picture = PixelBuffer::create(w, h, PixelFormat::Bgra);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* px = picture->planeData(0) + y * picture->planeStride(0) + 4 * x;
                px[0] = uint8_t((x + i) * 3);
                px[1] = uint8_t(y * 2);
                px[2] = (x / 8 + y / 8) % 2 ? 220 : 30;
                px[3] = 255;
            }
        session->encodeFrame(picture, i * 33333, {}, [&](int32_t, uint32_t, const EncodedSample* sample) {
            if (sample)
                samples.push_back(*sample);
        });
    }
    session->completeFrames();
    return samples;
}

EncodedImage imageOf(const NalBytes& bytes, uint32_t rtp, bool key)
{
    EncodedImage image;
    image.buffer = bytes;
    image.timeStamp = rtp;
    image.frameType = key ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta;
    return image;
}

// Splits a keyframe access unit into (parameter sets only, picture units only).
std::pair<NalBytes, NalBytes> splitKeyframe(const NalBytes& unit)
{
    NalBytes sets, picture;
    for (const auto& nalUnit : AnnexB::nalUnits(unit)) {
        const int type = nal::unitType(VideoCodecType::Hevc, nalUnit);
        NalBytes& to = type >= 32 && type <= 34 ? sets : picture;
        to.insert(to.end(), { 0, 0, 0, 1 });
        to.insert(to.end(), nalUnit.begin(), nalUnit.end());
    }
    return { sets, picture };
}

struct DecoderLogCapture {
    std::vector<std::string> lines;
    DecoderLogCapture()
    {
        KovraVideoPolicy::setLog([this](const std::string& line) { lines.push_back(line); });
    }
    ~DecoderLogCapture() { KovraVideoPolicy::setLog(nullptr); }
    int count(const std::string& part) const
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
};

// Stock decoder stand-in that records what reaches it.
class FakeVideoDecoder : public kovra::webrtc::VideoDecoder {
public:
    int result = 7;
    int decodes = 0;
    int starts = 0;
    int releases = 0;
    void setCallback(DecodedFrameCallback) override { }
    int startDecode(int) override { return ++starts, 0; }
    int decode(const EncodedImage&, bool) override { return ++decodes, result; }
    int releaseDecoder() override { return ++releases, 42; }
    std::string implementationName() const override { return "fake"; }
};

} // namespace

TEST(KovraHEVCDecoderTest, DecodesFullChromaToBgraAfterParameterSets)
{
    auto stream = encodeStream(ProfileLevel::hevcMain444, 192, 108, 3);
    ASSERT_EQ(stream.size(), 3u);
    auto [sets, keyPicture] = splitKeyframe(stream[0].data);
    DecoderLogCapture log;
    KovraDecoderPolicy::clear();
    KovraHEVCDecoder decoder;
    std::vector<kovra::webrtc::VideoFrame> frames;
    decoder.setCallback([&](const kovra::webrtc::VideoFrame& frame) { frames.push_back(frame); });

    // A delta frame before any parameter sets is refused and counted.
    EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 3000, false), false), -1);
    EXPECT_EQ(decoder.consecutiveErrors(), 1);
    EXPECT_EQ(log.count("kovraenc: kovradec: decode error 1: no usable VPS/SPS/PPS yet"), 1);
    // Parameter sets alone: accepted, session built, nothing delivered; the same again: no rebuild.
    EXPECT_EQ(decoder.decode(imageOf(sets, 0, true), false), 0);
    EXPECT_EQ(decoder.decode(imageOf(sets, 0, true), false), 0);
    EXPECT_EQ(log.count("session ready 192x108 444 8-bit, output BGRA (full chroma kept)"), 1);
    EXPECT_EQ(KovraDecoderPolicy::lastStreamChroma(), "444");
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(decoder.decode(imageOf(keyPicture, 90000, true), false), 0);
    EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 93000, false), false), 0);
    EXPECT_EQ(decoder.decode(imageOf(stream[2].data, 96000, false), false), 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(decoder.consecutiveErrors(), 0);
    EXPECT_EQ(frames[0].width(), 192);
    EXPECT_EQ(frames[0].height(), 108);
    EXPECT_EQ(frames[0].buffer()->pixelFormat(), kovra::webrtc::VideoPixelFormat::bgra);
    EXPECT_EQ(frames[0].timeStampNs(), 1000000000);
    EXPECT_EQ(KovraDecoderPolicy::lastOutputFormat(), "BGRA");
    EXPECT_EQ(log.count("first frame 192x108 out as BGRA"), 1);
    // The chequerboard edges of the red channel survive at full resolution.
    const uint8_t* row = frames[0].buffer()->planeData(0);
    EXPECT_LT(row[4 * 7 + 2], 80);
    EXPECT_GT(row[4 * 8 + 2], 170);

    // After a release the decoder waits for parameter sets again and logs the first frame anew.
    EXPECT_EQ(decoder.releaseDecoder(), 0);
    EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 0, false), false), -1);
    EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 0);
    EXPECT_EQ(log.count("first frame 192x108"), 2);
    EXPECT_EQ(decoder.implementationName(), "KovraHEVCDecoder(BGRA)");
}

TEST(KovraHEVCDecoderTest, FourTwoZeroStaysYuvAndOtherFormatsBecomeBgraOnceWhenRead)
{
    struct Case {
        const char* profile;
        kovra::webrtc::VideoPixelFormat format;
        const char* lastFormat;
    };
    const Case cases[] = {
        { ProfileLevel::hevcMain, kovra::webrtc::VideoPixelFormat::i420, "y420" },
        { ProfileLevel::hevcMain44410, kovra::webrtc::VideoPixelFormat::bgra, "BGRA" },
        { ProfileLevel::hevcMain10, kovra::webrtc::VideoPixelFormat::bgra, "BGRA" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        auto stream = encodeStream(c.profile, 192, 108, 2);
        ASSERT_EQ(stream.size(), 2u);
        KovraDecoderPolicy::clear();
        KovraHEVCDecoder decoder;
        std::vector<kovra::webrtc::VideoFrame> frames;
        decoder.setCallback([&](const kovra::webrtc::VideoFrame& frame) { frames.push_back(frame); });
        EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 0);
        EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 3000, false), false), 0);
        ASSERT_EQ(frames.size(), 2u);
        const auto& buffer = frames[1].buffer();
        EXPECT_EQ(buffer->pixelFormat(), c.format);
        EXPECT_EQ(KovraDecoderPolicy::lastOutputFormat(), c.lastFormat);
        if (const auto* lazy = dynamic_cast<const LazyBgraFrame*>(buffer.get())) {
            // Converted on the first read, once: every read sees the same picture.
            const auto first = lazy->pixelBuffer();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->format(), PixelFormat::Bgra);
            EXPECT_EQ(lazy->pixelBuffer().get(), first.get());
            EXPECT_EQ(buffer->planeData(0), first->planeData(0));
            if (c.format == kovra::webrtc::VideoPixelFormat::bgra
                && std::string(c.profile) == ProfileLevel::hevcMain44410) {
                // Full chroma: the chequerboard's red edge survives the conversion.
                const uint8_t* row = buffer->planeData(0);
                EXPECT_LT(row[4 * 7 + 2], 80);
                EXPECT_GT(row[4 * 8 + 2], 170);
            }
        } else {
            EXPECT_EQ(c.format, kovra::webrtc::VideoPixelFormat::i420);
            ASSERT_NE(buffer->planeData(0), nullptr);
            ASSERT_NE(buffer->planeData(2), nullptr);
        }
    }
}

// A unit cut short (a packet lost inside it) is refused, not shown as a whole picture, and asks
// for a key frame by its result; the decoder takes the next key frame as before.
TEST(KovraHEVCDecoderTest, AUnitCutShortIsRefusedNotShown)
{
    auto stream = encodeStream(ProfileLevel::hevcMain, 320, 240, 3);
    ASSERT_EQ(stream.size(), 3u);
    DecoderLogCapture log;
    KovraHEVCDecoder decoder;
    int frames = 0;
    decoder.setCallback([&](const kovra::webrtc::VideoFrame&) { ++frames; });
    EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 0);
    EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 3000, false), false), 0);
    NalBytes cut = stream[2].data;
    cut.resize(cut.size() * 6 / 10);
    EXPECT_EQ(decoder.decode(imageOf(cut, 6000, false), false), -1);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(decoder.consecutiveErrors(), 1);
    EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 9000, true), false), 0);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(decoder.consecutiveErrors(), 0);
}

// A whole delta frame whose reference never arrived (frames lost with no mark on the way) is
// withheld rather than drawn over a grey stand-in for the reference, and so are the deltas after
// it, until a key frame: each of them asks for one by its result. Not counted as refusals (the
// decoder works), so the fallback stays off.
TEST(KovraHEVCDecoderTest, ADeltaFrameWithoutItsReferenceIsWithheldUntilAKeyFrame)
{
    auto stream = encodeStream(ProfileLevel::hevcMain444, 192, 108, 6);
    ASSERT_EQ(stream.size(), 6u);
    DecoderLogCapture log;
    KovraHEVCDecoder decoder;
    int frames = 0;
    decoder.setCallback([&](const kovra::webrtc::VideoFrame&) { ++frames; });
    EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 0);
    EXPECT_EQ(decoder.decode(imageOf(stream[1].data, 3000, false), false), 0);
    // stream[2] and stream[3] are lost.
    const int withheld = kovra::webrtc::kVideoCodecOkRequestKeyFrame;
    EXPECT_EQ(decoder.decode(imageOf(stream[4].data, 12000, false), false), withheld);
    EXPECT_EQ(decoder.decode(imageOf(stream[5].data, 15000, false), false), withheld);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(decoder.consecutiveErrors(), 0);
    EXPECT_EQ(log.count("a reference picture is missing"), 1);
    EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 18000, true), false), 0);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(decoder.consecutiveErrors(), 0);
}

TEST(KovraHEVCDecoderTest, RefusalsAreCountedAndLogThrottled)
{
    DecoderLogCapture log;
    KovraHEVCDecoder decoder;
    const NalBytes noStartCode { 1, 2, 3, 4 };
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(decoder.decode(imageOf(noStartCode, 0, false), false), -1);
    EXPECT_EQ(decoder.consecutiveErrors(), 100);
    EXPECT_EQ(log.count("decode error "), 5); // 1, 2, 3, 50, 100
    EXPECT_EQ(log.count("decode error 50: an access unit with no NAL units"), 1);
    EXPECT_EQ(log.count("decode error 4:"), 0);

    struct Case {
        uint32_t rtp;
        int64_t ns;
    };
    for (const auto& c : { Case { 90000, 1000000000 }, Case { 4294967295u, 47721858833333 }, Case { 0, 0 } })
        EXPECT_EQ(KovraHEVCDecoder::timeStampNs(c.rtp), c.ns);
}

TEST(KovraFallbackDecoderTest, SwitchesOnTheSixthRefusalInARow)
{
    auto stream = encodeStream(ProfileLevel::hevcMain, 64, 64, 1);
    ASSERT_EQ(stream.size(), 1u);
    const NalBytes junk { 1, 2, 3 };
    struct Case {
        bool sixthIsKey;
        int sixthResult;
        int stockDecodesAfterSixth;
    };
    for (const auto& c : { Case { false, -1, 0 }, Case { true, 7, 1 } }) {
        DecoderLogCapture log;
        KovraDecoderPolicy::clear();
        auto stock = std::make_unique<FakeVideoDecoder>();
        auto* fake = stock.get();
        KovraFallbackDecoder decoder(std::make_shared<KovraHEVCDecoder>(), std::move(stock));
        decoder.startDecode(2);
        EXPECT_EQ(fake->starts, 1);
        // Five refusals, a picture, five refusals: the count restarted, no switch.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(decoder.decode(imageOf(junk, 0, false), false), -1);
        EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(decoder.decode(imageOf(junk, 0, false), false), -1);
        EXPECT_FALSE(decoder.usingStock());
        EXPECT_EQ(fake->decodes, 0);
        // The sixth in a row switches.
        EXPECT_EQ(decoder.decode(imageOf(junk, 0, c.sixthIsKey), false), c.sixthResult);
        EXPECT_TRUE(decoder.usingStock());
        EXPECT_EQ(fake->decodes, c.stockDecodesAfterSixth);
        EXPECT_TRUE(KovraDecoderPolicy::fallbackEngaged());
        EXPECT_EQ(log.count("kovradec: FALLBACK to the stock decoder after 6 refused frames in a row"), 1);
        EXPECT_EQ(decoder.decode(imageOf(stream[0].data, 0, true), false), 7);
        EXPECT_EQ(decoder.releaseDecoder(), 42);
        EXPECT_EQ(decoder.implementationName(), "stock HEVC decoder (Kovra decoder fell back)");
    }
}

TEST(KovraVideoDecoderFactoryTest, H265GetsTheOwnDecoderUnlessSwitchedOff)
{
    struct Case {
        const char* name;
        const char* stockEnv;
        bool own;
    };
    const Case cases[] = {
        { "H265", nullptr, true },
        { "h265", nullptr, true },
        { "HEVC", nullptr, false },
        { "H264", nullptr, false },
        { "H265", "1", false },
    };
    KovraVideoDecoderFactory factory;
    for (const auto& c : cases) {
        if (c.stockEnv)
            setenv("KOVRA_STOCK_DECODER", c.stockEnv, 1);
        else
            unsetenv("KOVRA_STOCK_DECODER");
        DecoderLogCapture log;
        KovraDecoderPolicy::setFallback(true);
        auto decoder = factory.createDecoder(kovra::webrtc::VideoCodecInfo { c.name, {} });
        EXPECT_EQ(dynamic_cast<KovraFallbackDecoder*>(decoder.get()) != nullptr, c.own) << c.name;
        EXPECT_EQ(KovraDecoderPolicy::fallbackEngaged(), !c.own) << c.name; // cleared by an own decoder
        EXPECT_EQ(
            log.count("kovraenc: kovradec: creating the Kovra HEVC decoder (BGRA output)"), c.own ? 1 : 0);
    }
    unsetenv("KOVRA_STOCK_DECODER");
}
