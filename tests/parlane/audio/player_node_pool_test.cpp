// The player-node pool over real nodes (mixed by hand, as the engine's audio thread mixes them) and
// the converter it is fed through.
#include "parlane/audio/audio_converter.h"
#include "parlane/audio/mixer_engine_observer.h"
#include "parlane/audio/player_node_pool.h"
#include "parlane/support/parlane_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;
using State = AudioPlayerNodePool::SlotState;

namespace {

std::shared_ptr<AudioPcmBuffer> tone(
    float value, std::uint32_t frames, double rate = 48000, std::uint32_t channels = 1)
{
    AudioFormat format;
    format.sampleRate = rate;
    format.channelCount = channels;
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        std::fill_n(buffer->floatChannelData(c), frames, value);
    return buffer;
}

// Mixes `frames` of one node as the engine does; returns the first mixed sample.
float mix(const std::shared_ptr<kovra::webrtc::AudioPlayerNode>& node, std::uint32_t frames)
{
    std::vector<float> out(frames, 0.0f);
    float* planes[] = { out.data() };
    node->mixInto(planes, 1, frames);
    return out.empty() ? 0.0f : out[0];
}

// Completions post to the pool's queue: wait (bounded) for a slot to reach `state`.
bool waitFor(const AudioPlayerNodePool& pool, std::size_t index, State state)
{
    for (int i = 0; i < 200; ++i) {
        if (pool.slotState(index) == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

TEST(AudioPlayerNodePool, TakesTheLowestFreeSlotAndFailsWhenNoneIsFree)
{
    struct Case {
        std::size_t size;
        int plays; // all still playing
        int failures;
    };
    for (const Case& c : { Case { 10, 11, 1 }, Case { 10, 10, 0 }, Case { 0, 2, 2 }, Case { 1, 3, 2 } }) {
        auto pool = AudioPlayerNodePool::create(c.size);
        int failures = 0;
        for (int i = 0; i < c.plays; ++i) {
            try {
                pool->play(*tone(0.5f, 480), false);
            } catch (const ParlaneError& error) {
                EXPECT_EQ(error.type(), ParlaneErrorType::audioEngine);
                EXPECT_NE(std::string(error.what()).find("No available player nodes"), std::string::npos);
                ++failures;
            }
        }
        EXPECT_EQ(failures, c.failures) << "pool of " << c.size;
    }

    // Slot 3 frees by completion: the next play takes it although 7 to 9 are free.
    auto pool = AudioPlayerNodePool::create(10);
    std::vector<std::shared_ptr<SoundPlayback>> playing;
    for (int i = 0; i < 7; ++i)
        playing.push_back(pool->play(*tone(0.5f, 480), false));
    const auto nodes = pool->playerNodes();
    EXPECT_EQ(mix(nodes[3], 480), 0.5f);
    ASSERT_TRUE(waitFor(*pool, 3, State::idle));
    const auto generation = pool->generation(3);
    auto newer = pool->play(*tone(0.25f, 4800), false);
    EXPECT_EQ(pool->slotState(3), State::inUse);
    EXPECT_EQ(pool->generation(3), generation + 1);

    // The finished playback's stop no longer matches: the newer sound keeps playing.
    playing[3]->stop();
    EXPECT_TRUE(newer->isPlaying());
    EXPECT_EQ(mix(nodes[3], 10), 0.25f);
    EXPECT_EQ(pool->slotState(3), State::inUse);
}

TEST(AudioPlayerNodePool, StopsMatchTheirPlaybackOnly)
{
    auto pool = AudioPlayerNodePool::create(2);
    const auto node = pool->playerNodes()[0];

    // A stop frees the slot once; the node's own completion (fired by the stop) changes nothing.
    auto first = pool->play(*tone(0.5f, 4800), false);
    const auto taken = pool->generation(0);
    first->stop();
    EXPECT_FALSE(first->isPlaying());
    EXPECT_EQ(pool->slotState(0), State::idle);
    EXPECT_EQ(pool->generation(0), taken + 1);
    first->stop(); // moot
    EXPECT_EQ(pool->generation(0), taken + 1);

    // A finished sound's stop still matches and moves the idle slot on.
    auto done = pool->play(*tone(0.5f, 100), false);
    mix(node, 200);
    ASSERT_TRUE(waitFor(*pool, 0, State::idle));
    const auto finished = pool->generation(0);
    done->stop();
    EXPECT_EQ(pool->generation(0), finished + 1);
    EXPECT_EQ(pool->slotState(0), State::idle);

    // After a pool stop or reset every slot is idle, every generation moved on, and old playbacks
    // no longer touch their slot even when a newer play took it.
    for (bool reset : { false, true }) {
        auto a = pool->play(*tone(0.5f, 4800), false);
        auto b = pool->play(*tone(0.5f, 4800), true);
        const auto g0 = pool->generation(0), g1 = pool->generation(1);
        reset ? pool->reset() : pool->stop();
        EXPECT_EQ(pool->slotState(0), State::idle);
        EXPECT_EQ(pool->slotState(1), State::idle);
        EXPECT_EQ(pool->generation(0), g0 + 1);
        EXPECT_EQ(pool->generation(1), g1 + 1);
        EXPECT_FALSE(a->isPlaying());
        auto newer = pool->play(*tone(0.75f, 4800), false);
        a->stop();
        b->stop();
        EXPECT_TRUE(newer->isPlaying());
        EXPECT_EQ(mix(node, 10), 0.75f);
        newer->stop();
    }
}

TEST(AudioPlayerNodePool, LoopingSoundsRepeatUntilStopped)
{
    auto pool = AudioPlayerNodePool::create(1);
    const auto node = pool->playerNodes()[0];
    auto loop = pool->play(*tone(0.5f, 100), true);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mix(node, 1000), 0.5f); // ten times its length each round
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool->slotState(0), State::inUse);
    EXPECT_TRUE(loop->isPlaying());
    loop->stop();
    EXPECT_FALSE(loop->isPlaying());
    EXPECT_EQ(mix(node, 100), 0.0f);
    EXPECT_EQ(pool->slotState(0), State::idle);
}

// A render call longer than a node's limit is rendered in slices: the picture of a ramp (and of a
// loop) through an engine, its mixer and a node with three different limits is the ramp itself.
TEST(RenderLimits, ACallLongerThanALimitIsRenderedWholeInSlices)
{
    auto engine = kovra::webrtc::AudioEngine::create();
    auto pool = AudioPlayerNodePool::create(1);
    pool->attach(*engine);
    pool->connect(engine->mainMixerNode());
    engine->setMaximumFramesToRender(128);
    pool->setMaximumFramesToRender(100);
    pool->mixerNode()->setMaximumFramesToRender(77);
    EXPECT_EQ(pool->playerNodes()[0]->maximumFramesToRender(), 100u);
    EXPECT_EQ(pool->mixerNode()->maximumFramesToRender(), 77u);
    auto ramp = tone(0.0f, 300);
    for (std::uint32_t i = 0; i < 300; ++i)
        ramp->floatChannelData(0)[i] = float(i) / 1000.0f;
    auto playback = pool->play(*ramp, true);
    std::vector<float> out(1000, -1.0f);
    float* planes[] = { out.data() };
    engine->render(planes, 1, 1000);
    for (std::uint32_t i = 0; i < 1000; ++i)
        ASSERT_FLOAT_EQ(out[i], float(i % 300) / 1000.0f) << "frame " << i;
    playback->stop();
}

// The mixer gives every node of its graph the engine's limit when the engine is made.
TEST(RenderLimits, EngineCreationGivesEveryMixerNodeTheOutputsLimit)
{
    MixerEngineObserver mixer;
    auto engine = kovra::webrtc::AudioEngine::create();
    engine->setMaximumFramesToRender(480);
    mixer.engineDidCreate(*engine);
    EXPECT_EQ(mixer.appNode()->maximumFramesToRender(), 480u);
    EXPECT_EQ(mixer.soundPlayerNodes()->mixerNode()->maximumFramesToRender(), 480u);
    for (const auto& node : mixer.soundPlayerNodes()->playerNodes())
        EXPECT_EQ(node->maximumFramesToRender(), 480u);
    mixer.engineWillRelease(*engine);
}

TEST(AudioPlayerNodePool, PlaybacksOutliveThePool)
{
    auto pool = AudioPlayerNodePool::create(1);
    auto node = pool->playerNodes()[0];
    auto playback = pool->play(*tone(0.5f, 100), false);
    pool.reset();
    playback->stop(); // the pool is gone: nothing happens
    EXPECT_TRUE(playback->isPlaying()); // the node is still held here
    mix(node, 200); // the completion finds no pool
    node.reset();
    EXPECT_FALSE(playback->isPlaying());
}

// Plays, stops, resets and the audio thread's mixing race; run under ThreadSanitizer too.
TEST(AudioPlayerNodePool, PlayStopAndResetRace)
{
    auto pool = AudioPlayerNodePool::create(4);
    const auto nodes = pool->playerNodes();
    std::atomic<bool> mixing { true };
    std::thread audio([&] {
        for (int i = 0; i < 4000 && mixing; ++i)
            for (const auto& node : nodes)
                mix(node, 64);
    });
    std::vector<std::thread> players;
    std::atomic<int> played { 0 };
    for (int t = 0; t < 3; ++t) {
        players.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    auto playback = pool->play(*tone(0.5f, 128), (i + t) % 3 == 0);
                    ++played;
                    if (i % 2 == 0)
                        playback->stop();
                } catch (const ParlaneError&) {
                }
                if (t == 0 && i % 25 == 0)
                    (i % 50 == 0) ? pool->reset() : pool->stop();
            }
        });
    }
    for (auto& player : players)
        player.join();
    mixing = false;
    audio.join();
    EXPECT_GT(played.load(), 0);
    pool->reset();
    for (std::size_t i = 0; i < pool->poolSize(); ++i)
        EXPECT_EQ(pool->slotState(i), State::idle);
    // Every slot can be taken again.
    for (std::size_t i = 0; i < pool->poolSize(); ++i)
        EXPECT_NO_THROW(pool->play(*tone(0.5f, 128), false));
}

