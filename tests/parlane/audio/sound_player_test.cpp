// The sound player heard on a private PulseAudio server's null sink (its monitor recorded), with
// WAV, FLAC and Ogg files the tests write; remote sounds through a simulated device module's microphone.
#include "parlane/audio/audio_manager.h"
#include "parlane/audio/audio_player_renderer.h"
#include "parlane/audio/mixer_engine_observer.h"
#include "parlane/audio/sound_player.h"
#include "parlane/audio/wav_file.h"
#include "parlane/support/parlane_error.h"
#include "platform/audio_output.h"
#include "platform/private_sound_server.h"
#include "platform/system_audio_capture.h"
#include "support/async_wait.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;
using kovra::test::await;
using Mode = SoundPlaybackOptions::Mode;

namespace {

// Writes `seconds` of a constant `level` (a level a null sink passes unchanged) as a WAV file.
QString writeWav(const QTemporaryDir& dir, const QString& name, float level, double seconds, double rate,
    AudioCommonFormat encoding = AudioCommonFormat::pcmInt16, std::uint32_t channels = 1)
{
    const QString path = dir.filePath(name);
    AudioFormat stored;
    stored.commonFormat = encoding;
    stored.sampleRate = rate;
    stored.channelCount = channels;
    WavFileWriter writer(path.toStdString(), stored);
    auto buffer = AudioPcmBuffer::create(writer.processingFormat(), std::uint32_t(rate * seconds));
    buffer->setFrameLength(buffer->frameCapacity());
    for (std::uint32_t c = 0; c < channels; ++c)
        std::fill_n(buffer->floatChannelData(c), buffer->frameLength(), level);
    EXPECT_TRUE(writer.write(*buffer));
    return path;
}

// The mean absolute level of the newest block recorded from the speakers' monitor.
class Monitor {
public:
    explicit Monitor(const kovra::test::PrivateSoundServer& server)
    {
        kovra::platform::SystemAudioCaptureOptions options;
        options.server = server.server();
        options.outputName = "speakers";
        m_capture
            = kovra::platform::makeSystemAudioCapture(kovra::platform::SystemAudioBackend::pulse, options);
        if (m_capture)
            m_capture->start([this](const std::shared_ptr<AudioPcmBuffer>& block, int64_t) {
                double sum = 0;
                for (std::uint32_t i = 0; i < block->frameLength(); ++i)
                    sum += std::abs(block->floatChannelData(0)[i]);
                m_level = block->frameLength() ? sum / block->frameLength() : 0;
            });
    }
    ~Monitor()
    {
        if (m_capture)
            m_capture->stop();
    }
    bool ok() const { return m_capture != nullptr; }
    double level() const { return m_level; }
    // Waits (at most 5 s) until the level is within 0.05 of `level`.
    bool hears(double level)
    {
        for (int i = 0; i < 250; ++i) {
            if (std::abs(m_level - level) < 0.05)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::unique_ptr<kovra::platform::SystemAudioCapture> m_capture;
    std::atomic<double> m_level { -1 };
};

template <typename F> std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const ParlaneError& error) {
        return std::to_string(int(error.type())) + " " + error.message().value_or("");
    }
    return "no error";
}

class SoundPlayerTest : public testing::Test {
protected:
    void SetUp() override
    {
        qputenv("KOVRA_AUDIO_BACKEND", "sim");
        if (!server.start())
            GTEST_SKIP() << "no pulseaudio daemon";
        manager = AudioManager::create(
            std::make_shared<kovra::webrtc::AudioDeviceModule>(kovra::webrtc::AudioDeviceModule::Options {}));
        std::shared_ptr<kovra::platform::AudioOutput> output
            = kovra::platform::makeAudioOutput({ server.server() });
        ASSERT_NE(output, nullptr) << server.log().toStdString();
        player = std::make_unique<SoundPlayer>(10, output, manager);
        ASSERT_TRUE(dir.isValid());
    }

    kovra::test::PrivateSoundServer server;
    QTemporaryDir dir;
    std::shared_ptr<AudioManager> manager;
    std::unique_ptr<SoundPlayer> player;
};

} // namespace

