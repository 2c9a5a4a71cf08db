// Two rooms of the stand-in media server on 127.0.0.1 with the simulated microphone: what one
// participant records reaches the other's audio renderer and is played on its (simulated) speakers,
// and pre-connect audio is sent to an agent.
#include "access_token.h"
#include "parlane/audio/audio_manager.h"
#include "parlane/audio/mixer_engine_observer.h"
#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/audio/sound_player.h"
#include "parlane/audio/wav_file.h"
#include "parlane/core/room.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/recorder/local_audio_track_recorder.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/audio_output.h"
#include "platform/private_sound_server.h"
#include "server_test_rooms.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/tone.h"
#include "webrtc/audio_device_module.h"
#include "webrtc/runtime.h"

#include <QTemporaryDir>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

using namespace parlane;

namespace {

// Every log line of the process, kept for the assertions on what the buffer reports.
class CapturingLogger : public Logger {
public:
    void log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin&,
        const LogMetaData&) override
    {
        if (level < LogLevel::info)
            return;
        std::lock_guard lock(mutex);
        lines.push_back(message());
    }
    bool contains(const std::string& text)
    {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::shared_ptr<CapturingLogger> capturing()
{
    static auto logger = [] {
        auto made = std::make_shared<CapturingLogger>();
        setSettingsLogger(made);
        return made;
    }();
    return logger;
}

const bool kSetUp = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), capturing(), true);

class Subscriptions : public RoomDelegate {
public:
    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& p) override
    {
        std::lock_guard lock(mutex);
        subscribed = p;
    }
    std::shared_ptr<RemoteTrackPublication> get()
    {
        std::lock_guard lock(mutex);
        return subscribed;
    }
    std::mutex mutex;
    std::shared_ptr<RemoteTrackPublication> subscribed;
};

class LevelRenderer : public AudioRenderer {
public:
    // 16-bit (a track's renderers) or float (the render path's renderers), channel 0.
    void render(const kovra::platform::AudioPcmBuffer& buffer) override
    {
        const int16_t* samples = buffer.int16ChannelData(0);
        const float* floats = samples ? nullptr : buffer.floatChannelData(0);
        if ((!samples && !floats) || buffer.frameLength() == 0)
            return;
        double sum = 0;
        for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
            const double x = samples ? samples[i] / 32768.0 : floats[i];
            sum += x * x;
        }
        const double rms = std::sqrt(sum / buffer.frameLength());
        if (rms > loudest)
            loudest = rms;
        ++buffers;
    }
    std::atomic<double> loudest { 0 };
    std::atomic<int> buffers { 0 };
};

// Decides where a received voice goes as the host does with a viewer's microphone: off the
// speakers, heard through a renderer of its own. Notes how many voices were played when told.
class MutingListener : public RoomDelegate {
public:
    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& p) override
    {
        auto audio = std::dynamic_pointer_cast<RemoteAudioTrack>(p->track());
        if (!audio)
            return;
        playingWhenTold = int(AudioManager::shared().audioDeviceModule()->playoutTrackCount());
        audio->setVolume(0);
        audio->addAudioRenderer(heard);
        told = true;
    }
    std::atomic<int> playingWhenTold { -1 };
    std::atomic<bool> told { false };
    const std::shared_ptr<LevelRenderer> heard = std::make_shared<LevelRenderer>();
};

// The subscriptions to its own tracks the publishing room hears of.
class SubscribedNotices : public RoomDelegate {
public:
    void roomLocalParticipantRemoteDidSubscribeTrack(Room&, const std::shared_ptr<LocalParticipant>&,
        const std::shared_ptr<LocalTrackPublication>& publication) override
    {
        std::lock_guard lock(mutex);
        sids.push_back(publication->sid().stringValue());
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return sids;
    }

    std::mutex mutex;
    std::vector<std::string> sids;
};

using kovra::test::toneAmplitude;

class AudioServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kSetUp);
        kovra::webrtc::initialize();
        ASSERT_TRUE(server.start());
        url = server.url();
    }
    void TearDown() override { rooms.close(); }
    std::shared_ptr<Room> makeRoom(
        std::shared_ptr<RoomDelegate> delegate = nullptr, bool singlePeerConnection = false)
    {
        RoomOptions options;
        options.singlePeerConnection = singlePeerConnection;
        return rooms.make(std::move(delegate), ConnectOptions(), options);
    }

    // Bob listens (his subscriptions are recorded) and Alice publishes, on the single-connection path
    // when asked; both are connected.
    std::shared_ptr<Subscriptions> connectListenerAndPublisher(
        bool publisherOnV1 = false, std::shared_ptr<RoomDelegate> publisherDelegate = nullptr)
    {
        auto subscriptions = std::make_shared<Subscriptions>();
        listener = makeRoom(subscriptions);
        publisher = makeRoom(std::move(publisherDelegate), publisherOnV1);
        kovra::test::await(listener->connect(url, kovra::test::roomMemberToken("bob")));
        kovra::test::await(publisher->connect(url, kovra::test::roomMemberToken("alice")));
        return subscriptions;
    }

    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
    std::string url;
    std::shared_ptr<Room> publisher;
    std::shared_ptr<Room> listener;
};

