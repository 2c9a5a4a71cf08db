// The audio device module: records the microphone, plays received audio, and runs the capture
// through the audio processing module (voice-processing components and the custom processing
// hooks) before handing it to every local audio source. Received tracks registered for playout are
// mixed (per-track volume) and played on the output device. Backends: PulseAudio/PipeWire (through
// GStreamer's pulsesrc/pulsesink) and a simulated one (a live sine tone as microphone; playout paced
// in real time and kept in a short record instead of being heard).
#pragma once

#include "platform/audio_buffer.h"
#include "platform/audio_devices.h"
#include "webrtc/media_stream_track.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {

/// Status codes of the module's operations besides 0 (success).
inline constexpr int kAudioDeviceStartFailed = -1; // the backend did not start
inline constexpr int kAudioDeviceInvalidArgument = -2; // e.g. an unknown mute mode

/// A processor on one audio path. Called on the module's audio thread, synchronously; buffers are
/// non-interleaved 32-bit float, changed in place.
class AudioCustomProcessing {
public:
    virtual ~AudioCustomProcessing() = default;
    virtual void audioProcessingInitialize(int64_t sampleRate, int64_t channels) = 0;
    virtual void audioProcessingProcess(platform::AudioPcmBuffer& buffer) = 0;
    virtual void audioProcessingRelease() = 0;
};

/// Voice-processing components requested for the capture path.
struct AudioProcessingConfig {
    bool echoCancellation = false;
    bool noiseSuppression = false;
    bool autoGainControl = false;
    bool highPassFilter = false;
    bool operator==(const AudioProcessingConfig&) const = default;
};

/// The capture path's processing: the high-pass filter (the one component run here; the others
/// are kept as requested), muting, and the two custom processing hooks. Thread-safe.
class AudioProcessingModule {
public:
    /// The hook every captured buffer passes after the components (nullptr: none).
    void setCapturePostProcessingDelegate(std::shared_ptr<AudioCustomProcessing> delegate);
    std::shared_ptr<AudioCustomProcessing> capturePostProcessingDelegate() const;
    /// The hook received audio passes on its way to playout.
    void setRenderPreProcessingDelegate(std::shared_ptr<AudioCustomProcessing> delegate);
    std::shared_ptr<AudioCustomProcessing> renderPreProcessingDelegate() const;
    /// A muted module sends silence.
    void setMuted(bool muted) { muted_ = muted; }
    bool isMuted() const { return muted_; }
    /// 0 when every requested component runs here, 1 when some are only kept (see class note).
    int apply(const AudioProcessingConfig& config);
    AudioProcessingConfig config() const;
    /// Bypassed: no component runs (the hooks still do).
    void setBypassed(bool bypassed) { bypassed_ = bypassed; }

    /// Runs the capture path on `buffer` (module thread).
    void processCapture(platform::AudioPcmBuffer& buffer);
    /// Runs the render hook on `buffer` (playout thread).
    void processRender(platform::AudioPcmBuffer& buffer);

private:
    struct Hook {
        std::shared_ptr<AudioCustomProcessing> delegate;
        int64_t initializedRate = 0, initializedChannels = 0;
    };
    void runHook(Hook& hook, platform::AudioPcmBuffer& buffer);
    void setHookDelegate(Hook& hook, std::shared_ptr<AudioCustomProcessing> delegate);
    std::shared_ptr<AudioCustomProcessing> hookDelegate(const Hook& hook) const;

    mutable std::mutex mutex_;
    Hook capture_, render_;
    AudioProcessingConfig config_;
    std::vector<float> highPassState_;
    std::atomic<bool> muted_ { false }, bypassed_ { false };
};

class AudioEngine;

/// The frames one render call asks of a node unless its owner sets another limit.
inline constexpr uint32_t kDefaultMaximumFramesToRender = 4096;

/// A node's limit of frames per render call: a longer call is rendered in slices of at most that
/// many frames (so a node's scratch space and time per call stay bounded).
class RenderLimit {
public:
    uint32_t maximumFramesToRender() const { return limit_; }
    void setMaximumFramesToRender(uint32_t frames) { limit_ = std::max<uint32_t>(frames, 1); }

private:
    std::atomic<uint32_t> limit_ { kDefaultMaximumFramesToRender };
};

