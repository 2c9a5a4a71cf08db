// The audio engine's processing hooks and its mixing graph: player nodes queue PCM, mixers sum
// them, and the engine renders the whole graph into the capture or playout block asked for.
#include "webrtc/audio_device_module.h"
#include "webrtc/audio_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovra::webrtc {

// ---- processing ------------------------------------------------------------------------------

// A new delegate replaces the old one, which is released if it was initialised; the new one is
// initialised on the next buffer.
void AudioProcessingModule::setHookDelegate(Hook& hook, std::shared_ptr<AudioCustomProcessing> delegate)
{
    std::shared_ptr<AudioCustomProcessing> old;
    bool wasInitialized = false;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(hook.delegate, std::move(delegate));
        wasInitialized = hook.initializedRate != 0;
        hook.initializedRate = hook.initializedChannels = 0;
    }
    if (old && wasInitialized)
        old->audioProcessingRelease();
}

std::shared_ptr<AudioCustomProcessing> AudioProcessingModule::hookDelegate(const Hook& hook) const
{
    std::lock_guard lock(mutex_);
    return hook.delegate;
}

void AudioProcessingModule::setCapturePostProcessingDelegate(std::shared_ptr<AudioCustomProcessing> delegate)
{
    setHookDelegate(capture_, std::move(delegate));
}

std::shared_ptr<AudioCustomProcessing> AudioProcessingModule::capturePostProcessingDelegate() const
{
    return hookDelegate(capture_);
}

void AudioProcessingModule::setRenderPreProcessingDelegate(std::shared_ptr<AudioCustomProcessing> delegate)
{
    setHookDelegate(render_, std::move(delegate));
}

std::shared_ptr<AudioCustomProcessing> AudioProcessingModule::renderPreProcessingDelegate() const
{
    return hookDelegate(render_);
}

int AudioProcessingModule::apply(const AudioProcessingConfig& config)
{
    std::lock_guard lock(mutex_);
    config_ = config;
    return config.echoCancellation || config.noiseSuppression || config.autoGainControl ? 1 : 0;
}

AudioProcessingConfig AudioProcessingModule::config() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

void AudioProcessingModule::runHook(Hook& hook, platform::AudioPcmBuffer& buffer)
{
    const auto rate = static_cast<int64_t>(buffer.format().sampleRate);
    const auto channels = static_cast<int64_t>(buffer.format().channelCount);
    std::shared_ptr<AudioCustomProcessing> delegate;
    bool initialize = false;
    {
        std::lock_guard lock(mutex_);
        delegate = hook.delegate;
        if (delegate && (hook.initializedRate != rate || hook.initializedChannels != channels)) {
            hook.initializedRate = rate;
            hook.initializedChannels = channels;
            initialize = true;
        }
    }
    if (!delegate)
        return;
    if (initialize)
        delegate->audioProcessingInitialize(rate, channels);
    delegate->audioProcessingProcess(buffer);
}

void AudioProcessingModule::processCapture(platform::AudioPcmBuffer& buffer)
{
    const uint32_t frames = buffer.frameLength();
    const uint32_t channels = buffer.arrayCount();
    if (muted_) {
        for (uint32_t c = 0; c < channels; ++c)
            std::fill_n(buffer.floatChannelData(c), frames, 0.0f);
    } else if (!bypassed_) {
        std::lock_guard lock(mutex_);
        if (config_.highPassFilter) {
            // One-pole high-pass at 80 Hz; the state keeps the last input and output per channel.
            const double rc = 1.0 / (2.0 * M_PI * 80.0);
            const float a = static_cast<float>(rc / (rc + 1.0 / buffer.format().sampleRate));
            highPassState_.resize(size_t(channels) * 2, 0.0f);
            for (uint32_t c = 0; c < channels; ++c) {
                float* samples = buffer.floatChannelData(c);
                float& lastIn = highPassState_[c * 2];
                float& lastOut = highPassState_[c * 2 + 1];
                for (uint32_t i = 0; i < frames; ++i) {
                    const float x = samples[i];
                    lastOut = a * (lastOut + x - lastIn);
                    lastIn = x;
                    samples[i] = lastOut;
                }
            }
        }
    }
    runHook(capture_, buffer);
}

