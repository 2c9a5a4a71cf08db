// Custom processing of an audio path (a processor that changes each buffer in place) and the
// adapter that binds a processor and a list of renderers to one hook of the audio processing module.
#pragma once

#include "parlane/support/multicast_delegate.h"
#include "parlane/track/audio_renderer.h"
#include "platform/audio_buffer.h"
#include "webrtc/audio_device_module.h"
#include "webrtc/media_stream_track.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace parlane {

/// The name by which the enhanced noise-cancellation processor is recognised.
inline constexpr const char* kParlaneKrispAudioProcessorName = "parlane_krisp_noise_cancellation";

/// A processor of one audio path; its three operations run on the audio thread, synchronously.
/// Buffers are non-interleaved 32-bit float.
class AudioCustomProcessingDelegate {
public:
    virtual ~AudioCustomProcessingDelegate() = default;
    virtual std::optional<std::string> audioProcessingName() const { return std::nullopt; }
    virtual void audioProcessingInitialize(int64_t sampleRate, int64_t channels) = 0;
    virtual void audioProcessingProcess(kovra::platform::AudioPcmBuffer& audioBuffer) = 0;
    virtual void audioProcessingRelease() = 0;
};

/// True when `delegate` names itself the enhanced noise-cancellation processor.
bool isKrispProcessor(const AudioCustomProcessingDelegate* delegate);

/// Stands on one hook ("capturePost" or "renderPre"): forwards the module's calls to the processor
/// and hands a copy of every processed buffer to its renderers (weakly held, on the list's queue).
/// It is given to the hook exactly while it has a processor or at least one renderer. Made with
/// std::make_shared. Thread-safe; locks are taken in the order adapter state, then renderer list.
class AudioCustomProcessingDelegateAdapter
    : public MulticastDelegate<AudioRenderer>,
      public kovra::webrtc::AudioCustomProcessing,
      public kovra::webrtc::AudioSink,
      public std::enable_shared_from_this<AudioCustomProcessingDelegateAdapter> {
public:
    /// Attaches the given object to the module's hook, or detaches with nullptr.
    using RtcDelegateSetter = std::function<void(std::shared_ptr<kovra::webrtc::AudioCustomProcessing>)>;

    AudioCustomProcessingDelegateAdapter(std::string label, RtcDelegateSetter rtcDelegateSetter);

    const std::string& label() const { return label_; }
    std::shared_ptr<AudioCustomProcessingDelegate> target() const;
    bool isAttached() const;

    /// Installs a processor; `oldTarget` is the one it replaces (something: detach first).
    void set(std::shared_ptr<AudioCustomProcessingDelegate> target,
        std::shared_ptr<AudioCustomProcessingDelegate> oldTarget);
    void add(const std::shared_ptr<AudioRenderer>& renderer);
    void remove(const std::shared_ptr<AudioRenderer>& renderer);

    // The module's side.
    void audioProcessingInitialize(int64_t sampleRate, int64_t channels) override;
    void audioProcessingProcess(kovra::platform::AudioPcmBuffer& buffer) override;
    void audioProcessingRelease() override;

    /// PCM pushed into a local audio source from outside the device module (a file feeder, tests)
    /// reaches the renderers too; what the module delivers was already shown in the hook.
    void onData(const int16_t* samples, int framesPerChannel, int sampleRate, int channels) override;

private:
    void updateRTCAttachment();

    const std::string label_;
    const RtcDelegateSetter rtcDelegateSetter_;
    mutable std::mutex mutex_;
    std::shared_ptr<AudioCustomProcessingDelegate> target_;
    bool isAttached_ = false;
};

} // namespace parlane
