#pragma once

// The publication of a track this client sends: mute, suspend/resume, sender
// re-encoding after capture-size changes, and the audio features report.

#include "parlane/publications/track_publication.h"
#include "parlane/support/async_timer.h"
#include "parlane/track/video_capturer.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>

namespace parlane {

class LocalTrackPublication : public TrackPublication, public VideoCapturerDelegate {
public:
    static std::shared_ptr<LocalTrackPublication> create(
        const zadivur::TrackInfo& info, const std::shared_ptr<Participant>& participant);
    ~LocalTrackPublication() override;

    /// Mutes (unmutes) the sent track; ParlaneError(invalidState, "The publication holds no local track")
    /// without a local track.
    QCoro::Task<void> mute();
    QCoro::Task<void> unmute();
    /// Mutes an unmuted publication and remembers it; resume() unmutes only what suspend() muted.
    QCoro::Task<void> suspend();
    QCoro::Task<void> resume();
    bool suspended() const { return m_suspended; }

    /// Always active for a sent track.
    StreamState streamState() const override;
    /// Also moves this publication between the old and new video track's capturer delegates.
    QCoro::Task<std::shared_ptr<Track>> set(std::shared_ptr<Track> track) override;

    /// Recomputes the audio features of an audio track and reports them when they changed.
    void sendAudioTrackFeatures();
    /// Recomputes the sender's encodings from the capture size (matched by rid) and reports the layers.
    void recomputeSenderParameters();

    // Capturer callbacks: a size change recomputes the encodings (debounced); a stop of a system
    // screen capturer unpublishes.
    void capturerDidUpdateDimensions(VideoCapturer& capturer, std::optional<Dimensions> dimensions) override;
    void capturerDidUpdateState(VideoCapturer& capturer, VideoCapturerState state) override;

private:
    LocalTrackPublication(const zadivur::TrackInfo& info, std::weak_ptr<Participant> participant);

    std::atomic<bool> m_suspended { false };
    std::shared_ptr<Debounce> m_debounce;
};

} // namespace parlane
