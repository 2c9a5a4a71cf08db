// Example: joins a room, publishes the microphone muted, and plays a WAV file into the room with
// the sound player (so the others hear only the file), then leaves.
// Usage: play_wav_into_room <ws-url> <token> <file.wav> [seconds (default: 5)] [--loop] [--loopback]
//   --loopback: gather loopback candidates only (a stand-in server on this machine).

#include "parlane/audio/audio_manager.h"
#include "parlane/audio/sound_player.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/local_audio_track.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace parlane;

namespace {

QCoro::Task<int> run(std::string url, std::string token, QString file, int seconds, bool loop, bool loopback)
{
    try {
        auto& player = SoundPlayer::shared();
        auto sound = co_await player.prepare(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
        Room::EngineOptions engine;
        engine.loopbackOnly = loopback;
        auto room = Room::create(nullptr, std::nullopt, std::nullopt, engine);
        co_await room->connect(url, token);
        std::printf("connected; publishing the microphone (muted) and playing %s\n", qPrintable(file));
        auto track = LocalAudioTrack::createTrack(Track::microphoneName, std::nullopt, false);
        auto publication = co_await room->localParticipant()->publish(track);
        AudioManager::shared().setMicrophoneMuted(true);
        co_await player.play(sound, { SoundPlaybackOptions::Mode::replace, loop, SoundDestination::remote });
        if (!player.isPlaying(sound, SoundDestination::remote))
            std::fprintf(stderr, "the room path did not take the sound\n");
        QTimer wait;
        wait.start(std::chrono::seconds(seconds));
        co_await qCoro(wait).waitForTimeout();
        co_await player.stop(sound, SoundDestination::remote);
        co_await room->localParticipant()->unpublish(publication, true);
        co_await room->disconnect();
        co_await player.releaseSound(sound.id);
        co_return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "play_wav_into_room: %s\n", error.what());
        co_return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr,
            "usage: play_wav_into_room <ws-url> <token> <file.wav> [seconds] [--loop] [--loopback]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    kovra::webrtc::initialize();
    int seconds = 5;
    bool loop = false, loopback = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loop") == 0)
            loop = true;
        else if (std::strcmp(argv[i], "--loopback") == 0)
            loopback = true;
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    int code = 1;
    QTimer::singleShot(0, [&] {
        [](auto task, int& result) -> QCoro::Task<void> {
            result = co_await task;
            QCoreApplication::exit(0);
        }(run(argv[1], argv[2], QString::fromLocal8Bit(argv[3]), seconds, loop, loopback), code);
    });
    app.exec();
    return code;
}
