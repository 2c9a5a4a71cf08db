// "Kovra Mic" on a private PulseAudio server: the device made when missing (output and input, one
// name, described "Kovra Mic") and unloaded only by whoever made it; what is played into it at its
// own rate is what an application records from its input; the queue towards it stays bounded.
#include "platform/mic_device.h"
#include "platform/private_sound_server.h"
#include "platform/source_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

using namespace kovra::platform;
using namespace std::chrono_literals;

namespace {

// How many lines of `pactl list short <what>` name exactly `name` in their second column.
int listed(kovra::test::PrivateSoundServer& server, const char* what, const std::string& name)
{
    const auto lines = server.controlOutput({ "list", "short", what });
    int count = 0;
    for (const auto& line : QString::fromStdString(lines).split('\n')) {
        const auto fields = line.split('\t');
        count += fields.size() > 1 && fields[1].toStdString() == name;
    }
    return count;
}

std::optional<SoundOutputDevice> micDevice(const std::string& server)
{
    const auto outputs = listSoundOutputs(server);
    if (!outputs)
        return std::nullopt;
    for (const auto& device : *outputs)
        if (device.uid == kMicDeviceUID)
            return device;
    return std::nullopt;
}

} // namespace

TEST(MicDevice, IsMadeWhenMissingAndUnloadedOnlyByItsMaker)
{
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    std::vector<std::string> said;
    auto first = provideMicDevice(server.server(), [&](const std::string& line) { said.push_back(line); });
    ASSERT_TRUE(first) << server.log().toStdString();
    EXPECT_TRUE(first->madeOutput());
    EXPECT_TRUE(first->madeInput());
    EXPECT_EQ(listed(server, "sinks", kMicDeviceUID), 1);
    EXPECT_EQ(listed(server, "sources", kMicDeviceInputName), 1);
    const std::string sinks = server.controlOutput({ "list", "sinks" });
    const std::string sources = server.controlOutput({ "list", "sources" });
    EXPECT_NE(sinks.find("Description: Kovra Mic\n"), std::string::npos) << sinks;
    EXPECT_NE(sources.find("Description: Kovra Mic\n"), std::string::npos) << sources;
    const auto device = micDevice(server.server());
    ASSERT_TRUE(device);
    EXPECT_GT(device->sampleRate, 0);
    EXPECT_GT(device->channels, 0u);

    // A second holder finds it there, makes nothing and so removes nothing.
    auto second = provideMicDevice(server.server(), [](const std::string&) {});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->madeOutput());
    EXPECT_FALSE(second->madeInput());
    second.reset();
    EXPECT_EQ(listed(server, "sinks", kMicDeviceUID), 1);
    first.reset();
    EXPECT_EQ(listed(server, "sinks", kMicDeviceUID), 0);
    EXPECT_EQ(listed(server, "sources", kMicDeviceInputName), 0);
    EXPECT_EQ(micDevice(server.server()), std::nullopt);

    // A device someone else made (an installed configuration) is used and left in place.
    ASSERT_TRUE(server.control({ "load-module", "module-null-sink", "sink_name=KovraMicrophoneDevice_UID" }));
    auto reused = provideMicDevice(server.server(), [](const std::string&) {});
    ASSERT_TRUE(reused);
    EXPECT_FALSE(reused->madeOutput());
    EXPECT_TRUE(reused->madeInput());
    reused.reset();
    EXPECT_EQ(listed(server, "sinks", kMicDeviceUID), 1);
    EXPECT_EQ(listed(server, "sources", kMicDeviceInputName), 0);
}

TEST(MicDevice, WhatIsPlayedIntoItIsWhatApplicationsRecordFromItsInput)
{
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    std::string said;
    auto provision = provideMicDevice(server.server(), [&](const std::string& line) { said += line + "\n"; });
    ASSERT_TRUE(provision) << said << server.log().toStdString();
    const auto device = micDevice(server.server());
    ASSERT_TRUE(device);
    kovra::test::SourceRecorder recorder;
    ASSERT_TRUE(recorder.start(server.server(), kMicDeviceInputName));
    ASSERT_TRUE(server.waitUntilOutputKeepsTime(kMicDeviceUID));
    auto playback = openMicDevicePlayback(server.server(), *device);
    ASSERT_TRUE(playback);

    const uint32_t channels = device->channels;
    const uint32_t block = uint32_t(device->sampleRate / 100);
    // A burst of 150 ms of silence first (as a network hands over what it held back): the
    // backlog it leaves goes within a second or two, so the tone is not heard late for good.
    std::vector<float> burst(size_t(block) * 15 * channels, 0.0f);
    playback->write(burst.data(), block * 15);
    std::vector<float> frames(size_t(block) * channels);
    int64_t n = 0;
    bool heard = false;
    const uint32_t small = block * 3; // 30 ms
    for (int b = 0; b < 800 && !(heard && playback->queuedFrames() < small); ++b) { // at most 8 s
        for (uint32_t i = 0; i < block; ++i, ++n) {
            const float v
                = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(n) / device->sampleRate));
            for (uint32_t c = 0; c < channels; ++c)
                frames[size_t(i) * channels + c] = v;
        }
        playback->write(frames.data(), block);
        heard = recorder.amplitude(440) > 0.3;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(heard) << recorder.samples() << " samples recorded";
    EXPECT_LT(recorder.amplitude(1000), 0.05) << "a clean tone, no other";
    EXPECT_LT(playback->queuedFrames(), small) << "the burst's backlog went";
    EXPECT_LE(playback->droppedFrames(), uint64_t(block * 50)) << "the backlog goes, not the voice after it";
    EXPECT_EQ(device->sampleRate, micDevice(server.server())->sampleRate)
        << "the device's rate is left alone";
}

// Audio the device cannot take yet waits in a queue of 200 ms at most: a second in one go keeps
// only its newest part, and what was dropped is counted.
TEST(MicDevice, TheQueueTowardsItDropsTheOldestBeyond200Milliseconds)
{
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    auto provision = provideMicDevice(server.server(), [](const std::string&) {});
    ASSERT_TRUE(provision);
    const auto device = micDevice(server.server());
    ASSERT_TRUE(device);
    auto playback = openMicDevicePlayback(server.server(), *device, 200ms);
    const uint32_t second = uint32_t(device->sampleRate);
    const uint32_t limit = uint32_t(device->sampleRate / 5);
    std::vector<float> frames(size_t(second) * device->channels, 0.25f);
    playback->write(frames.data(), second);
    EXPECT_LE(playback->queuedFrames(), limit);
    EXPECT_GE(playback->droppedFrames(), uint64_t(second - limit));
    EXPECT_LE(playback->delay(), 200ms + 100ms) << "the queue and the server's own buffer";
    playback->write(frames.data(), limit);
    EXPECT_LE(playback->queuedFrames(), limit) << "later writes push the oldest out";
}

TEST(MicDevice, WithoutAServerNothingIsMadeOrPlayed)
{
    const std::string nowhere = "unix:/nonexistent/kovra-test-socket";
    std::vector<std::string> said;
    EXPECT_EQ(provideMicDevice(nowhere, [&](const std::string& line) { said.push_back(line); }), nullptr);
    ASSERT_EQ(said.size(), 1u) << "said once, in words";
    EXPECT_EQ(listSoundOutputs(nowhere), std::nullopt);
    try {
        openMicDevicePlayback(nowhere, { 0, kMicDeviceUID, 48000, 2 });
        ADD_FAILURE() << "played without a server";
    } catch (const MicPlaybackError& error) {
        EXPECT_EQ(error.kind, MicPlaybackError::Kind::noServer);
    }
}
