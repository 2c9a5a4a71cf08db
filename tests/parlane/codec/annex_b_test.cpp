#include "parlane/codec/annex_b.h"
#include "parlane/codec/kovra_video_policy.h"
#include "platform/video_compression.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(AnnexBTest, SplitsOnThreeAndFourByteStartCodes)
{
    struct Case {
        NalBytes stream;
        std::vector<NalBytes> units;
    };
    const Case cases[] = {
        { { 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42 }, { { 0x40, 1 }, { 0x42 } } },
        { { 9, 9, 0, 0, 1, 0x26 }, { { 0x26 } } }, // leading bytes dropped
        { { 0, 0, 1, 0, 0, 1, 0x26 }, { { 0x26 } } }, // empty unit skipped
        { { 0, 0, 1, 0x26, 0, 0, 0, 0, 1, 0x28 },
            { { 0x26, 0 }, { 0x28 } } }, // zero before a 4-byte code stays
        { { 0, 0, 3, 0x26 }, {} },
        { { 0, 0 }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnnexB::nalUnits(c.stream), c.units);
}

TEST(AnnexBTest, LengthPrefixedConversionConsumesExactly)
{
    struct Case {
        NalBytes source;
        int prefix;
        bool ok;
    };
    const Case cases[] = {
        { { 0, 0, 0, 2, 0x26, 1, 0, 0, 0, 1, 0x02 }, 4, true },
        { { 2, 0x26, 1 }, 1, true },
        { { 0, 3, 0x26, 1 }, 2, false }, // past the end
        { { 0, 0, 0, 0 }, 4, false }, // zero length
        { { 0, 1, 0x26, 0 }, 2, false }, // leftover byte
        { {}, 4, false },
    };
    for (const auto& c : cases) {
        NalBytes out;
        EXPECT_EQ(appendAnnexB(c.source.data(), c.source.size(), c.prefix, out), c.ok);
    }
    NalBytes out;
    const NalBytes source { 0, 0, 0, 2, 0x26, 1 };
    ASSERT_TRUE(appendAnnexB(source.data(), source.size(), 4, out));
    EXPECT_EQ(out, (NalBytes { 0, 0, 0, 1, 0x26, 1 }));
}

TEST(AnnexBTest, BitReaderDropsEmulationBytesAndReadsExpGolomb)
{
    BitReader r(NalBytes { 0, 0, 3, 1, 0xA0 });
    EXPECT_EQ(r.payload(), (NalBytes { 0, 0, 1, 0xA0 }));
    EXPECT_EQ(r.bits(24), 1u);
    EXPECT_EQ(r.ue(), 0u); // leading 1
    EXPECT_EQ(r.ue(), 1u); // 010
    EXPECT_FALSE(r.overran());
    EXPECT_EQ(r.bits(8), 0u);
    EXPECT_TRUE(r.overran());
    EXPECT_EQ(BitReader(NalBytes { 0, 0, 3 }).payload(), (NalBytes { 0, 0 }));
}

// SPS of real streams: every chroma format and depth the encoder makes is read back as asked.
TEST(AnnexBTest, SpsOfEncodedStreamsCertifiesChromaAndDepth)
{
    using namespace kovra::platform;
    struct Case {
        const char* profile;
        const char* chroma;
        int depth;
    };
    const Case cases[] = {
        { ProfileLevel::hevcMain, "420", 8 },
        { ProfileLevel::hevcMain10, "420", 10 },
        { ProfileLevel::hevcMain444, "444", 8 },
        { ProfileLevel::hevcMain44410, "444", 10 },
    };
    std::vector<std::string> lines;
    KovraVideoPolicy::setLog([&](const std::string& line) { lines.push_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        CompressionSpec setup;
        setup.width = 64;
        setup.height = 64;
        setup.lengthPrefixed = true;
        setup.queueing = CompressionSpec::Queueing::everyFrame;
        auto session = VideoCompressionSession::create(setup);
        ASSERT_TRUE(session);
        ASSERT_EQ(
            session->setProperty(CompressionProperty::profileLevel, std::string(c.profile)), VideoStatus::ok);
        auto picture = PixelBuffer::create(64, 64, PixelFormat::Bgra);
        picture->fillBlack();
        std::vector<NalBytes> sets;
        session->encodeFrame(picture, 0, {}, [&](int32_t, uint32_t, const EncodedSample* sample) {
            if (sample)
                sets = sample->parameterSets;
        });
        ASSERT_TRUE(session->completeFrames());
        ASSERT_EQ(sets.size(), 3u);
        KovraVideoPolicy::resetReports();
        noteProfile(sets[1]);
        EXPECT_EQ(KovraVideoPolicy::observed(), (ObservedProfile { c.chroma, c.depth }));
        // Cut short before the depth: nothing certified.
        KovraVideoPolicy::resetReports();
        noteProfile(NalBytes(sets[1].begin(), sets[1].begin() + 6));
        EXPECT_FALSE(KovraVideoPolicy::observed());
    }
    KovraVideoPolicy::setLog(nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back(), "kovraenc: keyframe SPS: NOT READ (ran past the end of the SPS; nothing certified)");
    EXPECT_EQ(lines.front().rfind("kovraenc: keyframe SPS: profile_idc=1 chroma=420 depth=8", 0), 0u);
}
