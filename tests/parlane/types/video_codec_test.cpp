#include "parlane/types/video_codec.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(VideoCodecTest, LookupsReturnTheSharedDescriptors)
{
    struct Row {
        const char* text;
        const VideoCodec* expected;
    };
    const Row byName[] = {
        { "H264", &VideoCodec::h264() },
        { "h264", &VideoCodec::h264() },
        { "AV1", &VideoCodec::av1() },
        { "h26", nullptr },
        { " h264", nullptr },
        { "", nullptr },
    };
    for (const auto& row : byName) {
        EXPECT_EQ(VideoCodec::from(row.text), row.expected) << row.text;
    }
    const Row byMime[] = {
        { "video/VP9", &VideoCodec::vp9() },
        { "VIDEO/AV1", &VideoCodec::av1() },
        { "video//h265", &VideoCodec::h265() },
        { "/video/h264", &VideoCodec::h264() },
        { "video/h264/extra", &VideoCodec::h264() },
        { "video", nullptr },
        { "audio/opus", nullptr },
        { "", nullptr },
        { "//", nullptr },
    };
    for (const auto& row : byMime) {
        EXPECT_EQ(VideoCodec::fromMimeType(row.text), row.expected) << row.text;
    }
}

TEST(VideoCodecTest, EqualityIsByNameAlone)
{
    const VideoCodec custom("vp8", false, true);
    EXPECT_EQ(custom, VideoCodec::vp8());
    EXPECT_EQ(custom.hash(), VideoCodec::vp8().hash());
    const VideoCodec upper("H264", true, false);
    EXPECT_NE(upper, VideoCodec::h264());
    EXPECT_EQ(VideoCodec::vp9().description(), "VideoCodec(name: vp9)");
    EXPECT_EQ(VideoCodec::h264().mimeType(), "video/h264");
    EXPECT_EQ(VideoCodec::h264().id(), "video/h264");
}

TEST(VideoCodecTest, BackupListHoldsOnlyNonScalableBackupCodecs)
{
    ASSERT_EQ(VideoCodec::allBackup().size(), 2u);
    EXPECT_EQ(VideoCodec::allBackup()[0], &VideoCodec::h264());
    EXPECT_EQ(VideoCodec::allBackup()[1], &VideoCodec::vp8());
    for (const VideoCodec* codec : VideoCodec::all()) {
        if (codec->isSVC()) {
            EXPECT_FALSE(codec->isBackup()) << codec->name();
        }
    }
}
