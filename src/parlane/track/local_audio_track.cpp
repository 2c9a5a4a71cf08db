#include "parlane/track/local_audio_track.h"

#include "parlane/audio/audio_manager.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "webrtc/media_stream_track.h"

#include <QUuid>

#include <mutex>

namespace parlane {
namespace {

const char* audioBoolText(bool value)
{
    return value ? "true" : "false";
}

template <typename Mode> const char* modeText(Mode mode)
{
    switch (mode) {
    case Mode::platform:
        return "platform";
    case Mode::software:
        return "software";
    default:
        return "auto";
    }
}

const char* highpassModeText(HighpassFilterMode mode)
{
    return mode == HighpassFilterMode::software ? "software" : "auto";
}

std::mutex& recordingStarterMutex()
{
    static std::mutex mutex;
    return mutex;
}

LocalAudioTrack::RecordingStarter& recordingStarterSlot()
{
    static LocalAudioTrack::RecordingStarter starter;
    return starter;
}

// Local audio tracks whose capture is running; the microphone records while there is one.
std::atomic<int>& capturingTracks()
{
    static std::atomic<int> count { 0 };
    return count;
}

std::shared_ptr<kovra::webrtc::AudioSource> audioSourceOf(
    const std::shared_ptr<kovra::webrtc::MediaStreamTrack>& track)
{
    auto audioTrack = std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(track);
    return audioTrack ? audioTrack->source() : nullptr;
}

} // namespace

LocalAudioTrack::AudioFrameWatcher::AudioFrameWatcher()
    : completer("Frame watcher", 5.0)
{
}

void LocalAudioTrack::AudioFrameWatcher::render(const kovra::platform::AudioPcmBuffer&)
{
    completer.resume();
}

LocalAudioTrack::LocalAudioTrack(std::string name, Source source,
    std::shared_ptr<kovra::webrtc::MediaStreamTrack> track, bool reportStatistics,
    AudioCaptureOptions captureOptions)
    : Track(std::move(name), Kind::audio, source, std::move(track), reportStatistics)
    , captureOptions_(std::move(captureOptions))
    , _frameWatcherState(FrameWatcherState {})
{
    if (auto source = audioSourceOf(mediaTrack())) {
        source->addSink(&capturePostProcessingRenderers());
        AudioManager::shared().audioDeviceModule()->addRecordingSource(source);
    }
}

LocalAudioTrack::~LocalAudioTrack()
{
    if (auto source = audioSourceOf(mediaTrack())) {
        source->removeSink(&capturePostProcessingRenderers());
        AudioManager::shared().audioDeviceModule()->removeRecordingSource(source);
    }
    if (capturing_.exchange(false) && --capturingTracks() == 0) {
        try {
            AudioManager::shared().stopLocalRecording();
        } catch (const std::exception& error) {
            PARLANE_LOG_WARNING("LocalAudioTrack", std::string("Failed to stop recording: ") + error.what());
        }
    }
    auto watcher = _frameWatcherState.get(&FrameWatcherState::frameWatcher);
    if (watcher)
        removeAudioRenderer(watcher);
}

std::vector<std::pair<std::string, std::string>> LocalAudioTrack::constraintTable(
    const AudioCaptureOptions& options)
{
    return {
        { "googEchoCancellation", audioBoolText(options.echoCancellation) },
        { "googAutoGainControl", audioBoolText(options.autoGainControl) },
        { "googNoiseSuppression", audioBoolText(options.noiseSuppression) },
        { "googTypingNoiseDetection", audioBoolText(options.typingNoiseDetection) },
        { "googHighpassFilter", audioBoolText(options.highpassFilter) },
        { "echoCancellationMode", modeText(options.echoCancellationMode) },
        { "autoGainControlMode", modeText(options.autoGainControlMode) },
        { "noiseSuppressionMode", modeText(options.noiseSuppressionMode) },
        { "highPassFilterMode", highpassModeText(options.highpassFilterMode) },
    };
}

kovra::webrtc::MediaConstraints LocalAudioTrack::mediaConstraints(const AudioCaptureOptions& options)
{
    kovra::webrtc::MediaConstraints constraints;
    for (auto& [key, value] : constraintTable(options))
        constraints.optional.emplace(key, value);
    return constraints;
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::createTrack(
    std::string name, std::optional<AudioCaptureOptions> options, bool reportStatistics)
{
    const AudioCaptureOptions captureOptions = options.value_or(AudioCaptureOptions());
    // The layer's audio source takes no processing constraints: they are the track's capture options,
    // and the capture path applies them (see setAudioProcessingOptions()).
    (void)mediaConstraints(captureOptions);
    auto source = std::make_shared<kovra::webrtc::AudioSource>();
    auto track = std::make_shared<kovra::webrtc::AudioTrack>(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), source);
    track->setEnabled(true);
    return std::make_shared<LocalAudioTrack>(
        std::move(name), Source::microphone, std::move(track), reportStatistics, captureOptions);
}

void LocalAudioTrack::setRecordingStarter(RecordingStarter starter)
{
    std::lock_guard lock(recordingStarterMutex());
    recordingStarterSlot() = std::move(starter);
}

void LocalAudioTrack::checkAdmResult(int code)
{
    AudioManager::checkAdmResult(code);
}

QCoro::Task<void> LocalAudioTrack::startCapture()
{
    RecordingStarter starter;
    {
        std::lock_guard lock(recordingStarterMutex());
        starter = recordingStarterSlot();
    }
    if (starter)
        checkAdmResult(starter(captureOptions_.audioProcessing()));
    else
        AudioManager::shared().startLocalRecording(captureOptions_.audioProcessing());
    if (!capturing_.exchange(true))
        ++capturingTracks();
    co_return;
}

QCoro::Task<void> LocalAudioTrack::stopCapture()
{
    cleanUpFrameWatcher();
    if (capturing_.exchange(false) && --capturingTracks() == 0) {
        RecordingStarter starter;
        {
            std::lock_guard lock(recordingStarterMutex());
            starter = recordingStarterSlot();
        }
        if (!starter)
            AudioManager::shared().stopLocalRecording();
    }
    co_return;
}

QCoro::Task<void> LocalAudioTrack::mute()
{
    auto body = _mute();
    co_await body;
}

QCoro::Task<void> LocalAudioTrack::unmute()
{
    auto body = _unmute();
    co_await body;
}

std::optional<AnyTrackPublishOptions> LocalAudioTrack::publishOptions() const
{
    return _state.get(&State::lastPublishOptions);
}

Track::PublishState LocalAudioTrack::publishState() const
{
    return _state.get(&State::publishState);
}

AudioProcessingOptionsResult LocalAudioTrack::setAudioProcessingOptions(const AudioProcessingOptions& options)
{
    if (!std::dynamic_pointer_cast<kovra::webrtc::AudioTrack>(mediaTrack()))
        throw AudioProcessingOptionsError(
            AudioProcessingOptionsError::Code::invalidState, "Media track is not an audio track");
    const auto rtc = toRTCType(options);
    const int code = AudioManager::shared().audioDeviceModule()->audioProcessingModule().apply(
        { rtc.echoCancellation.enabled, rtc.noiseSuppression.enabled, rtc.autoGainControl.enabled,
            rtc.highPassFilter.enabled });
    std::lock_guard lock(processingMutex_);
    audioProcessingOptions_ = options;
    return audioProcessingResultFromRTC(code, "");
}

std::optional<AudioProcessingOptions> LocalAudioTrack::audioProcessingOptions() const
{
    std::lock_guard lock(processingMutex_);
    return audioProcessingOptions_;
}

QCoro::Task<void> LocalAudioTrack::startWaitingForFrames()
{
    auto watcher = std::make_shared<AudioFrameWatcher>();
    std::shared_ptr<AudioFrameWatcher> previous;
    _frameWatcherState.mutate(
        [&](FrameWatcherState& state) { previous = std::exchange(state.frameWatcher, watcher); });
    if (previous) {
        previous->completer.reset();
        removeAudioRenderer(previous);
    }
    addAudioRenderer(watcher);
    auto wait = watcher->completer.wait();
    co_await wait;
    cleanUpFrameWatcher();
}

void LocalAudioTrack::cleanUpFrameWatcher()
{
    std::shared_ptr<AudioFrameWatcher> watcher;
    _frameWatcherState.mutate(
        [&](FrameWatcherState& state) { watcher = std::exchange(state.frameWatcher, nullptr); });
    if (!watcher)
        return;
    watcher->completer.reset();
    removeAudioRenderer(watcher);
}

void LocalAudioTrack::addAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer)
{
    AudioManager::shared().add(audioRenderer);
}

void LocalAudioTrack::removeAudioRenderer(const std::shared_ptr<AudioRenderer>& audioRenderer)
{
    AudioManager::shared().remove(audioRenderer);
}

AudioCustomProcessingDelegateAdapter& LocalAudioTrack::capturePostProcessingRenderers()
{
    return AudioManager::shared().capturePostProcessingDelegateAdapter();
}

} // namespace parlane
