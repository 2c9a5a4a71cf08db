// "Kovra Mic" as the host plays a viewer into it, on a private PulseAudio server: the viewer's
// 16-bit 48 kHz mono buffers are converted to the device's own rate and channels, and a recorder
// on the device's input hears the tone while the host's speakers stay silent.
#include "engine/publisher/viewer_microphone.h"
#include "platform/private_sound_server.h"
#include "platform/source_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

using namespace kovra;
using namespace std::chrono_literals;

TEST(KovraMicDeviceOutput, PlaysTheViewerAtTheDevicesRateIntoItsInputOnly)
{
    test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    auto provision = platform::provideMicDevice(server.server(), [](const std::string&) {});
    ASSERT_TRUE(provision) << server.log().toStdString();
    ASSERT_TRUE(KovraMicDeviceLookup::isInstalled(server.server()));
    test::SourceRecorder mic, speakers;
    ASSERT_TRUE(mic.start(server.server(), platform::kMicDeviceInputName))
        << server.controlOutput({ "list", "short", "sources" }) << server.log().toStdString();
    ASSERT_TRUE(speakers.start(server.server(), "speakers.monitor"));
    ASSERT_TRUE(server.waitUntilOutputKeepsTime(platform::kMicDeviceUID));

    auto output = std::make_shared<KovraMicDeviceOutput>(server.server());
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(nullptr);
    receiver->setOutput(output);
    const platform::AudioFormat viewer { platform::AudioCommonFormat::pcmInt16, 48000, 1, false };
    int64_t n = 0;
    bool heard = false;
    for (int block = 0; block < 800 && !heard; ++block) { // at most 8 s of 10 ms buffers
        auto buffer = platform::AudioPcmBuffer::create(viewer, 480);
        buffer->setFrameLength(480);
        for (int i = 0; i < 480; ++i, ++n)
            buffer->int16ChannelData(0)[i]
                = int16_t(16000 * std::sin(2 * std::numbers::pi * 440 * double(n) / 48000));
        receiver->render(*buffer);
        heard = mic.amplitude(440) > 0.3;
        std::this_thread::sleep_for(10ms);
    }
    receiver->settle();
    EXPECT_TRUE(heard) << mic.samples() << " samples recorded";
    ASSERT_TRUE(output->deviceFormat());
    const auto device = KovraMicDeviceLookup::findDevice(server.server());
    ASSERT_TRUE(device);
    EXPECT_EQ(output->deviceFormat()->sampleRate, device->sampleRate) << "played at the device's own rate";
    EXPECT_EQ(output->deviceFormat()->channelCount, device->channels);
    EXPECT_LT(mic.amplitude(1000), 0.05);
    EXPECT_LT(speakers.amplitude(440), 0.01) << "nothing reaches the host's speakers";
    EXPECT_EQ(output->droppedFrames(), 0u) << "played in time, nothing dropped";

    receiver->detach(nullptr);
    receiver->settle();
    EXPECT_EQ(output->deviceFormat(), std::nullopt) << "stopped on detach";
}