// The parameter puts the publisher on the single-connection path ("/rtc/v1").
class AudioServerPublisherPathTest : public AudioServerTest, public ::testing::WithParamInterface<bool> { };

} // namespace

TEST_P(AudioServerPublisherPathTest, MicrophoneAudioReachesTheOtherParticipantsRenderer)
{
    auto subscribedNotices = std::make_shared<SubscribedNotices>();
    auto subscriptions = connectListenerAndPublisher(GetParam(), subscribedNotices);

    // Publishing waits for the first captured buffer: the simulated microphone must be recording.
    // The server may tell of the listener's subscription meanwhile.
    auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
    auto publication
        = kovra::test::await(publisher->localParticipant()->publish(track), std::chrono::seconds(30));
    ASSERT_TRUE(publication);
    EXPECT_TRUE(AudioManager::shared().isEngineRunning());

    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return subscriptions->get() != nullptr; }, std::chrono::seconds(20)));
    auto remote = std::dynamic_pointer_cast<RemoteAudioTrack>(subscriptions->get()->track());
    ASSERT_TRUE(remote);
    EXPECT_TRUE(
        kovra::test::pumpUntil([&] { return !subscribedNotices->get().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(subscribedNotices->get(), std::vector<std::string> { publication->sid().stringValue() })
        << "the publisher must hear of the listener's subscription once";
    auto renderer = std::make_shared<LevelRenderer>();
    remote->addAudioRenderer(renderer);
    // The tone (RMS about 0.2) survives the codec; silence would stay near 0.
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return renderer->buffers > 20 && renderer->loudest > 0.05; }, std::chrono::seconds(30)));
    remote->removeAudioRenderer(renderer);

    kovra::test::await(publisher->localParticipant()->unpublish(publication, true));
    kovra::test::await(track->stop());
    EXPECT_FALSE(AudioManager::shared().audioDeviceModule()->isRecording());
}

INSTANTIATE_TEST_SUITE_P(PublisherPaths, AudioServerPublisherPathTest, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "V1" : "Legacy"; });

TEST_F(AudioServerTest, RemoteMicrophoneIsPlayedOnTheSpeakersUntilUnpublished)
{
    auto& module = *AudioManager::shared().audioDeviceModule();
    ASSERT_EQ(module.backend(), kovra::webrtc::AudioDeviceModule::Backend::sim);
    auto subscriptions = connectListenerAndPublisher();
    auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
    auto publication
        = kovra::test::await(publisher->localParticipant()->publish(track), std::chrono::seconds(30));
    ASSERT_TRUE(publication);
    // The local microphone alone is not played back.
    EXPECT_FALSE(module.isPlaying());

    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return subscriptions->get() != nullptr; }, std::chrono::seconds(20)));
    auto remote = std::dynamic_pointer_cast<RemoteAudioTrack>(subscriptions->get()->track());
    ASSERT_TRUE(remote);
    // Played once the delegates were told of it.
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return module.isPlaying() && module.playoutTrackCount() == 1; }, std::chrono::seconds(20)));

    // The speakers play alice's 440 Hz tone (amplitude 0.3 at the microphone) after the codec: the
    // last 100 ms carry the tone and not some other sound.
    const double toneHz = kovra::webrtc::AudioDeviceModule::Options {}.simToneHz;
    auto tonePlayed = [&](double atLeast) {
        const auto tail = module.simPlayoutTail(4800);
        return toneAmplitude(tail, toneHz) > atLeast && toneAmplitude(tail, 1000) < 0.02
            && toneAmplitude(tail, 250) < 0.02;
    };
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return tonePlayed(0.15); }, std::chrono::seconds(30)));

    // The render path's renderers hear what is played.
    auto played = std::make_shared<LevelRenderer>();
    AudioManager::shared().addRemoteAudioRenderer(played);
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return played->buffers > 10 && played->loudest > 0.1; }, std::chrono::seconds(20)));
    AudioManager::shared().removeRemoteAudioRenderer(played);

    // Volume 0 silences the speakers, not the track: its renderers still get the audio.
    remote->setVolume(0);
    auto renderer = std::make_shared<LevelRenderer>();
    remote->addAudioRenderer(renderer);
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] {
            const auto tail = module.simPlayoutTail(4800);
            return renderer->loudest > 0.1 && !tail.empty()
                && *std::max_element(tail.begin(), tail.end()) < 0.001f;
        },
        std::chrono::seconds(20)));
    remote->removeAudioRenderer(renderer);
    remote->setVolume(1);
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return tonePlayed(0.15); }, std::chrono::seconds(20)));

    // Unpublished: the remote track stops and playout with it.
    remote.reset();
    kovra::test::await(publisher->localParticipant()->unpublish(publication, true));
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return !module.isPlaying() && module.playoutTrackCount() == 0; }, std::chrono::seconds(20)));
    kovra::test::await(track->stop());
}

