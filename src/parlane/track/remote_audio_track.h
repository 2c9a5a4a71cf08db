// RemoteAudioTrack: an audio track received from another participant; its decoded PCM goes to any
// number of audio renderers, and it carries the playback gain of its source. While started it is
// played on the speakers through the audio manager's device module, at that gain.
#pragma once

#include "parlane/track/audio_renderer.h"
#include "parlane/track/track.h"

#include <memory>

namespace parlane {

class RemoteAudioTrack : public Track, public RemoteTrackProtocol, public AudioTrackProtocol {
public:
    /// Registers the renderer fan-out with `track` when it is a WebRTC audio track. Create with
    /// make_shared.
    RemoteAudioTrack(std::string name, Source source, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        bool reportStatistics);
    ~RemoteAudioTrack() override;

    /// The source's gain limited to [0, 10]; 0 when the WebRTC track is not an audio track.
    double volume() const;
    /// Limits to [0, 10] and writes it to the source; nothing for a non-audio WebRTC track.
    void setVolume(double volume);

    /// Held weakly; adding twice keeps one entry.
    void addAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer);
    void removeAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer);

protected:
    /// Start and stop add the WebRTC audio track to, and take it out of, the device module's playout.
    QCoro::Task<void> startCapture() override;
    QCoro::Task<void> stopCapture() override;

private:
    void setPlayout(bool on);

    std::shared_ptr<AudioRendererAdapter> _adapter;
};

} // namespace parlane
