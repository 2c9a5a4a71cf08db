// The audio track recorder's stream of byte chunks (bounded by the newest), its duration arithmetic
// and the formats it accepts.

#include "parlane/support/parlane_error.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/recorder/local_audio_track_recorder.h"
#include "support/async_wait.h"
#include "webrtc/media_stream_track.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace parlane;
using kovra::platform::AudioCommonFormat;

namespace {

QCoro::Task<std::vector<uint8_t>> drain(std::shared_ptr<ByteChunkStream> stream)
{
    std::vector<uint8_t> firstBytes;
    for (int i = 0; i < 100; ++i) {
        auto next = stream->next();
        const auto chunk = co_await next;
        if (!chunk)
            break;
        firstBytes.push_back(chunk->empty() ? 0 : chunk->front());
    }
    co_return firstBytes;
}

} // namespace

TEST(ByteChunkStream, KeepsTheNewestPendingChunksUpToItsLimit)
{
    struct Case {
        int64_t limit;
        std::vector<uint8_t> received;
        uint64_t dropped;
    };
    const Case cases[] = {
        { 3, { 3, 4, 5 }, 2 },
        { 0, { 1, 2, 3, 4, 5 }, 0 },
        { -1, { 1, 2, 3, 4, 5 }, 0 },
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ByteChunkStream>(c.limit);
        for (uint8_t i = 1; i <= 5; ++i)
            stream->yield({ i });
        stream->finish();
        EXPECT_EQ(test::waitFor(drain(stream)), c.received) << c.limit;
        EXPECT_EQ(stream->droppedChunks(), c.dropped) << c.limit;
    }
}

TEST(ByteChunkStream, WaitingConsumerWakesAndTerminationRunsOnce)
{
    auto stream = std::make_shared<ByteChunkStream>(0);
    int terminations = 0;
    stream->onTermination([&] { ++terminations; });
    auto consumer = drain(stream);
    QTimer::singleShot(0, [stream] {
        stream->yield({ 7 });
        stream->finish();
        stream->finish();
    });
    EXPECT_EQ(test::waitFor(std::move(consumer)), (std::vector<uint8_t> { 7 }));
    EXPECT_EQ(terminations, 1);
    stream->yield({ 8 }); // after the end: dropped
    EXPECT_FALSE(test::waitFor(stream->next()).has_value());

    auto dropped = std::make_shared<ByteChunkStream>(0);
    dropped->yield({ 1 });
    dropped->terminate(); // the consumer gives up: pending chunks go
    EXPECT_FALSE(test::waitFor(dropped->next()).has_value());
}

TEST(LocalAudioTrackRecorder, DurationCountsWholeSamples)
{
    struct Case {
        AudioCommonFormat format;
        int64_t rate;
        int64_t bytes;
        double seconds;
    };
    const Case cases[] = {
        { AudioCommonFormat::pcmInt16, 24000, 48000, 1.0 },
        { AudioCommonFormat::pcmInt16, 24000, 48001, 1.0 },
        { AudioCommonFormat::pcmFloat32, 24000, 48000, 0.5 },
        { AudioCommonFormat::pcmFloat64, 48000, 48000, 0.125 },
        { AudioCommonFormat::pcmInt32, 16000, 3, 0.0 },
    };
    for (const auto& c : cases) {
        auto recorder = std::make_shared<LocalAudioTrackRecorder>(nullptr, c.format, c.rate, 0);
        EXPECT_DOUBLE_EQ(recorder->duration(c.bytes), c.seconds) << int(c.format) << " " << c.bytes;
        EXPECT_FALSE(recorder->isRecording());
        recorder->stop(); // idle: nothing happens
        EXPECT_FALSE(recorder->isRecording());
    }
    EXPECT_THROW(
        LocalAudioTrackRecorder(nullptr, AudioCommonFormat::otherFormat, 24000, 0), std::invalid_argument);
    EXPECT_THROW(LocalAudioTrackRecorder(nullptr, AudioCommonFormat::pcmInt16, 0, 0), std::invalid_argument);
}

namespace {

// One chunk of 48 kHz stereo PCM into the track's source, as the capture path delivers it.
void pushAudio(LocalAudioTrack& track, int16_t value = 1000)
{
    auto rtc = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(track.mediaTrack());
    const std::vector<int16_t> samples(480 * 2, value);
    rtc->source()->pushPcm(samples.data(), 480, 48000, 2);
}

int liveRenderers()
{
    return LocalAudioTrack::capturePostProcessingRenderers().countDelegates();
}

// Keeps the microphone closed while it lives: a capture start succeeds without opening the
// sound server's source, so the only buffers a recorder sees are the ones a test pushes (the
// shared sound server carries what other tests play, and its first buffer can come first).
struct RecorderTestClosedMicrophone {
    RecorderTestClosedMicrophone()
    {
        LocalAudioTrack::setRecordingStarter([](const AudioProcessingOptions&) { return 0; });
    }
    ~RecorderTestClosedMicrophone() { LocalAudioTrack::setRecordingStarter(nullptr); }
    RecorderTestClosedMicrophone(const RecorderTestClosedMicrophone&) = delete;
    RecorderTestClosedMicrophone& operator=(const RecorderTestClosedMicrophone&) = delete;
};

} // namespace

