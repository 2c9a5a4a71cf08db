#include "parlane/audio/mixer_engine_observer.h"

#include "parlane/support/audio_buffer_conversion.h"
#include "parlane/support/logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlane {
namespace {

const char* kType = "MixerEngineObserver";
constexpr std::uint32_t kOutputBufferCapacity = 10240;

std::string describe(const kovra::platform::AudioFormat& format)
{
    return "<format " + std::to_string(static_cast<int>(format.commonFormat)) + ", "
        + std::to_string(static_cast<long long>(format.sampleRate)) + " Hz, "
        + std::to_string(format.channelCount) + " ch, "
        + (format.interleaved ? "interleaved" : "non-interleaved") + ">";
}

const char* flag(bool value)
{
    return value ? "true" : "false";
}

// Non-interleaved float audio with `channels` channels: a mono target gets the average of every
// channel; otherwise each target channel takes the source channel of its number (wrapping round).
std::shared_ptr<kovra::platform::AudioPcmBuffer> withChannels(
    const kovra::platform::AudioPcmBuffer& input, std::uint32_t channels)
{
    const auto& from = input.format();
    if (from.interleaved || from.commonFormat != kovra::platform::AudioCommonFormat::pcmFloat32)
        return nullptr;
    kovra::platform::AudioFormat format = from;
    format.channelCount = channels;
    auto output = kovra::platform::AudioPcmBuffer::create(format, input.frameLength());
    if (!output)
        return nullptr;
    const std::uint32_t frames = input.frameLength();
    output->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* out = output->floatChannelData(c);
        if (channels == 1) {
            for (std::uint32_t s = 0; s < from.channelCount; ++s) {
                const float* in = input.floatChannelData(s);
                for (std::uint32_t i = 0; i < frames; ++i)
                    out[i] += in[i] / float(from.channelCount);
            }
        } else {
            std::memcpy(out, input.floatChannelData(c % from.channelCount), frames * sizeof(float));
        }
    }
    return output;
}

} // namespace

MixerEngineObserver::MixerEngineObserver()
    : appNode_(std::make_shared<kovra::webrtc::AudioPlayerNode>())
    , micNode_(std::make_shared<kovra::webrtc::AudioPlayerNode>())
{
}

float MixerEngineObserver::outputVolume() const
{
    std::lock_guard lock(mutex_);
    return outputVolume_;
}

void MixerEngineObserver::setOutputVolume(float volume)
{
    std::lock_guard lock(mutex_);
    if (auto mixer = mainMixerNode_.lock())
        mixer->setOutputVolume(volume);
    outputVolume_ = volume;
}

int MixerEngineObserver::engineDidCreate(Engine& engine)
{
    PARLANE_LOG_DEBUG(kType, std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    engine.attach(appNode_);
    engine.attach(micNode_);
    return AudioEngineObserver::engineDidCreate(engine);
}

int MixerEngineObserver::engineWillConnectOutput(
    Engine& engine, const kovra::platform::AudioFormat& format, const Context& context)
{
    PARLANE_LOG_DEBUG(kType, std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    float volume = 1.0f;
    {
        std::lock_guard lock(mutex_);
        mainMixerNode_ = engine.mainMixerNode();
        volume = outputVolume_;
    }
    engine.mainMixerNode()->setOutputVolume(volume);
    return AudioEngineObserver::engineWillConnectOutput(engine, format, context);
}

int MixerEngineObserver::engineWillConnectInput(
    Engine& engine, bool hasSource, const kovra::platform::AudioFormat& format, const Context& context)
{
    PARLANE_LOG_DEBUG(kType, std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    std::shared_ptr<kovra::webrtc::AudioMixerNode> mixer;
    if (engine.isManualRenderingMode()) {
        mixer = engine.mainMixerNode();
    } else if (auto found = context.find(kovra::webrtc::kAudioEngineInputMixerNodeKey);
               found != context.end()) {
        if (auto* node = std::any_cast<std::shared_ptr<kovra::webrtc::AudioMixerNode>>(&found->second))
            mixer = *node;
    }
    if (!mixer)
        return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);

    kovra::platform::AudioFormat player = format;
    player.commonFormat = kovra::platform::AudioCommonFormat::pcmFloat32;
    if (!player.isValid()) {
        PARLANE_LOG_ERROR(kType, "Failed to create player node format");
        return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);
    }
    PARLANE_LOG_DEBUG(kType, "Connecting app -> appMixer -> mainMixer");
    mixer->connect(appNode_);
    if (hasSource)
        PARLANE_LOG_DEBUG(kType, "Connecting src (device) to micMixer -> mainMixer");
    PARLANE_LOG_DEBUG(kType, "Connecting micAudio (player) to micMixer -> mainMixer");
    mixer->connect(micNode_);
    {
        std::lock_guard lock(mutex_);
        if (playerNodeFormat_ && !(*playerNodeFormat_ == format))
            converters_.clear();
        playerNodeFormat_ = player;
        isInputConnected_ = true;
    }
    return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);
}