/// A player input of the engine's microphone mix: scheduled buffers are mixed into the captured
/// signal, in order, while the node plays. Thread-safe.
class AudioPlayerNode : public RenderLimit {
public:
    /// Called once per scheduled buffer: when its last frame has been mixed, or when the node is
    /// stopped or reset before that (or the buffer was dropped). Runs on the thread that mixed or
    /// stopped, outside the node's lock; it must not block.
    using Completion = std::function<void()>;

    /// Queues a buffer (any PCM format the mix accepts: float32 at the mix's rate and channels).
    /// A looping buffer repeats until the node is stopped or reset; buffers after it never play.
    void schedule(const platform::AudioPcmBuffer& buffer, bool loop = false, Completion completion = {});
    void play() { playing_ = true; }
    /// Stops and drops what is queued (each dropped buffer's completion runs).
    void stop();
    /// The same as stop(), and the volume and pan go back to 1 and 0.
    void reset();
    /// Started and something still queued: false once the last buffer has been played back.
    bool isPlaying() const;
    /// The engine the node is attached to, or nullptr.
    std::shared_ptr<AudioEngine> engine() const;
    float volume() const { return volume_; }
    void setVolume(float volume) { volume_ = volume; }
    /// -1 (left) .. 1 (right); applied when the mix has two channels.
    float pan() const { return pan_; }
    void setPan(float pan) { pan_ = std::clamp(pan, -1.0f, 1.0f); }
    /// Frames waiting to be mixed (for tests and diagnostics).
    size_t queuedFrames() const;

    /// Adds up to `frames` queued frames (times the volume) into the planar `channels` (module thread).
    void mixInto(float* const* channels, uint32_t channelCount, uint32_t frames);

private:
    void mixSlice(float* const* channels, uint32_t channelCount, uint32_t frames);
    friend class AudioEngine;
    struct Block {
        std::vector<std::vector<float>> planes;
        bool loop = false;
        Completion completion;
    };
    mutable std::mutex mutex_;
    std::weak_ptr<AudioEngine> engine_;
    std::deque<Block> queue_; // oldest first
    size_t offset_ = 0; // frames of the front block already mixed
    std::atomic<bool> playing_ { false };
    std::atomic<float> volume_ { 1.0f }, pan_ { 0.0f };
};

/// A mixer of the engine. The engine's main mixer is the input mixer whose output is the published
/// microphone signal; other mixers feed it (connected as sub-mixers) with their own output volume.
class AudioMixerNode : public RenderLimit {
public:
    void connect(const std::shared_ptr<AudioPlayerNode>& node);
    void disconnect(const std::shared_ptr<AudioPlayerNode>& node);
    void connect(const std::shared_ptr<AudioMixerNode>& mixer);
    void disconnect(const std::shared_ptr<AudioMixerNode>& mixer);
    std::vector<std::shared_ptr<AudioPlayerNode>> inputs() const;
    std::vector<std::shared_ptr<AudioMixerNode>> mixers() const;
    float outputVolume() const { return volume_; }
    void setOutputVolume(float volume) { volume_ = volume; }
    /// Adds the sum of this mixer's inputs and sub-mixers, times its output volume (module thread).
    void mixInto(float* const* channels, uint32_t channelCount, uint32_t frames);

private:
    void mixSlice(float* const* channels, uint32_t channelCount, uint32_t frames);
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioPlayerNode>> inputs_;
    std::vector<std::shared_ptr<AudioMixerNode>> mixers_;
    std::atomic<float> volume_ { 1.0f };
};

