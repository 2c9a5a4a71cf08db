#include "parlane/track/remote_audio_track.h"

#include "parlane/audio/audio_manager.h"
#include "parlane/support/logger.h"
#include "webrtc/audio_device_module.h"
#include "webrtc/media_stream_track.h"

#include <algorithm>

namespace parlane {
namespace {

double limitVolume(double volume)
{
    if (!(volume > 0))
        return 0;
    return std::min(volume, 10.0);
}

} // namespace

RemoteAudioTrack::RemoteAudioTrack(std::string name, Source source,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track, bool reportStatistics)
    : Track(std::move(name), Kind::audio, source, std::move(track), reportStatistics)
{
    if (auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack())) {
        _adapter = std::make_shared<AudioRendererAdapter>();
        audioTrack->addSink(_adapter.get());
    }
}

RemoteAudioTrack::~RemoteAudioTrack()
{
    if (auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack());
        audioTrack && _adapter)
        audioTrack->removeSink(_adapter.get());
    // A track released while started (e.g. unsubscribed without a stop) is no longer played.
    if (trackState() == TrackState::started)
        setPlayout(false);
}

QCoro::Task<void> RemoteAudioTrack::startCapture()
{
    setPlayout(true);
    co_return;
}

QCoro::Task<void> RemoteAudioTrack::stopCapture()
{
    setPlayout(false);
    co_return;
}

void RemoteAudioTrack::setPlayout(bool on)
{
    auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack());
    if (!audioTrack)
        return;
    const auto& module = AudioManager::shared().audioDeviceModule();
    const int status = on ? module->addPlayoutTrack(audioTrack) : module->removePlayoutTrack(audioTrack);
    if (status != 0)
        PARLANE_LOG_ERROR("RemoteAudioTrack",
            std::string(on ? "Failed to start" : "Failed to stop") + " playout: " + std::to_string(status));
}

double RemoteAudioTrack::volume() const
{
    auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack());
    if (!audioTrack || !audioTrack->source())
        return 0;
    return limitVolume(audioTrack->source()->volume());
}

void RemoteAudioTrack::setVolume(double volume)
{
    auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack());
    if (!audioTrack || !audioTrack->source())
        return;
    audioTrack->source()->setVolume(limitVolume(volume));
}

void RemoteAudioTrack::addAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer)
{
    if (_adapter)
        _adapter->add(audioRenderer);
}

void RemoteAudioTrack::removeAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer)
{
    if (_adapter)
        _adapter->remove(audioRenderer);
}

} // namespace parlane
