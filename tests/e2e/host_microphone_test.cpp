// A viewer's voice in the host's applications: kovra-desktop hosting (on its own media server, under
// a private PulseAudio server) makes "Kovra Mic" when it starts hosting, a scripted viewer on the
// gateway's LAN token publishes a microphone with a 440 Hz tone, and a recorder on the host's
// "Kovra Mic" input hears it while the host's speakers stay silent; the delay from the viewer's
// microphone to that input is measured, and the same token may publish no screen or camera.
// After the host quits nothing of its device is left. With KOVRA_MIC_WAV set the voice goes into
// that file instead.
#include "host_role_fixture.h"
#include "platform/mic_device.h"
#include "platform/private_sound_server.h"
#include "platform/source_recorder.h"
#include "signal_test_client.h"

#include <fstream>
#include <iterator>

namespace {

using namespace host_role;
using kovra::test::SourceRecorder;

// Lines of `pactl list short <what>` whose name is exactly `name`.
int listed(kovra::test::PrivateSoundServer& sound, const char* what, const std::string& name)
{
    int count = 0;
    for (const auto& line :
        QString::fromStdString(sound.controlOutput({ "list", "short", what })).split('\n')) {
        const auto fields = line.split('\t');
        count += fields.size() > 1 && fields[1].toStdString() == name;
    }
    return count;
}

class HostMicrophoneTest : public HostRoleTest {
protected:
    static void startWith(std::map<QString, QString> env)
    {
        sound_ = new kovra::test::PrivateSoundServer;
        soundUp_ = sound_->start();
        env[QStringLiteral("PULSE_SERVER")] = QString::fromStdString(sound_->server());
        hostExtraEnv_ = std::move(env);
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        delete sound_;
        sound_ = nullptr;
    }
    void SetUp() override
    {
        HostRoleTest::SetUp();
        if (!soundUp_)
            GTEST_SKIP() << "no pulseaudio daemon";
        waitUntilHostServes();
        // The host's leg is in its room before a viewer speaks there.
        ASSERT_TRUE(
            pumpUntil([] { return hostOutput().find("clock: LAN leg joined") != std::string::npos; }, 60s))
            << hostOutput();
    }

    // A viewer in the room on the gateway's own LAN token, whose microphone sends the tone: a
    // viewer holding a grant may lend its microphone.
    void joinSpeakingViewer()
    {
        const auto creds = lanCredentials(60s);
        ASSERT_TRUE(creds) << "the gateway handed out no LAN token";
        token_ = creds->token;
        const std::string& token = token_;
        std::string lastError;
        pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(creds->ws, token), 20s);
                } catch (const std::exception& error) {
                    lastError = error.what();
                    return false;
                }
                viewer_ = viewer;
                return true;
            },
            60s);
        ASSERT_TRUE(viewer_) << lastError;
        await(viewer_->publishMicrophone(440, 0.5), 30s);
    }

    // The same token, joined on its own, asks to publish a screen, a camera, a picture declared as
    // the microphone and the microphone: the host's media server refuses all but the last.
    void onlyTheMicrophoneIsAllowed()
    {
        kovra::test::SignalTestClient client;
        ASSERT_TRUE(client.open(kovra::test::legacyUrl(serverPort_), token_));
        const auto join = client.nextOfKind(zadivur::SignalResponse::kJoin, 10000);
        ASSERT_TRUE(join);
        const auto& permission = join->join().participant().permission();
        EXPECT_TRUE(permission.can_publish());
        ASSERT_EQ(permission.can_publish_sources_size(), 1);
        EXPECT_EQ(permission.can_publish_sources(0), zadivur::MICROPHONE);
        const auto ask = [&](zadivur::TrackType type, zadivur::TrackSource source) {
            zadivur::SignalRequest add;
            add.mutable_add_track()->set_cid(zadivur::TrackSource_Name(source));
            add.mutable_add_track()->set_name(zadivur::TrackSource_Name(source));
            add.mutable_add_track()->set_type(type);
            add.mutable_add_track()->set_source(source);
            client.send(add);
            return client.next(
                [](const zadivur::SignalResponse& r) {
                    return r.has_request_response() || r.has_track_published();
                },
                5000);
        };
        // A picture declared as the microphone is refused too.
        for (const auto source : { zadivur::SCREEN_SHARE, zadivur::CAMERA, zadivur::MICROPHONE }) {
            const auto answer = ask(zadivur::VIDEO, source);
            ASSERT_TRUE(answer) << zadivur::TrackSource_Name(source);
            ASSERT_TRUE(answer->has_request_response()) << zadivur::TrackSource_Name(source);
            EXPECT_EQ(answer->request_response().reason(), zadivur::RequestResponse::NOT_ALLOWED);
        }
        const auto microphone = ask(zadivur::AUDIO, zadivur::MICROPHONE);
        ASSERT_TRUE(microphone);
        EXPECT_TRUE(microphone->has_track_published());
    }

    inline static std::string token_;
    inline static kovra::test::PrivateSoundServer* sound_ = nullptr;
    inline static bool soundUp_ = false;
};

class HostMicrophoneDeviceTest : public HostMicrophoneTest {
protected:
    static void SetUpTestSuite() { startWith({}); }
};