TEST(AudioConverter, FrameCapacityRoundsTheRateRatioUp)
{
    struct Case {
        double from, to;
        std::uint32_t frames, expected;
    };
    for (const Case& c : { Case { 44100, 48000, 1000, 1089 }, Case { 48000, 16000, 480, 160 },
             Case { 48000, 44100, 0, 0 }, Case { 8000, 384000, 0xFFFFFFFFu, 0xFFFFFFFFu } }) {
        AudioFormat from, to;
        from.sampleRate = c.from;
        to.sampleRate = c.to;
        EXPECT_EQ(AudioConverter::frameCapacity(from, to, c.frames), c.expected) << c.from << " -> " << c.to;
    }
}

TEST(AudioConverter, ConvertsTypeChannelsAndRateIntoSeparateBuffers)
{
    AudioFormat int16Stereo;
    int16Stereo.commonFormat = AudioCommonFormat::pcmInt16;
    int16Stereo.sampleRate = 24000;
    int16Stereo.channelCount = 2;
    AudioFormat floatMono48k;
    auto converter = AudioConverter::create(int16Stereo, floatMono48k, 10240);
    ASSERT_TRUE(converter);

    auto input = AudioPcmBuffer::create(int16Stereo, 480);
    input->setFrameLength(480);
    std::fill_n(input->int16ChannelData(0), 480, int16_t(16384));
    std::fill_n(input->int16ChannelData(1), 480, int16_t(0));
    auto first = converter->convert(*input);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format(), floatMono48k);
    EXPECT_EQ(first->frameLength(), 960u);
    const float mean = 16384.0f / 32767.0f / 2.0f; // both channels averaged
    EXPECT_NEAR(first->floatChannelData(0)[480], mean, 0.01);

    std::fill_n(input->int16ChannelData(0), 480, int16_t(-16384));
    auto second = converter->convert(*input);
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->floatChannelData(0)[480], -mean, 0.01);
    EXPECT_NEAR(first->floatChannelData(0)[480], mean, 0.01); // the first keeps its samples

    // A stream of 10 ms blocks keeps its length: 441 frames at 44.1 kHz are 480 at 48 kHz, although
    // the capacity estimate rounds 479.99... up to 481.
    AudioFormat cd = floatMono48k;
    cd.sampleRate = 44100;
    auto fromCd = AudioConverter::create(cd, floatMono48k, 10240);
    ASSERT_TRUE(fromCd);
    EXPECT_EQ(fromCd->convert(*tone(0.5f, 441, 44100))->frameLength(), 480u);

    // A buffer in another format, and pairs no converter bridges.
    EXPECT_FALSE(converter->convert(*tone(0.5f, 480)));
    AudioFormat interleaved = floatMono48k;
    interleaved.interleaved = true;
    AudioFormat int32 = floatMono48k;
    int32.commonFormat = AudioCommonFormat::pcmInt32;
    EXPECT_FALSE(AudioConverter::create(interleaved, floatMono48k, 1024));
    EXPECT_FALSE(AudioConverter::create(floatMono48k, int32, 1024));
}