int MixerEngineObserver::engineWillStart(Engine& engine, bool playout, bool recording)
{
    PARLANE_LOG_DEBUG(kType,
        std::string("isPlayoutEnabled: ") + flag(playout) + ", isRecordingEnabled: " + flag(recording));
    micNode_->reset();
    appNode_->reset();
    return AudioEngineObserver::engineWillStart(engine, playout, recording);
}

int MixerEngineObserver::engineDidStop(Engine& engine, bool playout, bool recording)
{
    PARLANE_LOG_DEBUG(kType,
        std::string("isPlayoutEnabled: ") + flag(playout) + ", isRecordingEnabled: " + flag(recording));
    const int status = AudioEngineObserver::engineDidStop(engine, playout, recording);
    micNode_->stop();
    appNode_->stop();
    return status;
}

int MixerEngineObserver::engineWillRelease(Engine& engine)
{
    PARLANE_LOG_DEBUG(kType, std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    const int status = AudioEngineObserver::engineWillRelease(engine);
    engine.detach(appNode_);
    engine.detach(micNode_);
    return status;
}

std::shared_ptr<kovra::platform::AudioConverter> MixerEngineObserver::converter(
    const kovra::platform::AudioFormat& input)
{
    // Inside the state lock.
    if (!playerNodeFormat_)
        return nullptr;
    for (const auto& entry : converters_)
        if (entry.input == input)
            return entry.converter;
    // Channels are matched before the rate is converted (see capture()).
    kovra::platform::AudioFormat floatInput = input;
    floatInput.commonFormat = kovra::platform::AudioCommonFormat::pcmFloat32;
    floatInput.channelCount = playerNodeFormat_->channelCount;
    std::shared_ptr<kovra::platform::AudioConverter> made
        = kovra::platform::AudioConverter::create(floatInput, *playerNodeFormat_);
    if (made)
        converters_.push_back({ input, made });
    return made;
}

void MixerEngineObserver::capture(const kovra::platform::AudioPcmBuffer& appAudio)
{
    std::shared_ptr<kovra::platform::AudioConverter> conv;
    kovra::platform::AudioFormat player;
    bool connected = false;
    {
        std::lock_guard lock(mutex_);
        conv = converter(appAudio.format());
        if (playerNodeFormat_)
            player = *playerNodeFormat_;
        connected = isInputConnected_;
    }
    if (!conv) {
        PARLANE_LOG_WARNING(
            kType, "Failed to get converter for input buffer format: " + describe(appAudio.format()));
        return;
    }
    // Float form of the input (16-bit input is scaled), then the player's rate.
    auto input = kovra::platform::AudioPcmBuffer::create(appAudio.format(), appAudio.frameLength());
    if (!input)
        return;
    input->setFrameLength(appAudio.frameLength());
    const size_t bytes = size_t(appAudio.frameLength())
        * size_t(kovra::platform::bytesPerSample(appAudio.format().commonFormat))
        * (appAudio.format().interleaved ? appAudio.format().channelCount : 1);
    for (uint32_t i = 0; i < appAudio.arrayCount(); ++i)
        std::memcpy(input->rawChannelData(i), appAudio.rawChannelData(i), bytes);
    auto floats = convert(input, kovra::platform::AudioCommonFormat::pcmFloat32);
    if (floats && floats->format().channelCount != player.channelCount)
        floats = withChannels(*floats, player.channelCount); // e.g. stereo screen audio, mono microphone
    if (!floats)
        return;
    const double ratio = player.sampleRate / appAudio.format().sampleRate;
    const auto frames = std::min<std::uint32_t>(
        kOutputBufferCapacity, static_cast<std::uint32_t>(std::ceil(appAudio.frameLength() * ratio)));
    auto output = kovra::platform::AudioPcmBuffer::create(player, frames);
    if (!output || !conv->convert(*floats, *output))
        return;

    auto engine = appNode_->engine();
    if (!connected || !engine || !engine->isRunning()) {
        PARLANE_LOG_WARNING(kType, "Engine is not running");
        return;
    }
    appNode_->schedule(*output);
    if (!appNode_->isPlaying() && engine->isRunning())
        appNode_->play();
}

bool MixerEngineObserver::isInputConnected() const
{
    std::lock_guard lock(mutex_);
    return isInputConnected_;
}

std::optional<kovra::platform::AudioFormat> MixerEngineObserver::playerNodeFormat() const
{
    std::lock_guard lock(mutex_);
    return playerNodeFormat_;
}

} // namespace parlane
