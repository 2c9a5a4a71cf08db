// The pre-connect audio buffer on its own: time-out clamping, the recording time-out, refusals,
// stops and waits for an agent.
#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/core/room.h"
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
const bool kPreConnectSimulatedAudio = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), true);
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
        EXPECT_EQ(error.message().value_or(""), "Nothing is recording");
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

// A stop without flush keeps the audio for a send, and a flush after it changes nothing; a send
// waiting for an agent ends when recording starts anew or its time-out flushes the recording.
TEST(PreConnectAudioBuffer, StopsAndWaitsForAnAgentEndAsTheyShould)
{
    auto buffer = PreConnectAudioBuffer::create(nullptr);
    kovra::test::await(buffer->startRecording(60));
    buffer->stopRecording(false);
    buffer->stopRecording(true); // no longer recording: nothing happens, the audio stays
    const auto sendWithoutRoom = [&] {
        kovra::test::await(
            buffer->sendAudioData(nullptr, TrackSid("TR_x"), std::vector { ParticipantIdentity("bob") }));
    };
    try {
        sendWithoutRoom(); // the audio is there; only the room is missing
        ADD_FAILURE() << "the stop without flush lost the audio";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.message().value_or(""), "No room to send to");
    }
    sendWithoutRoom(); // taken by that send: nothing left, no error
    kovra::test::await(buffer->recorder()->track()->stop());

    auto room = Room::create();
    const auto waitEndsWith = [&](std::function<void()> interrupt) {
        auto waiting = spawn([buffer, room](CancelToken) {
            return buffer->sendAudioData(room, TrackSid("TR_x"), std::nullopt);
        });
        kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(100));
        interrupt();
        try {
            kovra::test::await(waiting.value(), std::chrono::seconds(10));
            return ParlaneErrorType::unknown;
        } catch (const ParlaneError& error) {
            return error.type();
        }
    };
    kovra::test::await(buffer->startRecording(60));
    EXPECT_EQ(
        waitEndsWith([&] { kovra::test::await(buffer->startRecording(60)); }), ParlaneErrorType::cancelled);
    kovra::test::await(buffer->startRecording(0.3));
    // The wait's own limit is the recording's: whichever ends it first, the time-out or the flush.
    const auto ended = waitEndsWith([] {});
    EXPECT_TRUE(ended == ParlaneErrorType::timedOut || ended == ParlaneErrorType::cancelled) << int(ended);
    EXPECT_FALSE(buffer->recorder()->isRecording());
    kovra::test::await(buffer->recorder()->track()->stop());
}

// The room's pre-connect entry: an operation that fails ends the recording with its audio
// discarded and passes its own error on; a recording that cannot start never runs the operation.
TEST(PreConnectAudioBuffer, RoomsPreConnectOperationRunsOnlyWhileRecording)
{
    auto room = Room::create();
    bool ran = false;
    const auto failing = [&]() -> QCoro::Task<void> {
        ran = true;
        co_await taskSleep(0);
        throw std::runtime_error("connect failed");
    };
    EXPECT_THROW(
        {
            try {
                kovra::test::await(room->withPreConnectAudio(60, failing));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "connect failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(ran);
    auto buffer = room->preConnectBuffer();
    auto recorder = buffer->recorder();
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->isRecording());
    // Flushed: a send finds no audio and does nothing, where kept audio would fail for the room.
    kovra::test::await(
        buffer->sendAudioData(nullptr, TrackSid("TR_x"), std::vector { ParticipantIdentity("bob") }));
    kovra::test::await(recorder->track()->stop());

    ran = false;
    LocalAudioTrack::setRecordingStarter([](const AudioProcessingOptions&) { return -9000; });
    try {
        kovra::test::await(room->withPreConnectAudio(60, failing));
        ADD_FAILURE() << "ran without the microphone";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::deviceAccessDenied);
    }
    LocalAudioTrack::setRecordingStarter(nullptr);
    EXPECT_FALSE(ran);
}
