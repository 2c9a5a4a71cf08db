#include "platform/video_compression.h"
#include "platform/video_decompression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kovra::platform;

namespace {

// Smooth moving gradient with a few sharp edges, in BGRA.
PixelBuffer::Ptr picture(int w, int h, int phase)
{
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < w; ++x) {
            const bool box = ((x + phase * 4) / 32 + y / 32) % 2 == 0;
            row[4 * x + 0] = uint8_t(box ? 200 : 40 + 100 * x / w);
            row[4 * x + 1] = uint8_t(60 + 120 * y / h);
            row[4 * x + 2] = uint8_t(box ? 50 : 220 - 100 * x / w);
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

PixelBuffer::Ptr noise(int w, int h, unsigned seed)
{
    std::mt19937 random(seed);
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < w * 4; ++x)
            row[x] = x % 4 == 3 ? 255 : uint8_t(random());
    }
    return buffer;
}

double psnrBgra(const PixelBuffer& a, const PixelBuffer& b)
{
    double sum = 0;
    long count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uint8_t* ra = a.planeData(0) + y * a.planeStride(0);
        const uint8_t* rb = b.planeData(0) + y * b.planeStride(0);
        for (int x = 0; x < a.width() * 4; ++x) {
            if (x % 4 == 3)
                continue;
            const double d = double(ra[x]) - double(rb[x]);
            sum += d * d;
            ++count;
        }
    }
    const double mse = sum / double(count);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Collected {
    std::mutex mutex;
    std::vector<EncodedSample> samples;
    std::vector<int32_t> statuses;
    std::vector<uint32_t> flags;

    CompressionOutputHandler handler()
    {
        return [this](int32_t status, uint32_t flag, const EncodedSample* sample) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
            flags.push_back(flag);
            if (sample)
                samples.push_back(*sample);
        };
    }
};

bool containsIdr(VideoCodecType codec, const EncodedSample& sample)
{
    for (const auto& unit : nal::splitAnnexB(sample.data.data(), sample.data.size())) {
        const int type = nal::unitType(codec, unit);
        if (codec == VideoCodecType::Hevc ? (type == 19 || type == 20) : type == 5)
            return true;
    }
    return false;
}

std::unique_ptr<VideoCompressionSession> makeSession(VideoCodecType codec, const char* profile, int w, int h,
    int64_t bps = 2000000, bool lengthPrefixed = false)
{
    CompressionSpec setup;
    setup.codec = codec;
    setup.width = w;
    setup.height = h;
    setup.lengthPrefixed = lengthPrefixed;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    if (!session)
        return nullptr;
    EXPECT_EQ(session->setProperty(CompressionProperty::profileLevel, std::string(profile)), VideoStatus::ok);
    EXPECT_EQ(session->setProperty(CompressionProperty::averageBitRate, int64_t(bps)), VideoStatus::ok);
    EXPECT_EQ(session->setProperty(CompressionProperty::expectedFrameRate, int64_t(30)), VideoStatus::ok);
    EXPECT_EQ(session->setProperty(CompressionProperty::allowFrameReordering, false), VideoStatus::ok);
    return session;
}

// The nice value of every thread of this process.
std::vector<int> threadNiceValues()
{
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            out.push_back(getpriority(PRIO_PROCESS, id_t(std::atoi(entry->d_name))));
    }
    closedir(dir);
    return out;
}

// Whether this process may give a thread it lowered its priority back (CAP_SYS_NICE or RLIMIT_NICE).
bool mayRaiseThreadPriority()
{
    const int own = getpriority(PRIO_PROCESS, id_t(getpid()));
    bool allowed = false;
    std::thread([&] {
        const id_t self = id_t(gettid());
        allowed = setpriority(PRIO_PROCESS, self, own + 5) == 0 && setpriority(PRIO_PROCESS, self, own) == 0;
    }).join();
    return allowed;
}

} // namespace