void AudioProcessingModule::processRender(platform::AudioPcmBuffer& buffer)
{
    runHook(render_, buffer);
}

// ---- nodes -----------------------------------------------------------------------------------

void AudioPlayerNode::schedule(const platform::AudioPcmBuffer& buffer, bool loop, Completion completion)
{
    if (buffer.format().commonFormat != platform::AudioCommonFormat::pcmFloat32
        || buffer.format().interleaved) {
        if (completion)
            completion();
        return;
    }
    Block block;
    block.planes.resize(buffer.arrayCount());
    for (uint32_t c = 0; c < buffer.arrayCount(); ++c) {
        const float* samples = buffer.floatChannelData(c);
        block.planes[c].assign(samples, samples + buffer.frameLength());
    }
    block.loop = loop && buffer.frameLength() > 0;
    block.completion = std::move(completion);
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(mutex_);
        // Bounded: at most ~2 s of short blocks wait; the oldest go first.
        queue_.push_back(std::move(block));
        while (queue_.size() > 200) {
            if (queue_.front().completion)
                dropped.push_back(std::move(queue_.front().completion));
            queue_.pop_front();
            offset_ = 0;
        }
    }
    for (auto& done : dropped)
        done();
}

void AudioPlayerNode::stop()
{
    playing_ = false;
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto& block : queue_)
            if (block.completion)
                dropped.push_back(std::move(block.completion));
        queue_.clear();
        offset_ = 0;
    }
    for (auto& done : dropped)
        done();
}

void AudioPlayerNode::reset()
{
    stop();
    volume_ = 1.0f;
    pan_ = 0.0f;
}

bool AudioPlayerNode::isPlaying() const
{
    if (!playing_)
        return false;
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

std::shared_ptr<AudioEngine> AudioPlayerNode::engine() const
{
    std::lock_guard lock(mutex_);
    return engine_.lock();
}

size_t AudioPlayerNode::queuedFrames() const
{
    std::lock_guard lock(mutex_);
    size_t frames = 0;
    for (const auto& block : queue_)
        frames += block.planes.empty() ? 0 : block.planes[0].size();
    return frames - std::min(frames, offset_);
}

namespace {
/// Calls `render(planes, count)` over `frames` in slices of at most `limit` frames.
template <typename F>
void inSlices(float* const* channels, uint32_t channelCount, uint32_t frames, uint32_t limit, F&& render)
{
    if (frames <= limit) {
        render(channels, frames);
        return;
    }
    std::vector<float*> at(channelCount);
    for (uint32_t done = 0; done < frames; done += limit) {
        for (uint32_t c = 0; c < channelCount; ++c)
            at[c] = channels[c] + done;
        render(at.data(), std::min(limit, frames - done));
    }
}
} // namespace

void AudioPlayerNode::mixInto(float* const* channels, uint32_t channelCount, uint32_t frames)
{
    inSlices(channels, channelCount, frames, maximumFramesToRender(),
        [&](float* const* planes, uint32_t count) { mixSlice(planes, channelCount, count); });
}

void AudioPlayerNode::mixSlice(float* const* channels, uint32_t channelCount, uint32_t frames)
{
    if (!playing_)
        return;
    const float gain = volume_;
    // Linear balance: the far side is attenuated, the near side kept.
    const float pan = channelCount == 2 ? pan_.load() : 0.0f;
    const float sideGain[2] = { gain * std::min(1.0f, 1.0f - pan), gain * std::min(1.0f, 1.0f + pan) };
    std::vector<Completion> finished;
    {
        std::lock_guard lock(mutex_);
        uint32_t written = 0;
        while (written < frames && !queue_.empty()) {
            auto& block = queue_.front();
            const size_t length = block.planes.empty() ? 0 : block.planes[0].size();
            const size_t take = std::min<size_t>(frames - written, length - offset_);
            for (uint32_t c = 0; c < channelCount && !block.planes.empty(); ++c) {
                const auto& in = block.planes[std::min<size_t>(c, block.planes.size() - 1)];
                const float g = channelCount == 2 ? sideGain[c] : gain;
                for (size_t i = 0; i < take; ++i)
                    channels[c][written + i] += g * in[offset_ + i];
            }
            written += static_cast<uint32_t>(take);
            offset_ += take;
            if (offset_ >= length) {
                offset_ = 0;
                if (block.loop)
                    continue;
                if (block.completion)
                    finished.push_back(std::move(block.completion));
                queue_.pop_front();
            }
        }
    }
    for (auto& done : finished)
        done();
}

void AudioMixerNode::connect(const std::shared_ptr<AudioPlayerNode>& node)
{
    std::lock_guard lock(mutex_);
    if (node && std::find(inputs_.begin(), inputs_.end(), node) == inputs_.end())
        inputs_.push_back(node);
}

void AudioMixerNode::disconnect(const std::shared_ptr<AudioPlayerNode>& node)
{
    std::lock_guard lock(mutex_);
    inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), node), inputs_.end());
}

