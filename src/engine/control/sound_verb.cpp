#include "engine/control/sound_verb.h"

#include "parlane/audio/audio_manager.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovra {

// --- injector ---

namespace {

// Sample `i` of array `array` as float, by the buffer's sample type.
float sampleAt(const platform::AudioPcmBuffer& buffer, std::uint32_t array, std::size_t i)
{
    const void* raw = buffer.rawChannelData(array);
    switch (buffer.format().commonFormat) {
    case platform::AudioCommonFormat::pcmFloat32:
        return static_cast<const float*>(raw)[i];
    case platform::AudioCommonFormat::pcmFloat64:
        return static_cast<float>(static_cast<const double*>(raw)[i]);
    case platform::AudioCommonFormat::pcmInt16:
        return static_cast<float>(static_cast<const std::int16_t*>(raw)[i]) / 32768.0f;
    case platform::AudioCommonFormat::pcmInt32:
        return static_cast<float>(
            static_cast<double>(static_cast<const std::int32_t*>(raw)[i]) / 2147483648.0);
    default:
        return 0;
    }
}

// Writes `value` (-1…1) as sample `i` of array `array` in the buffer's sample type.
void storeSample(platform::AudioPcmBuffer& buffer, std::uint32_t array, std::size_t i, float value)
{
    void* raw = buffer.rawChannelData(array);
    const double clamped = std::clamp(static_cast<double>(value), -1.0, 1.0);
    switch (buffer.format().commonFormat) {
    case platform::AudioCommonFormat::pcmFloat32:
        static_cast<float*>(raw)[i] = value;
        break;
    case platform::AudioCommonFormat::pcmFloat64:
        static_cast<double*>(raw)[i] = value;
        break;
    case platform::AudioCommonFormat::pcmInt16:
        static_cast<std::int16_t*>(raw)[i] = static_cast<std::int16_t>(std::lround(clamped * 32767.0));
        break;
    case platform::AudioCommonFormat::pcmInt32:
        static_cast<std::int32_t*>(raw)[i] = static_cast<std::int32_t>(std::llround(clamped * 2147483647.0));
        break;
    default:
        break;
    }
}

void trimRing(std::deque<float>& channel)
{
    if (channel.size() > SystemAudioInjector::ringLimit)
        channel.erase(
            channel.begin(), channel.end() - static_cast<std::ptrdiff_t>(SystemAudioInjector::ringLimit));
}

} // namespace

void SystemAudioInjector::enqueue(const platform::AudioPcmBuffer& buffer)
{
    const auto& format = buffer.format();
    if (!format.isValid() || platform::bytesPerSample(format.commonFormat) == 0)
        return; // a format we cannot read is dropped, never reinterpreted
    const std::size_t frames = buffer.frameLength();
    const std::uint32_t channels = format.channelCount;
    std::lock_guard guard(lock_);
    if (!format.interleaved) {
        const std::uint32_t rightArray = std::min<std::uint32_t>(1, buffer.arrayCount() - 1);
        for (std::size_t f = 0; f < frames; ++f) {
            left_.push_back(sampleAt(buffer, 0, f));
            right_.push_back(sampleAt(buffer, rightArray, f));
        }
    } else {
        const std::size_t rightOffset = channels > 1 ? 1 : 0;
        for (std::size_t f = 0; f < frames; ++f) {
            left_.push_back(sampleAt(buffer, 0, f * channels));
            right_.push_back(sampleAt(buffer, 0, f * channels + rightOffset));
        }
    }
    trimRing(left_);
    trimRing(right_);
}

std::pair<std::vector<float>, std::vector<float>> SystemAudioInjector::take(std::size_t frames)
{
    std::lock_guard guard(lock_);
    const std::size_t n = std::min({ frames, left_.size(), right_.size() });
    std::pair<std::vector<float>, std::vector<float>> out {
        { left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(n) },
        { right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(n) }
    };
    left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(n));
    right_.erase(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void SystemAudioInjector::reset()
{
    std::lock_guard guard(lock_);
    left_.clear();
    right_.clear();
}

std::size_t SystemAudioInjector::framesQueued() const
{
    std::lock_guard guard(lock_);
    return std::min(left_.size(), right_.size());
}

void SystemAudioInjector::fill(platform::AudioPcmBuffer& buffer)
{
    const auto& format = buffer.format();
    const std::size_t frames = buffer.frameLength();
    const std::uint32_t channels = format.channelCount;
    if (!format.isValid() || platform::bytesPerSample(format.commonFormat) == 0)
        return; // the device module records float; anything else is not ours to rewrite
    const auto [left, right] = take(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const bool have = f < left.size();
        const float l = have ? left[f] : 0.0f;
        const float r = have ? right[f] : 0.0f;
        const float mean = (l + r) / 2;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float value = channels == 1 ? mean : c == 0 ? l : c == 1 ? r : mean;
            if (format.interleaved)
                storeSample(buffer, 0, f * channels + c, value);
            else
                storeSample(buffer, c, f, value);
        }
    }
}