TEST(VideoCompressionTest, HevcPoolThreadsRunAtTheProcessPriority)
{
    // libx265's pool threads lower themselves as they start; a live picture must not queue behind
    // every other program's work on a busy machine.
    if (!mayRaiseThreadPriority())
        GTEST_SKIP() << "this process may not raise a thread's priority";
    Collected out; // outlives the session, whose thread hands it the frames
    auto session = makeSession(VideoCodecType::Hevc, ProfileLevel::hevcMain444, 320, 192);
    ASSERT_TRUE(session);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(session->encodeFrame(picture(320, 192, i), i * 33333, {}, out.handler()), VideoStatus::ok);
    ASSERT_TRUE(session->completeFrames());
    ASSERT_EQ(out.samples.size(), 4u);
    const int own = getpriority(PRIO_PROCESS, id_t(getpid()));
    const std::vector<int> nice = threadNiceValues();
    EXPECT_GT(nice.size(), 2u);
    for (const int n : nice)
        EXPECT_EQ(n, own);
}

TEST(VideoCompressionTest, RoundTripKeepsSizeFormatAndPicture)
{
    struct Case {
        VideoCodecType codec;
        const char* profile;
        PixelFormat input;
        PixelFormat decoded;
        int parameterSets;
        int w = 320, h = 176;
        // A real-time session (as the screen's): libx265 then reads each picture where the session
        // converted it, in the library's own layout, instead of copying it.
        bool realTime = false;
    };
    const Case cases[] = {
        { VideoCodecType::H264, ProfileLevel::h264High, PixelFormat::Bgra, PixelFormat::I420Video, 2 },
        { VideoCodecType::H264, ProfileLevel::h264ConstrainedBaseline, PixelFormat::I420Video,
            PixelFormat::I420Video, 2 },
        // The screen's frames as the capture gives them, which libx264 takes as they are.
        { VideoCodecType::H264, ProfileLevel::h264ConstrainedBaseline, PixelFormat::Nv12Video,
            PixelFormat::I420Video, 2 },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain, PixelFormat::Nv12Video, PixelFormat::I420Video, 3 },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain10, PixelFormat::P010Video, PixelFormat::I420P10Video,
            3 },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain444, PixelFormat::Bgra, PixelFormat::I444Video, 3 },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain44410, PixelFormat::Bgra, PixelFormat::I444P10Video,
            3 },
        // From 720 lines on libx265 codes in 64-pixel blocks.
        { VideoCodecType::Hevc, ProfileLevel::hevcMain444, PixelFormat::Bgra, PixelFormat::I444Video, 3, 1280,
            720 },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain444, PixelFormat::Bgra, PixelFormat::I444Video, 3, 320,
            176, true },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain44410, PixelFormat::Bgra, PixelFormat::I444P10Video, 3,
            1280, 720, true },
        // Odd sizes: the library pads the right and bottom edges inside the picture's margins.
        { VideoCodecType::Hevc, ProfileLevel::hevcMain, PixelFormat::Nv12Video, PixelFormat::I420Video, 3, 330,
            186, true },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain10, PixelFormat::P010Video, PixelFormat::I420P10Video,
            3, 320, 176, true },
        // A picture already in the encoder's format is copied into its layout too.
        { VideoCodecType::Hevc, ProfileLevel::hevcMain444, PixelFormat::I444Video, PixelFormat::I444Video, 3,
            320, 176, true },
    };
    PixelTransfer transfer;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.w) + "x" + std::to_string(c.h)
            + (c.realTime ? " real-time" : ""));
        const int w = c.w, h = c.h;
        Collected out; // outlives the session, whose thread hands it the frames
        auto session = makeSession(c.codec, c.profile, w, h, 3000000);
        ASSERT_TRUE(session);
        if (c.realTime) {
            ASSERT_EQ(session->setProperty(CompressionProperty::realTime, true), VideoStatus::ok);
        }
        // Reference: the picture after the chroma format alone, so only coding loss is measured.
        std::vector<PixelBuffer::Ptr> sources;
        for (int i = 0; i < 4; ++i) {
            auto bgra = picture(w, h, i);
            auto input = c.input == PixelFormat::Bgra ? bgra : transfer.convert(*bgra, c.input);
            sources.push_back(transfer.convert(*transfer.convert(*input, c.decoded), PixelFormat::Bgra));
            ASSERT_EQ(session->encodeFrame(input, i * 33333, {}, out.handler()), VideoStatus::ok);
        }
        ASSERT_TRUE(session->completeFrames());
        ASSERT_EQ(out.samples.size(), 4u);
        EXPECT_TRUE(out.samples[0].keyframe);
        EXPECT_EQ(int(out.samples[0].parameterSets.size()), c.parameterSets);
        EXPECT_EQ(out.samples[1].ptsUs, 33333);

        DecompressionSpec dspec;
        dspec.codec = c.codec;
        auto decoder = VideoDecompressionSession::create(dspec);
        ASSERT_TRUE(decoder);
        std::vector<PixelBuffer::Ptr> pictures;
        for (const auto& sample : out.samples) {
            EXPECT_EQ(decoder->decodeFrame(sample.data.data(), sample.data.size(), sample.ptsUs,
                          [&](int32_t status, PixelBuffer::Ptr image, int64_t) {
                              EXPECT_EQ(status, VideoStatus::ok);
                              if (image)
                                  pictures.push_back(image);
                          }),
                VideoStatus::ok);
        }
        ASSERT_EQ(pictures.size(), 4u);
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i]->width(), w);
            EXPECT_EQ(pictures[i]->height(), h);
            EXPECT_EQ(pictures[i]->format(), c.decoded) << fourCCString(pictures[i]->formatCode());
            auto back = transfer.convert(*pictures[i], PixelFormat::Bgra);
            EXPECT_GT(psnrBgra(*sources[i], *back), 30.0) << "frame " << i;
        }
    }
}