TEST(LocalAudioTrackRecorder, RecordsConvertedChunksWhileAStreamIsLive)
{
    const RecorderTestClosedMicrophone microphone;
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    const int before = liveRenderers();
    auto recorder = std::make_shared<LocalAudioTrackRecorder>(track, AudioCommonFormat::pcmInt16, 24000, 0);
    auto first = test::waitFor(recorder->start());
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(liveRenderers(), before + 1);

    // Starting again ends the first stream; the second one gets what follows.
    auto second = test::waitFor(recorder->start());
    EXPECT_TRUE(first->isFinished());
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(liveRenderers(), before + 1);

    pushAudio(*track);
    const auto chunk = test::waitFor(second->next());
    ASSERT_TRUE(chunk);
    // 480 frames at 48 kHz become 240 at 24 kHz: two channels of 16-bit samples, interleaved.
    EXPECT_EQ(chunk->size(), 240u * 2u * 2u);
    EXPECT_DOUBLE_EQ(recorder->duration(int64_t(chunk->size())), 0.02);
    int16_t middle = 0;
    std::memcpy(&middle, chunk->data() + chunk->size() / 2, 2);
    EXPECT_NEAR(middle, 1000, 50);

    recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(second->isFinished());
    EXPECT_EQ(liveRenderers(), before);
}

TEST(LocalAudioTrackRecorder, FormatItCannotMakeRecordsNothing)
{
    const RecorderTestClosedMicrophone microphone;
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    // 16-bit capture converts only to 32-bit float; 64-bit float is out of reach.
    auto recorder = std::make_shared<LocalAudioTrackRecorder>(track, AudioCommonFormat::pcmFloat64, 48000, 0);
    auto stream = test::waitFor(recorder->start());
    pushAudio(*track);
    pushAudio(*track);
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    recorder->stop();
    EXPECT_FALSE(test::waitFor(stream->next()).has_value());

    auto floats = std::make_shared<LocalAudioTrackRecorder>(track, AudioCommonFormat::pcmFloat32, 48000, 2);
    auto floatStream = test::waitFor(floats->start());
    pushAudio(*track, 16384);
    const auto chunk = test::waitFor(floatStream->next());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 480u * 2u * 4u);
    float sample = 0;
    std::memcpy(&sample, chunk->data(), 4);
    EXPECT_NEAR(sample, 0.5f, 0.001f);
    floats->stop();
}

// The microphone's capture hook renders 32-bit float: a 16-bit recording (the pre-connect
// buffer's) takes it scaled and clipped instead of dropping every buffer.
TEST(LocalAudioTrackRecorder, FloatCaptureIsRecordedAsSixteenBit)
{
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    // The stream keeps only the newest chunk, and the microphone's own capture (what other tests
    // play on the shared sound server) is taken off first: the chunk read is the buffer below.
    auto recorder = std::make_shared<LocalAudioTrackRecorder>(track, AudioCommonFormat::pcmInt16, 24000, 1);
    auto stream = test::waitFor(recorder->start());
    track->removeAudioRenderer(recorder);
    auto buffer = kovra::platform::AudioPcmBuffer::create(
        kovra::platform::AudioFormat { AudioCommonFormat::pcmFloat32, 48000, 1, false }, 480);
    buffer->setFrameLength(480);
    for (uint32_t i = 0; i < 480; ++i)
        buffer->floatChannelData(0)[i] = i < 240 ? 0.5F : 2.0F; // the second half clips
    recorder->render(*buffer);
    const auto chunk = test::waitFor(stream->next());
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->size(), 240u * 2u);
    int16_t first = 0, last = 0;
    std::memcpy(&first, chunk->data() + 20, 2);
    std::memcpy(&last, chunk->data() + chunk->size() - 2, 2);
    EXPECT_NEAR(first, 16384, 50);
    EXPECT_EQ(last, 32767);
    recorder->stop();
}

TEST(LocalAudioTrackRecorder, FailingCaptureStartFailsTheStart)
{
    LocalAudioTrack::setRecordingStarter([](const AudioProcessingOptions&) { return -9000; });
    auto track = LocalAudioTrack::createTrack("mic", std::nullopt, false);
    auto recorder = std::make_shared<LocalAudioTrackRecorder>(track, AudioCommonFormat::pcmInt16, 24000, 0);
    const int before = liveRenderers();
    EXPECT_THROW(test::waitFor(recorder->start()), ParlaneError);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(liveRenderers(), before);

    std::exception_ptr reported;
    bool completed = false;
    recorder->start(
        99, [](const LocalAudioTrackRecorder::Chunk&) {},
        [&](std::exception_ptr error) {
            reported = error;
            completed = true;
        });
    ASSERT_TRUE(test::pumpUntil([&] { return completed; }));
    EXPECT_TRUE(reported);
    LocalAudioTrack::setRecordingStarter(nullptr);
}