/// The module's engine as its observers see it: made when recording or playout first starts,
/// released when both have stopped.
/// Its render limit is the output node's: the most frames its owner pulls in one render() call.
class AudioEngine : public RenderLimit, public std::enable_shared_from_this<AudioEngine> {
public:
    /// An engine of its own for a player that renders to an output of its own (the device module
    /// makes and runs the microphone's engine itself).
    static std::shared_ptr<AudioEngine> create() { return std::make_shared<AudioEngine>(); }
    bool isRunning() const { return running_; }
    /// For engines made with create(): marks it running while its owner's output pulls render().
    void setRunning(bool running) { running_ = running; }
    /// Overwrites the planar `channels` with the main mixer's output (the owner's output thread).
    void render(float* const* channels, uint32_t channelCount, uint32_t frames);
    bool isManualRenderingMode() const { return manualRendering_; }
    /// The mixer in front of the capture processing.
    const std::shared_ptr<AudioMixerNode>& mainMixerNode() const { return mainMixer_; }
    void attach(const std::shared_ptr<AudioPlayerNode>& node);
    void detach(const std::shared_ptr<AudioPlayerNode>& node);

private:
    friend class AudioDeviceModule;
    std::shared_ptr<AudioMixerNode> mainMixer_ = std::make_shared<AudioMixerNode>();
    std::atomic<bool> running_ { false };
    bool manualRendering_ = false;
};

/// Key of the input mixer node (a std::shared_ptr<AudioMixerNode>) in an input connection's context.
inline constexpr const char* kAudioEngineInputMixerNodeKey = "inputMixerNode";
using AudioEngineContext = std::map<std::string, std::any>;