TEST(VideoCompressionTest, ForcedKeyFrameIsIdrAndOthersAreNot)
{
    for (auto codec : { VideoCodecType::H264, VideoCodecType::Hevc }) {
        SCOPED_TRACE(codec == VideoCodecType::Hevc ? "HEVC" : "H.264");
        Collected out; // outlives the session, whose thread hands it the frames
        auto session = makeSession(
            codec, codec == VideoCodecType::Hevc ? ProfileLevel::hevcMain : ProfileLevel::h264Main, 192, 128);
        ASSERT_TRUE(session);
        for (int i = 0; i < 6; ++i) {
            EncodeFrameOptions options;
            options.forceKeyFrame = i == 3;
            ASSERT_EQ(session->encodeFrame(picture(192, 128, i), i * 33333, options, out.handler()),
                VideoStatus::ok);
        }
        ASSERT_TRUE(session->completeFrames());
        ASSERT_EQ(out.samples.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            const bool key = i == 0 || i == 3;
            EXPECT_EQ(out.samples[size_t(i)].keyframe, key) << "frame " << i;
            EXPECT_EQ(containsIdr(codec, out.samples[size_t(i)]), key) << "frame " << i;
            EXPECT_EQ(out.samples[size_t(i)].parameterSets.empty(), !key) << "frame " << i;
        }
    }
}