void SystemAudioInjector::audioProcessingInitialize(int64_t, int64_t)
{
    // What was queued for an earlier recording is stale by now.
    reset();
}

// --- the process's hook ---

std::shared_ptr<SystemAudioHook> SystemAudioHook::shared()
{
    static const std::shared_ptr<SystemAudioHook> hook
        = create([](std::shared_ptr<parlane::AudioCustomProcessingDelegate> delegate) {
              auto& audio = parlane::AudioManager::shared();
              if (delegate) {
                  audio.setCapturePostProcessingDelegate(std::move(delegate));
                  return;
              }
              // Take out only ourselves: something else installed meanwhile stays.
              if (audio.capturePostProcessingDelegate() == SystemAudioHook::shared())
                  audio.setCapturePostProcessingDelegate(nullptr);
          });
    return hook;
}

std::shared_ptr<SystemAudioHook> SystemAudioHook::create(Install install)
{
    return std::shared_ptr<SystemAudioHook>(new SystemAudioHook(std::move(install)));
}

SystemAudioHook::SystemAudioHook(Install install)
    : install_(std::move(install))
{
}

void SystemAudioHook::add(const std::shared_ptr<SystemAudioInjector>& injector)
{
    if (!injector)
        return;
    std::lock_guard order(installLock_);
    {
        std::lock_guard guard(lock_);
        if (std::find(injectors_.begin(), injectors_.end(), injector) != injectors_.end())
            return;
        injectors_.push_back(injector);
    }
    if (!installed_ && install_) {
        install_(shared_from_this());
        installed_ = true;
    }
}

void SystemAudioHook::remove(const std::shared_ptr<SystemAudioInjector>& injector)
{
    std::lock_guard order(installLock_);
    bool empty = false;
    {
        std::lock_guard guard(lock_);
        std::erase(injectors_, injector);
        empty = injectors_.empty();
    }
    if (empty && installed_ && install_) {
        install_(nullptr);
        installed_ = false;
    }
}

std::size_t SystemAudioHook::legs() const
{
    std::lock_guard guard(lock_);
    return injectors_.size();
}

std::function<void(std::shared_ptr<SystemAudioInjector>)> SystemAudioHook::legSetter()
{
    std::weak_ptr<SystemAudioHook> weak = shared_from_this();
    auto added = std::make_shared<std::weak_ptr<SystemAudioInjector>>();
    return [weak, added](std::shared_ptr<SystemAudioInjector> injector) {
        auto hook = weak.lock();
        if (!hook)
            return;
        if (injector) {
            if (auto previous = added->lock(); previous && previous != injector)
                hook->remove(previous);
            *added = injector;
            hook->add(injector);
            return;
        }
        if (auto mine = added->lock())
            hook->remove(mine);
        added->reset();
    };
}

void SystemAudioHook::audioProcessingInitialize(int64_t sampleRate, int64_t channels)
{
    std::vector<std::shared_ptr<SystemAudioInjector>> injectors;
    {
        std::lock_guard guard(lock_);
        injectors = injectors_;
    }
    for (const auto& injector : injectors)
        injector->audioProcessingInitialize(sampleRate, channels);
}

void SystemAudioHook::audioProcessingProcess(platform::AudioPcmBuffer& buffer)
{
    std::vector<std::shared_ptr<SystemAudioInjector>> injectors;
    {
        std::lock_guard guard(lock_);
        injectors = injectors_;
    }
    if (injectors.empty())
        return;
    injectors.front()->fill(buffer);
    // The other rings hold the same capture: they move on by as much, so whichever leg writes
    // next starts where this one stopped.
    for (std::size_t i = 1; i < injectors.size(); ++i)
        injectors[i]->take(buffer.frameLength());
}

// --- the verb ---

std::shared_ptr<SoundVerb> SoundVerb::create(Hooks hooks)
{
    return std::shared_ptr<SoundVerb>(new SoundVerb(std::move(hooks)));
}

SoundVerb::SoundVerb(Hooks hooks)
    : hooks_(std::move(hooks))
{
}

KovraAudioSeat& SoundVerb::seat() const
{
    return hooks_.seat ? *hooks_.seat : KovraAudioSeat::shared();
}

bool SoundVerb::audioOn() const
{
    std::lock_guard guard(lock_);
    return audioOn_;
}

void SoundVerb::setAudio(bool on)
{
    {
        std::lock_guard guard(lock_);
        if (retired_)
            return;
        pending_.push_back(on);
        if (draining_)
            return;
        draining_ = true;
    }
    auto self = shared_from_this();
    parlane::detachedDiscarding([self](parlane::CancelToken) { return self->drain(); });
}