// The parameter puts the listener on the single-connection path.
class AudioServerListenerPathTest : public AudioServerTest, public ::testing::WithParamInterface<bool> { };

TEST_P(AudioServerListenerPathTest, ANewVoiceReachesTheSpeakersOnlyAfterItsDelegatesDecidedWhereItGoes)
{
    auto& module = *AudioManager::shared().audioDeviceModule();
    ASSERT_EQ(module.backend(), kovra::webrtc::AudioDeviceModule::Backend::sim);
    // Everything the speakers play from the start.
    auto speakers = std::make_shared<LevelRenderer>();
    AudioManager::shared().addRemoteAudioRenderer(speakers);
    auto decider = std::make_shared<MutingListener>();
    listener = makeRoom(decider, GetParam());
    publisher = makeRoom();
    kovra::test::await(listener->connect(url, kovra::test::roomMemberToken("bob")));
    kovra::test::await(publisher->connect(url, kovra::test::roomMemberToken("alice")));
    auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
    ASSERT_TRUE(kovra::test::await(publisher->localParticipant()->publish(track), std::chrono::seconds(30)));

    ASSERT_TRUE(kovra::test::pumpUntil([&] { return decider->told.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(decider->playingWhenTold.load(), 0) << "the voice was played before its delegates were told";
    // Then played, muted as they decided: its renderer hears alice, the speakers nothing of her.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return module.isPlaying() && module.playoutTrackCount() == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return decider->heard->loudest > 0.1 && speakers->buffers > 100; }, std::chrono::seconds(30)));
    EXPECT_LT(speakers->loudest.load(), 0.001);
    AudioManager::shared().removeRemoteAudioRenderer(speakers);
    kovra::test::await(track->stop());
}

INSTANTIATE_TEST_SUITE_P(
    ListenerPaths, AudioServerListenerPathTest, ::testing::Values(false, true), [](const auto& info) {
        return info.param ? std::string("OneConnection") : std::string("TwoConnections");
    });

TEST_F(AudioServerTest, UnsubscribingStopsPlayout)
{
    auto& module = *AudioManager::shared().audioDeviceModule();
    auto subscriptions = connectListenerAndPublisher();
    auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
    ASSERT_TRUE(kovra::test::await(publisher->localParticipant()->publish(track), std::chrono::seconds(30)));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return subscriptions->get() != nullptr; }, std::chrono::seconds(20)));
    auto publication = subscriptions->get();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return module.isPlaying(); }, std::chrono::seconds(20)));

    kovra::test::await(publication->setSubscribed(false));
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return !module.isPlaying() && module.playoutTrackCount() == 0; }, std::chrono::seconds(20)));
    EXPECT_FALSE(publication->track());
    kovra::test::await(track->stop());
}

namespace {

// What arrives on the pre-connect topic at one participant.
struct ReceivedAudio {
    std::mutex mutex;
    int streams = 0;
    qsizetype bytes = 0;
    bool ended = false;
    std::map<std::string, std::string> attributes;
    std::string from;
};

void collectPreConnectAudio(Room& room, std::shared_ptr<ReceivedAudio> into)
{
    room.registerByteStreamHandler(PreConnectAudioBuffer::dataTopic,
        [into](std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity from) -> QCoro::Task<void> {
            {
                std::lock_guard lock(into->mutex);
                ++into->streams;
                into->attributes = reader->info().attributes;
                into->from = from.stringValue();
            }
            for (;;) {
                auto next = reader->next();
                std::optional<QByteArray> chunk = co_await next;
                if (!chunk)
                    break;
                std::lock_guard lock(into->mutex);
                into->bytes += chunk->size();
            }
            std::lock_guard lock(into->mutex);
            into->ended = true;
        });
}

} // namespace