TEST(VideoCompressionTest, BitrateChangeTakesEffectOverAWindow)
{
    for (auto codec : { VideoCodecType::H264, VideoCodecType::Hevc }) {
        SCOPED_TRACE(codec == VideoCodecType::Hevc ? "HEVC" : "H.264");
        const int w = 256, h = 144;
        Collected out; // outlives the session, whose thread hands it the frames
        auto session = makeSession(codec,
            codec == VideoCodecType::Hevc ? ProfileLevel::hevcMain : ProfileLevel::h264High, w, h, 3000000);
        ASSERT_TRUE(session);
        int frame = 0;
        auto run = [&](int count) {
            for (int i = 0; i < count; ++i, ++frame)
                ASSERT_EQ(
                    session->encodeFrame(noise(w, h, unsigned(frame)), frame * 33333, {}, out.handler()),
                    VideoStatus::ok);
            ASSERT_TRUE(session->completeFrames());
        };
        run(40);
        ASSERT_EQ(
            session->setProperty(CompressionProperty::averageBitRate, int64_t(300000)), VideoStatus::ok);
        ASSERT_EQ(session->setProperty(
                      CompressionProperty::dataRateLimits, std::vector<double> { 300000 / 8.0, 1.0 }),
            VideoStatus::ok);
        run(40);
        ASSERT_EQ(out.samples.size(), 80u);
        // The rate moves on the running stream: no new key frame.
        for (size_t i = 1; i < out.samples.size(); ++i)
            EXPECT_FALSE(out.samples[i].keyframe) << "frame " << i;
        auto bytes = [&](size_t from, size_t to) {
            size_t total = 0;
            for (size_t i = from; i < to; ++i)
                total += out.samples[i].data.size();
            return total;
        };
        // Last 20 frames of each window, so start-up and switch-over transients are left out.
        const size_t high = bytes(20, 40);
        const size_t low = bytes(60, 80);
        EXPECT_LT(low * 3, high) << "high window " << high << " bytes, low window " << low << " bytes";
        // At 30 fps, 20 frames at 300 kbps are about 25 kB; allow twice that.
        EXPECT_LT(low, 50000u);
    }
}

TEST(VideoCompressionTest, HevcTakesEverySmallRateStepWithoutKeyFrames)
{
    // Steps of about 17 % each, as an estimator moves the rate: every one is applied to the running
    // stream, so the output follows them down, and no step starts a new stream.
    const int w = 256, h = 144;
    Collected out; // outlives the session, whose thread hands it the frames
    auto session = makeSession(VideoCodecType::Hevc, ProfileLevel::hevcMain444, w, h, 3000000);
    ASSERT_TRUE(session);
    int frame = 0;
    auto run = [&](int count) {
        for (int i = 0; i < count; ++i, ++frame)
            ASSERT_EQ(session->encodeFrame(noise(w, h, unsigned(frame)), frame * 33333, {}, out.handler()),
                VideoStatus::ok);
        ASSERT_TRUE(session->completeFrames());
    };
    auto setRate = [&](int64_t bps) {
        ASSERT_EQ(session->setProperty(CompressionProperty::averageBitRate, bps), VideoStatus::ok);
        ASSERT_EQ(
            session->setProperty(CompressionProperty::dataRateLimits, std::vector<double> { bps / 8.0, 1.0 }),
            VideoStatus::ok);
    };
    run(40);
    for (int64_t bps : { 2500000, 2100000, 1750000, 1450000, 1200000 }) {
        setRate(bps);
        run(15);
    }
    run(25);
    ASSERT_EQ(out.samples.size(), size_t(frame));
    for (size_t i = 1; i < out.samples.size(); ++i)
        EXPECT_FALSE(out.samples[i].keyframe) << "frame " << i;
    auto bytes = [&](size_t from, size_t to) {
        size_t total = 0;
        for (size_t i = from; i < to; ++i)
            total += out.samples[i].data.size();
        return total;
    };
    const size_t high = bytes(20, 40);
    const size_t low = bytes(out.samples.size() - 20, out.samples.size());
    // 1.2 of 3 Mbit/s is 40 %; allow up to 60 %.
    EXPECT_LT(low * 10, high * 6) << "at 3 Mbit/s " << high << " bytes, at 1.2 Mbit/s " << low << " bytes";
}

