// LocalAudioTrack: an audio track this process sends, over a WebRTC audio source made from its
// capture options. Capture start goes to the process's audio capture; callers can wait for the first
// captured audio and attach local renderers.
#pragma once

#include "parlane/audio/audio_custom_processing.h"
#include "parlane/support/async_completer.h"
#include "parlane/track/audio_renderer.h"
#include "parlane/track/track.h"
#include "parlane/types/audio_options.h"
#include "parlane/types/audio_types.h"
#include "webrtc/peer_connection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlane {

class LocalAudioTrack : public Track, public LocalTrackProtocol, public AudioTrackProtocol {
public:
    /// Resolves its completer at every buffer it renders.
    class AudioFrameWatcher : public AudioRenderer {
    public:
        AudioFrameWatcher();
        void render(const kovra::platform::AudioPcmBuffer& pcmBuffer) override;
        AsyncCompleter<void> completer;
    };

    struct FrameWatcherState {
        std::shared_ptr<AudioFrameWatcher> frameWatcher;
    };

    /// Create with make_shared (or createTrack()).
    LocalAudioTrack(std::string name, Source source, std::shared_ptr<kovra::webrtc::MediaStreamTrack> track,
        bool reportStatistics, AudioCaptureOptions captureOptions);
    ~LocalAudioTrack() override;

    /// A microphone track over a new audio source made with the options' constraints (default
    /// options: echo cancellation, gain control and noise suppression on). Not started or published.
    static std::shared_ptr<LocalAudioTrack> createTrack(
        std::string name, std::optional<AudioCaptureOptions> options, bool reportStatistics);
    /// The nine optional constraints of `options`, in their fixed order.
    static std::vector<std::pair<std::string, std::string>> constraintTable(
        const AudioCaptureOptions& options);
    static kovra::webrtc::MediaConstraints mediaConstraints(const AudioCaptureOptions& options);

    const AudioCaptureOptions& captureOptions() const { return captureOptions_; }

    QCoro::Task<void> startCapture() override;
    /// Releases the frame watcher; the microphone stops recording once no local audio track that
    /// started capture is still capturing.
    QCoro::Task<void> stopCapture() override;

    QCoro::Task<void> mute() override;
    QCoro::Task<void> unmute() override;
    std::optional<AnyTrackPublishOptions> publishOptions() const override;
    PublishState publishState() const override;

    /// Hands voice-processing options to the audio processing module: applied (every requested
    /// component runs: only the high-pass filter does here) or stored, or throws
    /// AudioProcessingOptionsError.
    AudioProcessingOptionsResult setAudioProcessingOptions(const AudioProcessingOptions& options);

    /// Returns when the first captured buffer after the call arrives; throws a time-out after 5 seconds
    /// or a cancellation when a later call replaces this wait.
    QCoro::Task<void> startWaitingForFrames();
    /// Ends a pending wait (cancellation) and detaches the watcher.
    void cleanUpFrameWatcher();

    /// Renderers of the process's processed microphone capture (shared by every local audio track).
    void addAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer);
    void removeAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer);

    /// The process-wide renderers of the processed microphone capture: the audio manager's
    /// capture-side adapter. It also listens to every local audio track's source, so PCM fed into a
    /// source from outside the device module reaches them as well.
    static AudioCustomProcessingDelegateAdapter& capturePostProcessingRenderers();

    /// Test seam in place of the audio manager's recording start: returns the device result code
    /// (0 success). Empty (the default): AudioManager::shared().startLocalRecording().
    using RecordingStarter = std::function<int(const AudioProcessingOptions&)>;
    static void setRecordingStarter(RecordingStarter starter);
    /// 0 returns; -4100, -9001, -9000 and other codes throw the audio errors for them.
    static void checkAdmResult(int code);
    /// The voice-processing options last given to setAudioProcessingOptions().
    std::optional<AudioProcessingOptions> audioProcessingOptions() const;

private:
    const AudioCaptureOptions captureOptions_;
    mutable std::mutex processingMutex_;
    std::optional<AudioProcessingOptions> audioProcessingOptions_;
    StateSync<FrameWatcherState> _frameWatcherState;
    std::atomic<bool> capturing_ { false };
};

} // namespace parlane
