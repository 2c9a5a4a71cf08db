// A host leg's sound end to end: sound on sends what the machine plays (the simulated system
// sound's tone) in the leg's audio track and off frees the seat; a tone played into a PulseAudio
// null sink is heard at its frequency.
#include "engine/access/host_state_watch.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/host_lease.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/fit_state.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_test_support.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/event_poster.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/system_audio_capture.h"
#include "platform/workspace.h"
#include "platform/x11/x11_virtual_displays.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using test::await;
using test::PublisherLegTest;
using test::pumpUntil;
using test::ScriptedViewer;

/// The first channel of the audio a viewer receives: frames, loudest sample and zero crossings.
class HeardSound : public parlane::AudioRenderer {
public:
    void render(const platform::AudioPcmBuffer& buffer) override
    {
        std::lock_guard lock(mutex_);
        rate_ = buffer.format().sampleRate;
        const auto* ints = buffer.int16ChannelData(0);
        const auto* floats = buffer.floatChannelData(0);
        for (uint32_t i = 0; i < buffer.frameLength() && (ints || floats); ++i) {
            const double v = ints ? ints[i] / 32768.0 : floats[i];
            peak_ = std::max(peak_, std::abs(v));
            if (std::abs(v) < 0.005) {
                ++quiet_;
            } else {
                // Signs of the sounding samples alone, across the quiet ones between them.
                if ((v >= 0) != (lastLoud_ >= 0))
                    ++loudCrossings_;
                lastLoud_ = v;
            }
            if ((v >= 0) != (last_ >= 0))
                ++crossings_;
            last_ = v;
        }
        frames_ += buffer.frameLength();
    }
    void restart()
    {
        std::lock_guard lock(mutex_);
        frames_ = crossings_ = quiet_ = loudCrossings_ = 0;
        peak_ = 0;
    }
    /// The frequency within the sounding stretches (a ring that ran short pads with silence).
    double loudToneHz() const
    {
        std::lock_guard lock(mutex_);
        const int64_t loud = frames_ - quiet_;
        return loud > 0 ? loudCrossings_ / 2.0 / (double(loud) / rate_) : 0;
    }
    /// The share of near-silent samples.
    double quietShare() const
    {
        std::lock_guard lock(mutex_);
        return frames_ > 0 ? double(quiet_) / double(frames_) : 0;
    }
    double seconds() const
    {
        std::lock_guard lock(mutex_);
        return rate_ > 0 ? double(frames_) / rate_ : 0;
    }
    double peak() const
    {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    double toneHz() const
    {
        std::lock_guard lock(mutex_);
        return frames_ > 0 ? crossings_ / 2.0 / (double(frames_) / rate_) : 0;
    }

private:
    mutable std::mutex mutex_;
    double rate_ = 0;
    int64_t frames_ = 0;
    int64_t crossings_ = 0;
    int64_t quiet_ = 0;
    int64_t loudCrossings_ = 0;
    double lastLoud_ = 0;
    double peak_ = 0;
    double last_ = 0;
};

/// The audio track `from` publishes to `viewer`, once subscribed.
std::shared_ptr<parlane::RemoteAudioTrack> audioFrom(const ScriptedViewer& viewer, const std::string& from)
{
    for (const auto& [identity, participant] : viewer.room()->remoteParticipants()) {
        if (identity.stringValue() != from)
            continue;
        for (const auto& publication : participant->audioTracks()) {
            if (auto track = std::dynamic_pointer_cast<parlane::RemoteAudioTrack>(publication->track()))
                return track;
        }
    }
    return nullptr;
}

TEST_F(PublisherLegTest, SoundOnSendsWhatTheMachinePlaysAndOffFreesTheSeat)
{
    // The machine plays a 1 kHz tone (the simulated system sound); the simulated microphone, which
    // the track would carry without the injector, hums at 440 Hz.
    ::setenv("KOVRA_AUDIO_BACKEND", "sim", 0);
    capture_->setSystemAudioMaker([](const platform::SystemAudioCaptureOptions& options) {
        auto tone = options;
        tone.simToneHz = 1000;
        return platform::makeSystemAudioCapture(platform::SystemAudioBackend::sim, tone);
    });
    parlane::LocalParticipant::setAudioEngineAvailability(
        parlane::AudioEngineAvailability::defaultAvailability());
    struct NoAudioAfter {
        ~NoAudioAfter()
        {
            parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        }
    } restore;

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));

    send({ { "t", "audio" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: ON (system audio → phone)"); }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(KovraAudioSeat::shared().holder(), KovraAudioClaim::systemAudioToViewer);
    std::shared_ptr<parlane::RemoteAudioTrack> track;
    ASSERT_TRUE(pumpUntil([&] { return (track = audioFrom(*watcher, "mac-host-lan")) != nullptr; }, 20s));
    auto heard = std::make_shared<HeardSound>();
    track->addAudioRenderer(heard);
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.5; }, 20s)) << heard->seconds();
    // The first moments may still be the ring filling up; judge a later stretch.
    heard->restart();
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.0; }, 20s));
    EXPECT_GT(heard->peak(), 0.05);
    EXPECT_NEAR(heard->toneHz(), 1000, 100);

    // A second on changes nothing; off mutes the track and gives the seat back.
    send({ { "t", "audio" }, { "on", true } });
    send({ { "t", "audio" } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: OFF"); }, 20s)) << lines("lan").dump();
    EXPECT_EQ(lines("lan").count("audio: ON (system audio → phone)"), 1);
    EXPECT_EQ(KovraAudioSeat::shared().holder(), std::nullopt);
    pumpUntil([] { return false; }, 500ms);
    heard->restart();
    pumpUntil([] { return false; }, 1s);
    EXPECT_LT(heard->peak(), 0.05) << "sound after off: " << heard->toneHz() << " Hz";
}

// The machine's own sound server road: a tone played into a PulseAudio null sink is recorded from
// its monitor and heard by the viewer at the tone's frequency.
TEST_F(PublisherLegTest, SoundOnSendsAToneFromAPulseAudioNullSinkAtItsFrequency)
{
    test::PrivateSoundServer sound;
    if (!sound.start() || QStandardPaths::findExecutable("pacat").isEmpty())
        GTEST_SKIP() << "no pulseaudio daemon or pacat";
    ::setenv("KOVRA_AUDIO_BACKEND", "sim", 0);
    capture_->setSystemAudioMaker(
        [server = sound.server()](const platform::SystemAudioCaptureOptions& options) {
            auto pulse = options;
            pulse.server = server;
            return platform::makeSystemAudioCapture(platform::SystemAudioBackend::pulse, pulse);
        });
    parlane::LocalParticipant::setAudioEngineAvailability(
        parlane::AudioEngineAvailability::defaultAvailability());
    struct NoAudioAfter {
        ~NoAudioAfter()
        {
            parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        }
    } restore;

    // Eight seconds of a 700 Hz tone, played from the start so the monitor never falls silent.
    QTemporaryDir dir;
    constexpr int toneRate = 48000;
    QByteArray pcm(toneRate * 8 * 2 * static_cast<int>(sizeof(float)), 0);
    auto* out = reinterpret_cast<float*>(pcm.data());
    for (int i = 0; i < toneRate * 8; ++i)
        out[2 * i] = out[2 * i + 1]
            = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 700 * i / toneRate));
    QFile file(dir.filePath("tone.raw"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(pcm) == pcm.size());
    file.close();

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));

    // Started by fork and exec, like every child of these tests (see ZadivurServerChild).
    platform::ProcessSpec play;
    play.program = "pacat";
    play.arguments = { "--server=" + sound.server(), "--playback", "--device=speakers", "--format=float32le",
        "--rate=48000", "--channels=2", "--raw", dir.filePath("tone.raw").toStdString() };
    const std::unique_ptr<platform::ChildProcess> player = platform::ChildProcess::start(play);
    struct StopPlayer {
        platform::ChildProcess& p;
        ~StopPlayer() { p.stop(std::chrono::seconds(3)); }
    } stopPlayer { *player };

    send({ { "t", "audio" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: ON (system audio → phone)"); }, 20s))
        << lines("lan").dump();
    std::shared_ptr<parlane::RemoteAudioTrack> track;
    ASSERT_TRUE(pumpUntil([&] { return (track = audioFrom(*watcher, "mac-host-lan")) != nullptr; }, 20s));
    auto heard = std::make_shared<HeardSound>();
    track->addAudioRenderer(heard);
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.5; }, 20s)) << heard->seconds();
    heard->restart();
    ASSERT_TRUE(pumpUntil([&] { return heard->seconds() > 1.0; }, 20s));
    EXPECT_GT(heard->peak(), 0.05);
    EXPECT_NEAR(heard->loudToneHz(), 700, 70) << "quiet share " << heard->quietShare();
    EXPECT_LT(heard->quietShare(), 0.5) << "mostly the tone, not silence";
    send({ { "t", "audio" } });
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("audio: OFF"); }, 20s)) << lines("lan").dump();
}

} // namespace
} // namespace kovra
