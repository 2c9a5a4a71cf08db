// The audio track recorder's stream of byte chunks (bounded by the newest), its duration arithmetic
// and the formats it accepts.

#include "parlane/track/recorder/local_audio_track_recorder.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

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