TEST_F(AudioServerTest, PreConnectAudioIsSentToTheAgentOnceTheMicrophoneIsPublished)
{
    publisher = makeRoom();
    auto buffer = publisher->preConnectBuffer();
    EXPECT_EQ(buffer, publisher->preConnectBuffer());

    // Recording starts before the room connects.
    kovra::test::await(publisher->startCapturingBeforeConnecting(60));
    auto recorder = buffer->recorder();
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(publisher->preConnectRecordingTrack(), recorder->track());

    kovra::test::await(publisher->connect(url, kovra::test::roomMemberToken("alice")));

    // Connect published the recorder's running track (marked pre-connect), which starts the send;
    // the send waits for an agent.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            auto tracks = publisher->localParticipant()->localAudioTracks();
            return tracks.size() == 1 && tracks.front()->track() == recorder->track();
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return capturing()->contains("Waiting for an active agent to send audio to"); },
        std::chrono::seconds(10)));

    // A standard participant and an avatar worker (kind agent, publishing on carol's behalf) come
    // first: neither is an agent to send to.
    auto carolAudio = std::make_shared<ReceivedAudio>();
    auto helperAudio = std::make_shared<ReceivedAudio>();
    auto agentAudio = std::make_shared<ReceivedAudio>();
    auto carol = makeRoom();
    collectPreConnectAudio(*carol, carolAudio);
    kovra::test::await(carol->connect(url, kovra::test::roomMemberToken("carol")));
    auto helper = makeRoom();
    collectPreConnectAudio(*helper, helperAudio);
    kovra::test::await(helper->connect(url,
        kovra::test::roomMemberToken("helper", { "agent", { { "pl.publish_on_behalf", "carol" } }, "" })));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            auto remote = publisher->remoteParticipants();
            auto it = remote.find(ParticipantIdentity("helper"));
            return it != remote.end() && it->second->state() == ParticipantState::active;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(publisher->agentParticipants().empty());
    EXPECT_FALSE(capturing()->contains("Detected active agent participant: helper"));

    // bob joins as an agent: once active he is the only destination.
    listener = makeRoom();
    collectPreConnectAudio(*listener, agentAudio);
    kovra::test::await(listener->connect(url, kovra::test::roomMemberToken("bob", { "agent", {}, "" })));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return capturing()->contains("Detected active agent participant: bob"); },
        std::chrono::seconds(20)));
    EXPECT_EQ(publisher->agentParticipants().size(), 1u);

    // Subscriptions to the microphone stop the recording; the stream ends and the send completes.
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !recorder->isRecording(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(capturing()->contains("Subscribed by remote participant, stopping audio"));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return capturing()->contains("KB of audio data to 1 agent(s) [\"bob\"]"); },
        std::chrono::seconds(20)));
    EXPECT_FALSE(capturing()->contains("Unable to send preconnect audio"));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            std::lock_guard lock(agentAudio->mutex);
            return agentAudio->ended;
        },
        std::chrono::seconds(20)));
    {
        std::lock_guard lock(agentAudio->mutex);
        EXPECT_EQ(agentAudio->streams, 1);
        EXPECT_EQ(agentAudio->from, "alice");
        EXPECT_GT(agentAudio->bytes, 0);
        EXPECT_EQ(agentAudio->bytes % 2, 0); // whole 16-bit samples
        EXPECT_EQ(agentAudio->attributes,
            (std::map<std::string, std::string> { { "sampleRate", "24000" }, { "channels", "1" },
                { "trackId", recorder->track()->sid()->stringValue() } }));
    }
    // Only the agent: the others saw no stream (the chunks are addressed like the header).
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    for (const auto& other : { carolAudio, helperAudio }) {
        std::lock_guard lock(other->mutex);
        EXPECT_EQ(other->streams, 0);
        EXPECT_EQ(other->bytes, 0);
    }
    // The audio was taken: a second send has nothing left.
    kovra::test::await(buffer->sendAudioData(publisher, { ParticipantIdentity("bob") }));
}

// No agent comes before the recording's time-out: the send gives up quietly (no error callback) and
// the recording ends with its audio discarded.
TEST_F(AudioServerTest, PreConnectAudioWithoutAnAgentEndsAtItsTimeOutWithoutAnError)
{
    publisher = makeRoom();
    int errors = 0;
    kovra::test::await(publisher->withPreConnectAudio(
        2,
        [&]() -> QCoro::Task<void> {
            auto connecting = publisher->connect(url, kovra::test::roomMemberToken("dave"));
            co_await connecting;
        },
        [&](std::exception_ptr) { ++errors; }));
    auto recorder = publisher->preConnectBuffer()->recorder();
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !recorder->isRecording(); }, std::chrono::seconds(20)));
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(capturing()->contains("Unable to send preconnect audio"));
    // Nothing is left to send afterwards.
    kovra::test::await(
        publisher->preConnectBuffer()->sendAudioData(publisher, { ParticipantIdentity("bob") }));
}