QCoro::Task<void> SoundVerb::settled()
{
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard guard(lock_);
            if (!draining_ && pending_.empty())
                co_return;
        }
        co_await parlane::taskSleep(0.005);
    }
}

void SoundVerb::retire()
{
    {
        std::lock_guard guard(lock_);
        retired_ = true;
        pending_.clear();
        if (!audioOn_ && !draining_)
            return;
        // Sound that is on (or turning on) is turned off, so the seat and the microphone never
        // outlive the leg.
        pending_.push_back(false);
        if (draining_)
            return;
        draining_ = true;
    }
    auto self = shared_from_this();
    parlane::detachedDiscarding([self](parlane::CancelToken) { return self->drain(); });
}

QCoro::Task<void> SoundVerb::drain()
{
    auto self = shared_from_this();
    for (;;) {
        bool on = false;
        {
            std::lock_guard guard(lock_);
            if (pending_.empty()) {
                draining_ = false;
                co_return;
            }
            on = pending_.front();
            pending_.pop_front();
            if (on == audioOn_)
                continue;
        }
        if (on)
            co_await turnOn();
        else
            co_await turnOff(false);
    }
}

QCoro::Task<void> SoundVerb::turnOn()
{
    const auto& link = hooks_.link;
    try {
        seat().acquire(KovraAudioClaim::systemAudioToViewer);
    } catch (const KovraAudioSeatRefusal& refusal) {
        link.plog("audio: NOT turning sound on -- " + refusal.reason());
        co_return;
    }
    {
        std::lock_guard guard(lock_);
        audioOn_ = true;
    }
    std::weak_ptr<SystemAudioInjector> weakInjector = injector_;
    AudioSink forward = [weakInjector](const std::shared_ptr<platform::AudioPcmBuffer>& buffer) {
        if (auto injector = weakInjector.lock(); injector && buffer)
            injector->enqueue(*buffer);
    };
    bool restart = false;
    if (hooks_.ownsStreamer) {
        if (hooks_.setCaptureAudio)
            hooks_.setCaptureAudio(true);
        if (hooks_.setOnAudioSampleBuffer)
            hooks_.setOnAudioSampleBuffer(forward);
        restart = true;
    } else {
        bool needSink = false;
        {
            std::lock_guard guard(lock_);
            needSink = !sinkId_;
        }
        if (needSink && hooks_.addAudioSink) {
            const QUuid id = hooks_.addAudioSink(forward);
            std::lock_guard guard(lock_);
            sinkId_ = id;
        }
        if (hooks_.captureAudio && !hooks_.captureAudio()) {
            if (hooks_.setCaptureAudio)
                hooks_.setCaptureAudio(true);
            restart = true;
        }
    }
    if (restart && hooks_.restartCapture) {
        try {
            co_await hooks_.restartCapture();
        } catch (const std::exception& e) {
            link.plog(std::string("audio: stream restart error ") + e.what());
        }
    }
    if (hooks_.setPostProcessing)
        hooks_.setPostProcessing(injector_);
    bool retired = false;
    {
        std::lock_guard guard(lock_);
        retired = retired_;
    }
    std::optional<std::string> error;
    if (retired)
        error = "the leg is shutting down";
    else if (hooks_.setMicrophone)
        error = co_await hooks_.setMicrophone(true);
    {
        std::lock_guard guard(lock_);
        if (!error && retired_)
            error = "the leg is shutting down";
    }
    if (error) {
        link.plog("audio: setMicrophone error " + *error + "; sound stays off");
        co_await turnOff(true);
        co_return;
    }
    link.plog("audio: ON (system audio → phone)");
}

QCoro::Task<void> SoundVerb::turnOff(bool rollback)
{
    {
        std::lock_guard guard(lock_);
        audioOn_ = false;
    }
    seat().release(KovraAudioClaim::systemAudioToViewer);
    if (hooks_.ownsStreamer) {
        if (hooks_.setCaptureAudio)
            hooks_.setCaptureAudio(false);
        if (hooks_.setOnAudioSampleBuffer)
            hooks_.setOnAudioSampleBuffer({});
        if (hooks_.restartCapture) {
            try {
                co_await hooks_.restartCapture();
            } catch (const std::exception& e) {
                hooks_.link.plog(std::string("audio: stream restart error ") + e.what());
            }
        }
    } else {
        std::optional<QUuid> sink;
        {
            std::lock_guard guard(lock_);
            sink.swap(sinkId_);
        }
        if (sink && hooks_.removeAudioSink)
            hooks_.removeAudioSink(*sink);
    }
    if (hooks_.setMicrophone)
        (void)co_await hooks_.setMicrophone(false);
    if (hooks_.setPostProcessing)
        hooks_.setPostProcessing(nullptr);
    injector_->reset();
    if (!rollback)
        hooks_.link.plog("audio: OFF");
}

} // namespace kovra