class HostMicrophoneProbeTest : public HostMicrophoneTest {
protected:
    static void SetUpTestSuite()
    {
        probeDir_ = new QTemporaryDir;
        startWith(
            { { QStringLiteral("KOVRA_MIC_WAV"), probeDir_->filePath(QStringLiteral("probe/mic.wav")) } });
    }
    static void TearDownTestSuite()
    {
        HostMicrophoneTest::TearDownTestSuite();
        delete probeDir_;
    }
    inline static QTemporaryDir* probeDir_ = nullptr;
};

} // namespace

TEST_F(HostMicrophoneDeviceTest, TheViewersVoiceIsHeardOnKovraMicAndNotOnTheSpeakers)
{
    // Hosting made the device: its output and its input, each once.
    ASSERT_TRUE(pumpUntil([] { return listed(*sound_, "sinks", kovra::platform::kMicDeviceUID) == 1; }, 30s))
        << sound_->controlOutput({ "list", "short", "sinks" }) << hostOutput();
    EXPECT_EQ(listed(*sound_, "sources", kovra::platform::kMicDeviceInputName), 1);

    SourceRecorder mic, speakers;
    ASSERT_TRUE(mic.start(sound_->server(), kovra::platform::kMicDeviceInputName));
    ASSERT_TRUE(speakers.start(sound_->server(), "speakers.monitor"));
    ASSERT_TRUE(sound_->waitUntilOutputKeepsTime(kovra::platform::kMicDeviceUID));
    joinSpeakingViewer();
    ASSERT_TRUE(viewer_);
    const bool heard = pumpUntil([&] { return mic.amplitude(440) > 0.2; }, 60s);
    EXPECT_TRUE(heard) << "recorded " << mic.samples() << " samples\n" << hostOutput();
    // It is the viewer's tone that arrives: 440 Hz, not sound spread over the band.
    EXPECT_GT(mic.amplitude(440), 4 * std::max(mic.amplitude(330), mic.amplitude(660)));
    EXPECT_NE(hostOutput().find("viewer mic: receiving (host playout muted)"), std::string::npos);
    EXPECT_NE(hostOutput().find("viewer mic: playing into the Kovra Mic device"), std::string::npos);

    // The delay from the viewer's microphone to the device's input: silence, then the tone again.
    std::vector<double> delays;
    for (int round = 0; heard && round < 5; ++round) {
        viewer_->setMicrophoneTone(false);
        ASSERT_TRUE(pumpUntil([&] { return mic.amplitude(440) < 0.01; }, 10s)) << "the tone did not stop";
        const auto sent = viewer_->setMicrophoneTone(true);
        std::optional<SourceRecorder::Clock::time_point> arrived;
        pumpUntil([&] { return (arrived = mic.waitForSound(sent, 0.05f, 0ms)).has_value(); }, 10s);
        ASSERT_TRUE(arrived) << "round " << round;
        delays.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
    }
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        std::printf("[ measure  ] viewer mic → Kovra Mic input: median %.0f ms, min %.0f ms, max %.0f ms\n",
            delays[delays.size() / 2], delays.front(), delays.back());
    }
    // The host's own speakers stay silent while the viewer speaks. (The client starts a new
    // track's playout before it tells the room's delegates, so the first moments of a new
    // microphone can reach them before the host mutes it; that start is not checked here.)
    EXPECT_LT(speakers.amplitude(440), 0.01) << "the host's own speakers stay silent\n"
                                             << sound_->controlOutput({ "list", "sink-inputs" });
    // The right that token holds is the microphone's alone.
    onlyTheMicrophoneIsAllowed();

    // Quitting leaves nothing of the device behind.
    const pid_t host = pid_t(host_->processId());
    ASSERT_GT(host, 0);
    ::kill(host, SIGTERM);
    ASSERT_TRUE(host_->waitForFinished(20000));
    mic.stop();
    const std::string sinks = sound_->controlOutput({ "list", "short", "sinks" });
    const std::string sources = sound_->controlOutput({ "list", "short", "sources" });
    EXPECT_EQ(sinks.find("KovraMicrophoneDevice_UID"), std::string::npos) << sinks;
    EXPECT_EQ(sources.find("KovraMicrophoneDevice_UID"), std::string::npos) << sources;
}

TEST_F(HostMicrophoneProbeTest, WithTheProbeSetTheVoiceGoesIntoItsFile)
{
    joinSpeakingViewer();
    ASSERT_TRUE(viewer_);
    const std::string path = probeDir_->filePath(QStringLiteral("probe/mic.wav")).toStdString();
    // The probe's header says 16-bit PCM at the viewer's rate; its samples carry the tone.
    const auto loud = [&] {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.size() < 44 + 48000)
            return false;
        int peak = 0;
        for (size_t i = bytes.size() - 9600; i + 1 < bytes.size(); i += 2)
            peak = std::max(peak, std::abs(int(int16_t(bytes[i] | bytes[i + 1] << 8))));
        return bytes[34] == 16 && peak > 8000;
    };
    EXPECT_TRUE(pumpUntil(loud, 60s)) << hostOutput();
    EXPECT_NE(hostOutput().find("viewer mic: writing " + path), std::string::npos) << hostOutput();
}