// With the microphone muted, what the mixer plays into it is all the other participant hears: a
// sound of the sound player's remote destination, then application audio.
TEST_F(AudioServerTest, SoundsAndAppAudioMixedIntoTheMicrophoneReachTheOtherParticipant)
{
    kovra::test::PrivateSoundServer sound;
    if (!sound.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    auto subscriptions = connectListenerAndPublisher();
    auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
    auto publication
        = kovra::test::await(publisher->localParticipant()->publish(track), std::chrono::seconds(30));
    ASSERT_TRUE(publication);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return subscriptions->get() != nullptr; }, std::chrono::seconds(20)));
    auto remote = std::dynamic_pointer_cast<RemoteAudioTrack>(subscriptions->get()->track());
    ASSERT_TRUE(remote);
    auto& manager = AudioManager::shared();
    manager.setMicrophoneMuted(true);

    // Heard only after the sound starts: a fresh renderer per phase. Once what was sent before the
    // mute has drained, the track is quiet.
    bool quiet = false;
    for (int round = 0; round < 20 && !quiet; ++round) {
        auto level = std::make_shared<LevelRenderer>();
        remote->addAudioRenderer(level);
        kovra::test::pumpUntil([&] { return level->buffers > 50; }, std::chrono::seconds(5));
        remote->removeAudioRenderer(level);
        quiet = level->buffers > 50 && level->loudest < 0.02;
    }
    ASSERT_TRUE(quiet);

    // A 1 kHz WAV tone of amplitude 0.5 (RMS 0.35), played to the room only.
    QTemporaryDir dir;
    const std::string path = dir.filePath("ding.wav").toStdString();
    {
        kovra::platform::AudioFormat stored;
        stored.commonFormat = kovra::platform::AudioCommonFormat::pcmInt16;
        stored.sampleRate = 44100;
        WavFileWriter writer(path, stored);
        auto tone = kovra::platform::AudioPcmBuffer::create(writer.processingFormat(), 44100);
        tone->setFrameLength(44100);
        for (uint32_t i = 0; i < 44100; ++i)
            tone->floatChannelData(0)[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 44100));
        ASSERT_TRUE(writer.write(*tone));
    }
    SoundPlayer player(10, kovra::platform::makeAudioOutput({ sound.server() }));
    auto ding = kovra::test::await(player.prepare(QUrl::fromLocalFile(QString::fromStdString(path)), "ding"));
    kovra::test::await(
        player.play(ding, { SoundPlaybackOptions::Mode::concurrent, true, SoundDestination::remote }));
    EXPECT_TRUE(player.isPlaying(ding, SoundDestination::remote));
    auto heard = std::make_shared<LevelRenderer>();
    remote->addAudioRenderer(heard);
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return heard->loudest > 0.15; }, std::chrono::seconds(30)))
        << heard->loudest;
    remote->removeAudioRenderer(heard);
    kovra::test::await(player.stop(ding, SoundDestination::remote));
    EXPECT_FALSE(player.isPlaying(ding, SoundDestination::remote));

    // Application audio (a 24 kHz stereo 16-bit tone, as a screen capture may deliver it), fed as
    // the mix consumes it.
    kovra::platform::AudioFormat app;
    app.commonFormat = kovra::platform::AudioCommonFormat::pcmInt16;
    app.sampleRate = 24000;
    app.channelCount = 2;
    auto block = kovra::platform::AudioPcmBuffer::create(app, 240);
    block->setFrameLength(240);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 240; ++i)
            block->int16ChannelData(c)[i] = int16_t(16000 * std::sin(2 * std::numbers::pi * 500 * i / 24000));
    auto appHeard = std::make_shared<LevelRenderer>();
    remote->addAudioRenderer(appHeard);
    auto mixer = manager.mixer();
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
        if (mixer->appNode()->queuedFrames() < 4800)
            mixer->capture(*block);
        reached
            = kovra::test::pumpUntil([&] { return appHeard->loudest > 0.15; }, std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reached) << appHeard->loudest;
    remote->removeAudioRenderer(appHeard);

    manager.setMicrophoneMuted(false);
    kovra::test::await(publisher->localParticipant()->unpublish(publication, true));
    kovra::test::await(track->stop());
}
