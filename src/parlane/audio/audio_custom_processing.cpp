#include "parlane/audio/audio_custom_processing.h"

#include "parlane/support/logger.h"

#include <cstring>

namespace parlane {

bool isKrispProcessor(const AudioCustomProcessingDelegate* delegate)
{
    if (!delegate)
        return false;
    const auto name = delegate->audioProcessingName();
    return name && *name == kParlaneKrispAudioProcessorName;
}

AudioCustomProcessingDelegateAdapter::AudioCustomProcessingDelegateAdapter(
    std::string label, RtcDelegateSetter rtcDelegateSetter)
    : MulticastDelegate<AudioRenderer>("AudioCustomProcessingDelegateAdapter." + label)
    , label_(std::move(label))
    , rtcDelegateSetter_(std::move(rtcDelegateSetter))
{
    PARLANE_LOG_DEBUG("AudioCustomProcessingDelegateAdapter", "label: " + label_);
}

std::shared_ptr<AudioCustomProcessingDelegate> AudioCustomProcessingDelegateAdapter::target() const
{
    std::lock_guard lock(mutex_);
    return target_;
}

bool AudioCustomProcessingDelegateAdapter::isAttached() const
{
    std::lock_guard lock(mutex_);
    return isAttached_;
}

void AudioCustomProcessingDelegateAdapter::updateRTCAttachment()
{
    bool changed = false;
    bool attach = false;
    {
        std::lock_guard lock(mutex_);
        const bool wanted = target_ ? true : isDelegatesNotEmpty();
        if (wanted != isAttached_) {
            isAttached_ = wanted;
            changed = true;
            attach = wanted;
        }
    }
    if (changed && rtcDelegateSetter_)
        rtcDelegateSetter_(attach ? shared_from_this() : nullptr);
}

void AudioCustomProcessingDelegateAdapter::set(std::shared_ptr<AudioCustomProcessingDelegate> target,
    std::shared_ptr<AudioCustomProcessingDelegate> oldTarget)
{
    if (oldTarget) {
        if (rtcDelegateSetter_)
            rtcDelegateSetter_(nullptr);
        std::lock_guard lock(mutex_);
        isAttached_ = false;
    }
    std::shared_ptr<AudioCustomProcessingDelegate> released;
    {
        std::lock_guard lock(mutex_);
        released = std::exchange(target_, std::move(target));
    }
    released.reset(); // outside the lock
    updateRTCAttachment();
}

void AudioCustomProcessingDelegateAdapter::add(const std::shared_ptr<AudioRenderer>& renderer)
{
    MulticastDelegate<AudioRenderer>::add(renderer);
    updateRTCAttachment();
}

void AudioCustomProcessingDelegateAdapter::remove(const std::shared_ptr<AudioRenderer>& renderer)
{
    MulticastDelegate<AudioRenderer>::remove(renderer);
    updateRTCAttachment();
}

void AudioCustomProcessingDelegateAdapter::audioProcessingInitialize(int64_t sampleRate, int64_t channels)
{
    if (auto processor = target())
        processor->audioProcessingInitialize(sampleRate, channels);
}

void AudioCustomProcessingDelegateAdapter::audioProcessingProcess(kovra::platform::AudioPcmBuffer& buffer)
{
    if (auto processor = target())
        processor->audioProcessingProcess(buffer);
    if (isDelegatesEmpty())
        return; // no copy without renderers
    auto copy = kovra::platform::AudioPcmBuffer::create(buffer.format(), buffer.frameLength());
    if (!copy)
        return;
    copy->setFrameLength(buffer.frameLength());
    const size_t bytes = size_t(buffer.frameLength())
        * size_t(kovra::platform::bytesPerSample(buffer.format().commonFormat))
        * (buffer.format().interleaved ? buffer.format().channelCount : 1);
    for (uint32_t i = 0; i < buffer.arrayCount(); ++i)
        std::memcpy(copy->rawChannelData(i), buffer.rawChannelData(i), bytes);
    std::shared_ptr<const kovra::platform::AudioPcmBuffer> shared = std::move(copy);
    notify([shared](AudioRenderer& renderer) { renderer.render(*shared); });
}

void AudioCustomProcessingDelegateAdapter::audioProcessingRelease()
{
    if (auto processor = target())
        processor->audioProcessingRelease();
}

void AudioCustomProcessingDelegateAdapter::onData(
    const int16_t* samples, int framesPerChannel, int sampleRate, int channels)
{
    if (kovra::webrtc::AudioDeviceModule::isDeliveringCapture() || isDelegatesEmpty())
        return;
    std::shared_ptr<const kovra::platform::AudioPcmBuffer> shared
        = pcmBufferFromInterleaved(samples, framesPerChannel, sampleRate, channels);
    if (!shared)
        return;
    notify([shared](AudioRenderer& renderer) { renderer.render(*shared); });
}

} // namespace parlane