/// Told about everything that happens to the module's engine. Engine calls return a status (0
/// success); they run on the thread that started or stopped the module.
class AudioDeviceModuleObserver {
public:
    virtual ~AudioDeviceModuleObserver() = default;
    /// 0: speech started while muted; 1: ended.
    virtual void didReceiveSpeechActivityEvent(int event) { (void)event; }
    virtual void didUpdateDevices() { }
    virtual int didCreateEngine(AudioEngine&) { return 0; }
    virtual int willEnableEngine(AudioEngine&, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int willStartEngine(AudioEngine&, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int didStopEngine(AudioEngine&, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int didDisableEngine(AudioEngine&, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int willReleaseEngine(AudioEngine&) { return 0; }
    /// `hasSource`: the device input feeds the mix (false: nothing records).
    virtual int configureInput(
        AudioEngine&, bool hasSource, const platform::AudioFormat& format, const AudioEngineContext& context);
    virtual int configureOutput(
        AudioEngine&, const platform::AudioFormat& format, const AudioEngineContext& context);
};

struct AudioEngineAvailabilityFlags {
    bool isInputAvailable = true;
    bool isOutputAvailable = true;
};

class AudioDeviceModule {
public:
    enum class Backend { pulse, sim };
    struct Options {
        Backend backend = Backend::sim;
        /// PulseAudio server address (the default server when absent).
        std::optional<std::string> server;
        /// Device lists and the chosen devices; the backend's own when absent.
        std::shared_ptr<platform::AudioDevices> devices;
        double sampleRate = 48000;
        int channels = 1;
        /// Frequency of the simulated microphone's tone.
        double simToneHz = 440;
    };

    explicit AudioDeviceModule(Options options);
    ~AudioDeviceModule();
    AudioDeviceModule(const AudioDeviceModule&) = delete;
    AudioDeviceModule& operator=(const AudioDeviceModule&) = delete;

    Backend backend() const { return options_.backend; }
    /// The recording format handed to processing and sources: float32, non-interleaved.
    platform::AudioFormat recordingFormat() const;

    void setObserver(std::shared_ptr<AudioDeviceModuleObserver> observer);
    AudioProcessingModule& audioProcessingModule() { return apm_; }

    // ---- devices ----
    std::vector<platform::AudioDevice> inputDevices() const;
    std::vector<platform::AudioDevice> outputDevices() const;
    std::optional<platform::AudioDevice> inputDevice() const;
    std::optional<platform::AudioDevice> outputDevice() const;
    /// Takes effect at the next start. Unknown ids are ignored.
    void setInputDevice(const std::string& id);
    void setOutputDevice(const std::string& id);

    // ---- recording and playout ----
    /// Starts recording into every registered source; 0 or an error code. With the input marked
    /// unavailable nothing records and 0 is returned.
    int initAndStartRecording(std::optional<AudioProcessingConfig> config = std::nullopt);
    int stopRecording();
    bool isRecording() const;
    int startPlayout();
    int stopPlayout();
    bool isPlaying() const;
    /// Audio to play besides the tracks (one more input of the mix): any thread, interleaved 16-bit PCM.
    AudioSink& playoutSink();
    bool isEngineRunning() const;

    /// Plays the received `track`, mixed with the other played tracks at its source's volume
    /// (silent while the track is disabled). Adding the first track starts playout; removing the
    /// last one stops it. Adding twice keeps one entry. Returns the start/stop status (0 success).
    int addPlayoutTrack(const std::shared_ptr<AudioTrack>& track);
    int removePlayoutTrack(const std::shared_ptr<AudioTrack>& track);
    size_t playoutTrackCount() const;
    /// The played format: float32 interleaved, the module's rate, two channels.
    platform::AudioFormat playoutFormat() const;
    /// Frames handed to the output so far (every backend).
    uint64_t playedFrames() const { return played_; }
    /// Received frames dropped because a track's queue was full (the oldest go first).
    uint64_t droppedPlayoutFrames() const;
    /// Frames a played input could not supply in time (after its first audio), played as silence.
    uint64_t starvedPlayoutFrames() const;
    /// Sim backend only: the last `frames` played frames mixed down to mono (at most one second);
    /// empty with the pulse backend.
    std::vector<float> simPlayoutTail(size_t frames) const;

    /// Sources that receive the processed capture (held weakly).
    void addRecordingSource(const std::shared_ptr<AudioSource>& source);
    void removeRecordingSource(const std::shared_ptr<AudioSource>& source);
    /// True on the module's thread while it hands a processed buffer to the sources.
    static bool isDeliveringCapture();

    // ---- settings (see the .cpp for which are honoured and which are only kept) ----
    AudioEngineAvailabilityFlags engineAvailability() const;
    int setEngineAvailability(AudioEngineAvailabilityFlags availability);
    bool isMicrophoneMuted() const { return micMuted_; }
    int setMicrophoneMuted(bool muted);
    int muteMode() const { return muteMode_; }
    int setMuteMode(int mode);
    bool isPlatformVoiceProcessingAllowed() const { return voiceProcessingAllowed_; }
    int setPlatformVoiceProcessingAllowed(bool allowed);
    bool isVoiceProcessingBypassed() const { return voiceProcessingBypassed_; }
    void setVoiceProcessingBypassed(bool bypassed);
    bool isVoiceProcessingAGCEnabled() const { return agc_; }
    void setVoiceProcessingAGCEnabled(bool enabled) { agc_ = enabled; }
    bool isAdvancedDuckingEnabled() const { return advancedDucking_; }
    void setAdvancedDuckingEnabled(bool enabled) { advancedDucking_ = enabled; }
    int duckingLevel() const { return duckingLevel_; }
    void setDuckingLevel(int level) { duckingLevel_ = level; }
    bool isManualRenderingMode() const { return manualRendering_; }
    int setManualRenderingMode(bool enabled);
    bool isRecordingAlwaysPreparedMode() const { return alwaysPrepared_; }
    int setRecordingAlwaysPreparedMode(bool enabled, std::optional<AudioProcessingConfig> config);

    /// Processed buffers delivered so far, and buffers whose delivery found no source.
    uint64_t deliveredBuffers() const { return delivered_; }

private:
    struct Impl;
    int restartEngine(bool playout, bool recording);
    void onCapture(const float* interleaved, int frames);
    void renderPlayout(void* appsrc);

    Options options_;
    AudioProcessingModule apm_;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> micMuted_ { false }, voiceProcessingAllowed_ { true },
        voiceProcessingBypassed_ { false }, agc_ { true }, advancedDucking_ { false },
        manualRendering_ { false }, alwaysPrepared_ { false };
    std::atomic<int> muteMode_ { 0 }, duckingLevel_ { 0 };
    std::atomic<uint64_t> delivered_ { 0 }, played_ { 0 };
};

/// The process's module: PulseAudio when a sound server answers, else sim; KOVRA_AUDIO_BACKEND=sim
/// forces sim. Made on first use.
std::shared_ptr<AudioDeviceModule> defaultAudioDeviceModule();

} // namespace kovra::webrtc
