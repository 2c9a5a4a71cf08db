// "audio": a viewer turns the host's system sound on or off for its leg. The captured sound goes
// into the leg's injector ring, which the outgoing microphone track reads in place of a
// microphone. One audio path at a time holds the process-wide audio seat.
#pragma once

#include "engine/control/audio_seat.h"
#include "engine/control/responder_link.h"
#include "parlane/audio/audio_custom_processing.h"
#include "platform/audio_buffer.h"

#include <QUuid>
#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

/// The two-channel ring of captured system sound, at most one second per channel. Installed as
/// the microphone's capture post-processing, it replaces every recorded block with the ring's
/// sound, so the leg's microphone track carries what the machine plays. Thread-safe.
class SystemAudioInjector : public parlane::AudioCustomProcessingDelegate {
public:
    static constexpr std::size_t ringLimit = 48'000;
    /// Appends a captured block. Float, int16 and int32 samples are converted to float; other
    /// formats are dropped. A mono block feeds both channels.
    void enqueue(const platform::AudioPcmBuffer& buffer);
    /// Takes up to `frames` frames from the front of the ring (fewer when it holds less).
    std::pair<std::vector<float>, std::vector<float>> take(std::size_t frames);
    void reset();
    std::size_t framesQueued() const;
    /// Overwrites the buffer's valid frames with the front of the ring, in the buffer's own
    /// sample type and layout: one channel gets the two channels' mean, a second channel the
    /// right one, further channels the mean. Frames the ring cannot supply become silence (the
    /// microphone itself is never heard); a buffer of a type it cannot write is left alone.
    void fill(platform::AudioPcmBuffer& buffer);

    // The capture post-processing of the microphone track.
    void audioProcessingInitialize(int64_t sampleRate, int64_t channels) override;
    void audioProcessingProcess(platform::AudioPcmBuffer& buffer) override { fill(buffer); }
    void audioProcessingRelease() override { }

private:
    mutable std::mutex lock_;
    std::deque<float> left_;
    std::deque<float> right_;
};

/// The microphone's capture post-processing is one per process, while every leg with sound on has
/// its own injector: this hook stands in for all of them. It stays installed while any leg's sound
/// is on, writes the ring of the leg that turned sound on first and takes as many frames from the
/// other rings (they hold the same capture), so turning sound off on one leg never leaves another
/// leg's viewers with the host's microphone. Thread-safe.
class SystemAudioHook : public parlane::AudioCustomProcessingDelegate,
                        public std::enable_shared_from_this<SystemAudioHook> {
public:
    /// Installs (or with nullptr takes out) the process's capture post-processing.
    using Install = std::function<void(std::shared_ptr<parlane::AudioCustomProcessingDelegate>)>;
    /// The process's hook over the client's audio manager.
    static std::shared_ptr<SystemAudioHook> shared();
    static std::shared_ptr<SystemAudioHook> create(Install install);

    void add(const std::shared_ptr<SystemAudioInjector>& injector);
    void remove(const std::shared_ptr<SystemAudioInjector>& injector);
    std::size_t legs() const;
    /// A leg's `SoundVerb::Hooks::setPostProcessing` over this hook: adds the injector it is
    /// given, and on nullptr removes the one it added.
    std::function<void(std::shared_ptr<SystemAudioInjector>)> legSetter();

    void audioProcessingInitialize(int64_t sampleRate, int64_t channels) override;
    void audioProcessingProcess(platform::AudioPcmBuffer& buffer) override;
    void audioProcessingRelease() override { }

private:
    explicit SystemAudioHook(Install install);

    const Install install_;
    std::mutex installLock_; // orders installing and taking out; never held by the audio thread
    bool installed_ = false;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<SystemAudioInjector>> injectors_;
};

/// The sound state of one leg. Requests run one after another on the leg's own chain; a request
/// that changes nothing is skipped when its turn comes, and an on that fails half-way is rolled
/// back so the seat, the sink and the microphone never outlive it. Lives on the main thread.
class SoundVerb : public std::enable_shared_from_this<SoundVerb> {
public:
    using AudioSink = std::function<void(const std::shared_ptr<platform::AudioPcmBuffer>&)>;
    struct Hooks {
        ResponderLink link;
        KovraAudioSeat* seat = nullptr; // default: the shared one
        /// The leg runs its own capture (set its callback) instead of the shared one (add a sink).
        bool ownsStreamer = false;
        std::function<QUuid(AudioSink)> addAudioSink;
        std::function<void(QUuid)> removeAudioSink;
        std::function<void(AudioSink)> setOnAudioSampleBuffer;
        std::function<bool()> captureAudio;
        std::function<void(bool)> setCaptureAudio;
        /// Restarts the capture on its display so the sound setting takes effect; throws on failure.
        std::function<QCoro::Task<void>()> restartCapture;
        /// Installs (or with nullptr removes) the injector as the microphone's post-processing.
        std::function<void(std::shared_ptr<SystemAudioInjector>)> setPostProcessing;
        /// Publishes/unmutes (true) or mutes (false) the leg's microphone track; an error text.
        std::function<QCoro::Task<std::optional<std::string>>(bool enabled)> setMicrophone;
    };

    static std::shared_ptr<SoundVerb> create(Hooks hooks);
    /// Queues the request on the leg's chain.
    void setAudio(bool on);
    /// Waits until every queued request has run.
    QCoro::Task<void> settled();
    /// The leg is going away: later requests are ignored, a running one rolls back and sound that
    /// is on is turned off.
    void retire();
    bool audioOn() const;
    std::shared_ptr<SystemAudioInjector> injector() const { return injector_; }

private:
    explicit SoundVerb(Hooks hooks);
    QCoro::Task<void> drain();
    QCoro::Task<void> turnOn();
    QCoro::Task<void> turnOff(bool rollback);
    KovraAudioSeat& seat() const;

    Hooks hooks_;
    std::shared_ptr<SystemAudioInjector> injector_ = std::make_shared<SystemAudioInjector>();
    mutable std::mutex lock_;
    std::deque<bool> pending_;
    bool draining_ = false;
    bool audioOn_ = false;
    bool retired_ = false;
    std::optional<QUuid> sinkId_;
};

} // namespace kovra