TEST_F(SoundPlayerTest, PreparationErrorsRegisterNothing)
{
    QFile text(dir.filePath("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio at all");
    text.close();
    struct Case {
        QUrl url;
        std::string error;
    };
    const int invalid = int(ParlaneErrorType::invalidParameter);
    for (const Case& c : {
             Case { QUrl("https://127.0.0.1/ding.wav"),
                 std::to_string(invalid) + " Only file URLs are supported" },
             Case { QUrl::fromLocalFile(dir.filePath("notes.txt")),
                 std::to_string(invalid) + " Unsupported audio file" },
             Case {
                 QUrl::fromLocalFile(dir.filePath("missing.wav")), std::to_string(invalid) + " Cannot open" },
         }) {
        EXPECT_NE(errorOf([&] { await(player->prepare(c.url, "ding")); }).find(c.error), std::string::npos)
            << c.url.toString().toStdString();
    }
    EXPECT_FALSE(player->sound("ding"));
    EXPECT_FALSE(player->isEngineRunning());
}

TEST_F(SoundPlayerTest, PlaysLocallyOnTheDefaultSinkAndStops)
{
    Monitor monitor(server);
    ASSERT_TRUE(monitor.ok());
    // 24 kHz 16-bit mono, converted to the sink's 44.1 kHz stereo float.
    auto ding
        = await(player->prepare(QUrl::fromLocalFile(writeWav(dir, "ding.wav", 0.5f, 0.5, 24000)), "ding"));
    EXPECT_TRUE(player->isEngineRunning());
    await(player->play(ding, { Mode::concurrent, true, SoundDestination::local }));
    EXPECT_TRUE(player->isPlaying(ding, SoundDestination::local));
    EXPECT_TRUE(monitor.hears(0.5));
    await(player->stop(ding, SoundDestination::local));
    EXPECT_FALSE(player->isPlaying(ding, SoundDestination::localAndRemote));
    EXPECT_TRUE(monitor.hears(0.0));

    // A short non-looping play ends by itself.
    auto tick = await(player->prepare(
        QUrl::fromLocalFile(writeWav(dir, "tick.wav", 0.25f, 0.3, 48000, AudioCommonFormat::pcmFloat32, 2))));
    await(player->play(tick, { Mode::concurrent, false, SoundDestination::local }));
    EXPECT_TRUE(monitor.hears(0.25));
    EXPECT_TRUE(monitor.hears(0.0));
    EXPECT_FALSE(player->isPlaying(tick, SoundDestination::local));

    // Releasing the last sound stops the engine; the next preparation starts it again.
    await(player->releaseSound(ding.id));
    await(player->releaseSound(tick.id));
    EXPECT_FALSE(player->isEngineRunning());
    EXPECT_EQ(errorOf([&] {
        await(player->play(ding, { Mode::concurrent, false, SoundDestination::local }));
    }),
        std::to_string(int(ParlaneErrorType::soundPlayer)) + " Sound not prepared");
    auto again = await(player->prepare(QUrl::fromLocalFile(dir.filePath("ding.wav"))));
    EXPECT_TRUE(player->isEngineRunning());
    await(player->play(again, { Mode::concurrent, true, SoundDestination::local }));
    EXPECT_TRUE(monitor.hears(0.5));
}

// Files the system's decoders read, made here by GStreamer's own encoders: a lossless FLAC square
// wave (its level exact) and a lossy Ogg Vorbis sine (mean level 0.5 · 2/π).
TEST_F(SoundPlayerTest, PlaysFlacAndOggFilesThroughTheSystemsDecoders)
{
    Monitor monitor(server);
    ASSERT_TRUE(monitor.ok());
    struct Case {
        const char* file;
        const char* pipeline;
        double level;
    };
    const Case cases[] = {
        { "square.flac",
            "audiotestsrc num-buffers=40 wave=square freq=100 volume=0.5 ! audio/x-raw,rate=44100,channels=2 "
            "! "
            "audioconvert ! flacenc ! filesink",
            0.5 },
        { "sine.ogg",
            "audiotestsrc num-buffers=40 wave=sine freq=440 volume=0.5 ! audio/x-raw,rate=48000,channels=1 ! "
            "audioconvert ! vorbisenc ! oggmux ! filesink",
            0.5 * 2 / M_PI },
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(c.file);
        QStringList args { "-q" };
        args += QString::fromLatin1(c.pipeline).split(' ', Qt::SkipEmptyParts);
        args << QStringLiteral("location=") + path;
        ASSERT_EQ(QProcess::execute("gst-launch-1.0", args), 0) << c.file;
        auto sound = await(player->prepare(QUrl::fromLocalFile(path), c.file));
        await(player->play(sound, { Mode::concurrent, true, SoundDestination::local }));
        EXPECT_TRUE(monitor.hears(c.level)) << c.file << " heard at " << monitor.level();
        await(player->stop(sound, SoundDestination::local));
        EXPECT_TRUE(monitor.hears(0.0)) << c.file;
    }
}

TEST_F(SoundPlayerTest, NamesReplaceSoundsAndModesAndThePoolLimitPlays)
{
    const QString path = writeWav(dir, "ding.wav", 0.1f, 0.5, 48000);
    auto first = await(player->prepare(QUrl::fromLocalFile(path), "ding"));
    await(player->play(first, { Mode::concurrent, true, SoundDestination::local }));
    auto second = await(player->prepare(QUrl::fromLocalFile(path), "ding"));
    EXPECT_FALSE(await(player->isPrepared(first.id)));
    EXPECT_FALSE(player->isPlaying(first, SoundDestination::local)); // its plays stopped
    ASSERT_TRUE(player->sound("ding"));
    EXPECT_EQ(*player->sound("ding"), second);
    // Without a name: two independent sounds of one file.
    auto a = await(player->prepare(QUrl::fromLocalFile(path))),
         b = await(player->prepare(QUrl::fromLocalFile(path)));
    EXPECT_NE(a, b);
    await(player->releaseSound(a.id));
    EXPECT_TRUE(await(player->isPrepared(b.id)));

    // Concurrent plays take a slot each; a replace stops them first.
    for (int i = 0; i < 3; ++i)
        await(player->play(second, { Mode::concurrent, true, SoundDestination::local }));
    auto busy = [&] {
        int taken = 0;
        for (std::size_t i = 0; i < player->playerNodePool()->poolSize(); ++i)
            taken += player->playerNodePool()->slotState(i) != AudioPlayerNodePool::SlotState::idle;
        return taken;
    };
    EXPECT_EQ(busy(), 3);
    await(player->play(second, { Mode::replace, true, SoundDestination::local }));
    EXPECT_EQ(busy(), 1);

    // Ten looping plays fill the pool: the eleventh fails and the sound keeps ten.
    for (int i = 0; i < 9; ++i)
        await(player->play(second, { Mode::concurrent, true, SoundDestination::local }));
    EXPECT_EQ(errorOf([&] {
        await(player->play(second, { Mode::concurrent, true, SoundDestination::local }));
    }),
        std::to_string(int(ParlaneErrorType::audioEngine)) + " No available player nodes");
    EXPECT_EQ(busy(), 10);
    await(player->stopAll(SoundDestination::local));
    EXPECT_EQ(busy(), 0);
}

TEST_F(SoundPlayerTest, RemotePlaysGoIntoThePublishedMicrophone)
{
    auto ding
        = await(player->prepare(QUrl::fromLocalFile(writeWav(dir, "ding.wav", 0.5f, 0.5, 24000)), "ding"));
    // The microphone is not published: no error, nothing playing.
    await(player->play(ding, { Mode::concurrent, true, SoundDestination::remote }));
    EXPECT_FALSE(player->isPlaying(ding, SoundDestination::remote));

    manager->setMicrophoneMuted(true);
    manager->startLocalRecording();
    await(player->play(ding, { Mode::concurrent, true, SoundDestination::localAndRemote }));
    EXPECT_TRUE(player->isPlaying(ding, SoundDestination::remote));
    EXPECT_TRUE(player->isPlaying(ding, SoundDestination::local));
    // An output change cuts the local plays only: localAndRemote follows the remote one.
    player->outputConfigurationChanged();
    EXPECT_FALSE(player->isPlaying(ding, SoundDestination::local));
    EXPECT_TRUE(player->isPlaying(ding, SoundDestination::localAndRemote));
    // A replace stops both kinds although it plays locally only.
    await(player->play(ding, { Mode::replace, true, SoundDestination::local }));
    EXPECT_FALSE(player->isPlaying(ding, SoundDestination::remote));
    EXPECT_TRUE(player->isPlaying(ding, SoundDestination::local));
    manager->stopLocalRecording();
}

TEST_F(SoundPlayerTest, ADefaultSinkChangeCutsLocalPlaysAndTheNextPlayRebuilds)
{
    auto ding
        = await(player->prepare(QUrl::fromLocalFile(writeWav(dir, "ding.wav", 0.5f, 0.5, 48000)), "ding"));
    await(player->play(ding, { Mode::concurrent, true, SoundDestination::local }));
    ASSERT_TRUE(server.control({ "load-module", "module-null-sink", "sink_name=headphones", "rate=32000" }));
    ASSERT_TRUE(server.control({ "set-default-sink", "headphones" }));
    bool cut = false;
    for (int i = 0; i < 250 && !cut; ++i) {
        cut = !player->isPlaying(ding, SoundDestination::local);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cut);
    // Back on the speakers: heard again after the rebuild.
    ASSERT_TRUE(server.control({ "set-default-sink", "speakers" }));
    Monitor monitor(server);
    ASSERT_TRUE(monitor.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the change notice settles
    await(player->play(ding, { Mode::concurrent, true, SoundDestination::local }));
    EXPECT_TRUE(monitor.hears(0.5));
}

namespace {

std::shared_ptr<AudioPcmBuffer> int16Block(
    float level, double rate, std::uint32_t channels, std::uint32_t frames)
{
    AudioFormat format;
    format.commonFormat = AudioCommonFormat::pcmInt16;
    format.sampleRate = rate;
    format.channelCount = channels;
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        std::fill_n(buffer->int16ChannelData(c), frames, std::int16_t(level * 32767));
    return buffer;
}

} // namespace

TEST_F(SoundPlayerTest, PlayerRendererPlaysReceivedBuffersOnlyWhileStarted)
{
    Monitor monitor(server);
    ASSERT_TRUE(monitor.ok());
    AudioPlayerRenderer renderer(kovra::platform::makeAudioOutput({ server.server() }));
    renderer.render(*int16Block(0.5f, 48000, 1, 480)); // never started: dropped
    EXPECT_EQ(renderer.convertersMade(), 0);
    EXPECT_FALSE(renderer.outputFormat());

    renderer.start();
    ASSERT_TRUE(renderer.outputFormat());
    // Fed as the media engine does, 10 ms at a time (bounded), until heard.
    bool heard = false;
    for (int i = 0; i < 1000 && !heard; ++i) {
        if (renderer.playerNode()->queuedFrames() < 4410)
            renderer.render(*int16Block(0.5f, 48000, 1, 480));
        heard = std::abs(monitor.level() - 0.5) < 0.05;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(heard) << monitor.level() << " queued " << renderer.playerNode()->queuedFrames()
                       << " playing " << renderer.playerNode()->isPlaying();
    EXPECT_EQ(renderer.convertersMade(), 1); // one format, one converter
    renderer.render(*int16Block(0.5f, 16000, 2, 160));
    EXPECT_EQ(renderer.convertersMade(), 2);

    renderer.stop();
    renderer.render(*int16Block(0.5f, 16000, 2, 160));
    EXPECT_EQ(renderer.playerNode()->queuedFrames(), 0u);
    EXPECT_TRUE(monitor.hears(0.0));
}

// Rendering from the delivery thread races start() and stop(); run under ThreadSanitizer too.
TEST_F(SoundPlayerTest, PlayerRendererRenderRacesStartAndStop)
{
    AudioPlayerRenderer renderer(kovra::platform::makeAudioOutput({ server.server() }));
    std::atomic<bool> delivering { true };
    std::thread delivery([&] {
        for (int i = 0; i < 2000 && delivering; ++i)
            renderer.render(*int16Block(0.25f, i % 2 ? 48000 : 24000, 1, 240));
    });
    for (int i = 0; i < 10; ++i) {
        renderer.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        renderer.stop();
    }
    delivering = false;
    delivery.join();
    EXPECT_TRUE(renderer.outputFormat());
    EXPECT_EQ(renderer.playerNode()->queuedFrames(), 0u); // stopped last
}