void AudioMixerNode::connect(const std::shared_ptr<AudioMixerNode>& mixer)
{
    std::lock_guard lock(mutex_);
    if (mixer && mixer.get() != this && std::find(mixers_.begin(), mixers_.end(), mixer) == mixers_.end())
        mixers_.push_back(mixer);
}

void AudioMixerNode::disconnect(const std::shared_ptr<AudioMixerNode>& mixer)
{
    std::lock_guard lock(mutex_);
    mixers_.erase(std::remove(mixers_.begin(), mixers_.end(), mixer), mixers_.end());
}

std::vector<std::shared_ptr<AudioPlayerNode>> AudioMixerNode::inputs() const
{
    std::lock_guard lock(mutex_);
    return inputs_;
}

std::vector<std::shared_ptr<AudioMixerNode>> AudioMixerNode::mixers() const
{
    std::lock_guard lock(mutex_);
    return mixers_;
}

void AudioMixerNode::mixInto(float* const* channels, uint32_t channelCount, uint32_t frames)
{
    inSlices(channels, channelCount, frames, maximumFramesToRender(),
        [&](float* const* planes, uint32_t count) { mixSlice(planes, channelCount, count); });
}

void AudioMixerNode::mixSlice(float* const* channels, uint32_t channelCount, uint32_t frames)
{
    std::vector<std::vector<float>> sum(channelCount, std::vector<float>(frames, 0.0f));
    std::vector<float*> planes(channelCount);
    for (uint32_t c = 0; c < channelCount; ++c)
        planes[c] = sum[c].data();
    for (const auto& node : inputs())
        node->mixInto(planes.data(), channelCount, frames);
    for (const auto& mixer : mixers())
        mixer->mixInto(planes.data(), channelCount, frames);
    const float gain = volume_;
    for (uint32_t c = 0; c < channelCount; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            channels[c][i] += gain * sum[c][i];
}

void AudioEngine::render(float* const* channels, uint32_t channelCount, uint32_t frames)
{
    inSlices(
        channels, channelCount, frames, maximumFramesToRender(), [&](float* const* planes, uint32_t count) {
            for (uint32_t c = 0; c < channelCount; ++c)
                std::fill_n(planes[c], count, 0.0f);
            mainMixer_->mixInto(planes, channelCount, count);
        });
}

void AudioEngine::attach(const std::shared_ptr<AudioPlayerNode>& node)
{
    std::lock_guard lock(node->mutex_);
    node->engine_ = weak_from_this();
}

void AudioEngine::detach(const std::shared_ptr<AudioPlayerNode>& node)
{
    mainMixer_->disconnect(node);
    node->stop();
    std::lock_guard lock(node->mutex_);
    if (node->engine_.lock().get() == this)
        node->engine_.reset();
}

int AudioDeviceModuleObserver::willEnableEngine(AudioEngine&, bool, bool)
{
    return 0;
}
int AudioDeviceModuleObserver::willStartEngine(AudioEngine&, bool, bool)
{
    return 0;
}
int AudioDeviceModuleObserver::didStopEngine(AudioEngine&, bool, bool)
{
    return 0;
}
int AudioDeviceModuleObserver::didDisableEngine(AudioEngine&, bool, bool)
{
    return 0;
}
int AudioDeviceModuleObserver::configureInput(
    AudioEngine&, bool, const platform::AudioFormat&, const AudioEngineContext&)
{
    return 0;
}
int AudioDeviceModuleObserver::configureOutput(
    AudioEngine&, const platform::AudioFormat&, const AudioEngineContext&)
{
    return 0;
}

} // namespace kovra::webrtc