TEST(VideoCompressionTest, BusySessionKeepsOnlyTheNewestWaitingFrame)
{
    // Frames arrive far faster than a 720p picture encodes: at most one waits, a newer one replaces
    // it, except a waiting key frame; every frame is answered once, and the last one is encoded.
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = 1280;
    setup.height = 720;
    auto session = VideoCompressionSession::create(setup);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setProperty(CompressionProperty::averageBitRate, int64_t(4000000)), VideoStatus::ok);
    auto source = picture(1280, 720, 0);
    std::mutex mutex;
    std::map<int, std::pair<int, bool>> answers; // frame -> (times answered, encoded)
    std::vector<int> order;
    bool key = false;
    for (int i = 0; i < 10; ++i) {
        EncodeFrameOptions options;
        options.forceKeyFrame = i == 5;
        ASSERT_EQ(session->encodeFrame(source, i * 33333, options,
                      [&, i](int32_t status, uint32_t flags, const EncodedSample* sample) {
                          std::lock_guard lock(mutex);
                          EXPECT_EQ(status, VideoStatus::ok);
                          auto& [count, encoded] = answers[i];
                          ++count;
                          encoded = sample && !(flags & EncodeInfoFlags::frameDropped);
                          if (encoded)
                              order.push_back(i);
                          if (encoded && i == 5)
                              key = sample->keyframe;
                      }),
            VideoStatus::ok);
    }
    ASSERT_TRUE(session->completeFrames());
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 10u);
    int dropped = 0;
    for (const auto& [i, answer] : answers) {
        EXPECT_EQ(answer.first, 1) << "frame " << i;
        dropped += answer.second ? 0 : 1;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(answers[9].second);
    EXPECT_TRUE(answers[5].second);
    EXPECT_TRUE(key);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(VideoCompressionTest, HandlersRunOutsideTheCodecLock)
{
    // An encoder holds its own lock while it prepares the session and takes that lock again in the
    // output handler: a handler called under the session's codec lock would invert the two.
    for (auto codec : { VideoCodecType::H264, VideoCodecType::Hevc }) {
        CompressionSpec setup;
        setup.codec = codec;
        setup.width = 192;
        setup.height = 128;
        auto session = VideoCompressionSession::create(setup);
        ASSERT_TRUE(session);
        std::vector<std::thread> preparers;
        std::atomic<int> encoded { 0 }, preparedWhileHandling { 0 };
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(session->encodeFrame(picture(192, 128, i), i * 33333, {},
                          [&](int32_t, uint32_t flags, const EncodedSample* sample) {
                              if (!sample || (flags & EncodeInfoFlags::frameDropped))
                                  return;
                              ++encoded;
                              std::promise<void> prepared;
                              auto done = prepared.get_future();
                              preparers.emplace_back([&, p = std::move(prepared)]() mutable {
                                  session->prepareToEncodeFrames();
                                  p.set_value();
                              });
                              if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
                                  ++preparedWhileHandling;
                          }),
                VideoStatus::ok);
        }
        // Checked without returning: the preparers are joined on every path.
        EXPECT_TRUE(session->completeFrames());
        for (auto& t : preparers)
            t.join();
        EXPECT_GT(encoded.load(), 0) << int(codec);
        EXPECT_EQ(preparedWhileHandling.load(), encoded.load()) << int(codec);
    }
}

TEST(VideoCompressionTest, PropertiesAreCheckedByKeyKindAndValue)
{
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = 64;
    setup.height = 64;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    ASSERT_TRUE(session);
    struct Case {
        const char* key;
        VideoPropertyValue value;
        int32_t status;
    };
    const Case cases[] = {
        { "EnableLTR", true, VideoStatus::propertyNotSupported },
        { CompressionProperty::profileLevel, std::string("HEVC_Main444_AutoLevel"), VideoStatus::ok },
        { CompressionProperty::profileLevel, std::string(ProfileLevel::h264High),
            VideoStatus::propertyNotSupported },
        { CompressionProperty::realTime, std::string("yes"), VideoStatus::parameter },
        { CompressionProperty::quality, 0.9, VideoStatus::ok },
        { CompressionProperty::quality, 1.5, VideoStatus::parameter },
        { CompressionProperty::averageBitRate, int64_t(-5), VideoStatus::parameter },
        { CompressionProperty::dataRateLimits, std::vector<double> { 1000, 1 }, VideoStatus::ok },
        { CompressionProperty::dataRateLimits, std::vector<double> { 1000 }, VideoStatus::parameter },
        { CompressionProperty::colorPrimaries, std::string(colorItuR709), VideoStatus::ok },
        { CompressionProperty::maxFrameDelayCount, int64_t(1), VideoStatus::ok },
    };
    for (const auto& c : cases)
        EXPECT_EQ(session->setProperty(c.key, c.value), c.status) << c.key;
    int32_t status = 0;
    auto quality = session->property(CompressionProperty::quality, &status);
    ASSERT_TRUE(quality);
    EXPECT_EQ(std::get<double>(*quality), 0.9);
    EXPECT_FALSE(session->property("EnableLTR", &status));
    EXPECT_EQ(status, VideoStatus::propertyNotSupported);
    const auto keys = session->supportedProperties();
    EXPECT_TRUE(keys.count("MaxFrameDelayCount"));
    EXPECT_TRUE(keys.count("PrioritizeEncodingSpeedOverQuality"));
    EXPECT_FALSE(keys.count("EnableLTR"));

    EXPECT_FALSE(VideoCompressionSession::create(CompressionSpec { VideoCodecType::H264, 15, 64 }, &status));
    EXPECT_EQ(status, VideoStatus::parameter);
}

