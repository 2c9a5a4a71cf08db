// The pre-connect audio buffer on its own: time-out clamping, the recording time-out, refusals.
#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/recorder/local_audio_track_recorder.h"
#include "support/async_wait.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlane;

namespace {
const bool kSimulatedAudio = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), true);
} // namespace

TEST(PreConnectAudioBuffer, TimeOutIsBroughtIntoRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        { std::nan(""), 10 },
        { inf, 10 },
        { -inf, 10 },
        { -5, 0 },
        { 0, 0 },
        { 3.5, 3.5 },
        { 86400, 86400 },
        { 100000, 86400 },
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(PreConnectAudioBuffer::clampTimeout(given), expected) << given;
}

TEST(PreConnectAudioBuffer, RecordingWithoutARoomEndsAtItsTimeOutAndDiscardsTheAudio)
{
    for (const double timeout : { 0.3, -5.0 }) {
        auto buffer = PreConnectAudioBuffer::create(nullptr);
        buffer->stopRecording(true); // never recorded: nothing happens
        EXPECT_EQ(buffer->recorder(), nullptr);

        kovra::test::await(buffer->startRecording(timeout));
        auto recorder = buffer->recorder();
        ASSERT_TRUE(recorder) << timeout;
        EXPECT_EQ(recorder->track()->name(), "microphone");
        EXPECT_EQ(recorder->sampleRate(), 24000);
        EXPECT_EQ(recorder->format(), kovra::platform::AudioCommonFormat::pcmInt16);
        ASSERT_TRUE(
            kovra::test::pumpUntil([&] { return !recorder->isRecording(); }, std::chrono::seconds(10)))
            << timeout;
        // The flush took the audio: a later send finds nothing and succeeds.
        kovra::test::await(
            buffer->sendAudioData(nullptr, TrackSid("TR_x"), std::vector { ParticipantIdentity("bob") }));
        kovra::test::await(recorder->track()->stop());
    }
}

TEST(PreConnectAudioBuffer, RefusedStartsAndSendsChangeNothing)
{
    auto buffer = PreConnectAudioBuffer::create(nullptr);
    try {
        kovra::test::await(buffer->sendAudioData(nullptr, TrackSid("TR_x"), std::nullopt));
        ADD_FAILURE() << "sent without a recorder";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::invalidState);
        EXPECT_EQ(error.message().value_or(""), "Recorder is nil");
    }
    kovra::test::await(buffer->sendAudioData(nullptr, {})); // no agents: nothing to do

    LocalAudioTrack::setRecordingStarter([](const AudioProcessingOptions&) { return -9000; });
    try {
        kovra::test::await(buffer->startRecording(5));
        ADD_FAILURE() << "recording started without the microphone";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::deviceAccessDenied);
    }
    LocalAudioTrack::setRecordingStarter(nullptr);
    EXPECT_EQ(buffer->recorder(), nullptr);
}