TEST(VideoCompressionTest, LengthPrefixedSamplesDecodeWithParameterSetsApart)
{
    Collected out; // outlives the session, whose thread hands it the frames
    auto session = makeSession(VideoCodecType::Hevc, ProfileLevel::hevcMain444, 128, 96, 2000000, true);
    ASSERT_TRUE(session);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(session->encodeFrame(picture(128, 96, i), i * 33333, {}, out.handler()), VideoStatus::ok);
    ASSERT_TRUE(session->completeFrames());
    ASSERT_EQ(out.samples.size(), 3u);
    for (const auto& sample : out.samples) {
        EXPECT_EQ(sample.nalLengthSize, 4);
        std::vector<uint8_t> annexB;
        ASSERT_TRUE(lengthPrefixedToAnnexB(sample.data.data(), sample.data.size(), 4, annexB));
        for (const auto& unit : nal::splitAnnexB(annexB.data(), annexB.size()))
            EXPECT_FALSE(nal::isParameterSet(VideoCodecType::Hevc, unit));
    }
    DecompressionSpec dspec;
    dspec.codec = VideoCodecType::Hevc;
    dspec.outputFormat = PixelFormat::Bgra;
    dspec.parameterSets = out.samples[0].parameterSets;
    auto decoder = VideoDecompressionSession::create(dspec);
    ASSERT_TRUE(decoder);
    int pictures = 0;
    for (const auto& sample : out.samples) {
        decoder->decodeFrame(
            sample.data.data(), sample.data.size(), sample.ptsUs,
            [&](int32_t status, PixelBuffer::Ptr image, int64_t pts) {
                ASSERT_EQ(status, VideoStatus::ok);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->format(), PixelFormat::Bgra);
                EXPECT_EQ(pts, sample.ptsUs);
                EXPECT_GT(psnrBgra(*picture(128, 96, pictures), *image), 30.0);
                ++pictures;
            },
            4);
    }
    EXPECT_EQ(pictures, 3);
}

TEST(VideoCompressionTest, InvalidateDropsQueuedFramesAndRefusesMore)
{
    Collected out; // outlives the session, whose thread hands it the frames
    auto session = makeSession(VideoCodecType::Hevc, ProfileLevel::hevcMain, 640, 360);
    ASSERT_TRUE(session);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(session->encodeFrame(picture(640, 360, i), i * 33333, {}, out.handler()), VideoStatus::ok);
    session->invalidate();
    {
        std::lock_guard lock(out.mutex);
        ASSERT_EQ(out.statuses.size(), 8u); // every frame answered once, encoded or dropped
        for (size_t i = 0; i < out.flags.size(); ++i) {
            if (out.flags[i] & EncodeInfoFlags::frameDropped) {
                EXPECT_EQ(out.statuses[i], VideoStatus::ok);
            }
        }
    }
    EXPECT_EQ(session->encodeFrame(picture(640, 360, 0), 0, {}, out.handler()), VideoStatus::invalidSession);
    EXPECT_EQ(session->setProperty(CompressionProperty::realTime, true), VideoStatus::invalidSession);
    session->invalidate(); // idempotent
}
