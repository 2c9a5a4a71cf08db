#include "parlane/audio/sound_player.h"

#include "parlane/audio/audio_converter.h"
#include "parlane/audio/audio_manager.h"
#include "parlane/audio/mixer_engine_observer.h"
#include "parlane/audio/wav_file.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/serial_queue.h"
#include "platform/audio_file_decoder.h"
#include "platform/audio_output.h"

#include <cstring>
#include <fstream>
#include <type_traits>

namespace parlane {
namespace {

using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

const char* kSoundPlayerLog = "SoundPlayer";

bool includesLocal(SoundDestination d)
{
    return d != SoundDestination::remote;
}

bool includesRemote(SoundDestination d)
{
    return d != SoundDestination::local;
}

// A WAV file (or one that cannot be opened: its error is the WAV reader's) through our own reader;
// any other file through the system's decoders.
std::shared_ptr<AudioPcmBuffer> readSoundFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    if (!in || !in.read(head, sizeof head)
        || (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0))
        return readWavFile(path);
    in.close();
    auto decoded = kovra::platform::decodeAudioFile(path);
    if (decoded.buffer)
        return decoded.buffer;
    if (decoded.error == "too long for one buffer")
        throw ParlaneError(ParlaneErrorType::soundPlayer, "Failed to allocate audio buffer");
    throw ParlaneError(
        ParlaneErrorType::invalidParameter, "Unsupported audio file " + path + ": " + decoded.error);
}

} // namespace

struct SoundPlayer::PreparedSound {
    std::optional<std::string> name;
    std::shared_ptr<AudioPcmBuffer> sourceBuffer;
    std::shared_ptr<SessionRequirementHandle> sessionRequirementHandle;
    std::shared_ptr<AudioPcmBuffer> cachedLocalBuffer;
    std::optional<AudioFormat> cachedLocalBufferFormat;
    std::vector<std::shared_ptr<SoundPlayback>> local, remote;

    void cleanUp()
    {
        for (auto* list : { &local, &remote })
            std::erase_if(*list, [](const auto& playback) { return !playback->isPlaying(); });
    }
};

template <typename F> auto SoundPlayer::onActor(F&& work)
{
    using Result = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<Result>) {
        m_actor->sync(std::forward<F>(work));
    } else {
        std::optional<Result> result;
        m_actor->sync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

namespace {
/// Runs `work` on `queue` and resumes the awaiting caller on its own loop with the outcome. A
/// failure leaves its catch block before it is handed over, so the queue's thread holds no part of
/// the exception once the caller has it.
template <typename T, typename F> QCoro::Task<T> runOn(std::shared_ptr<SerialQueue> queue, F work)
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto run = [&](Continuation<T> c) {
        queue->async([c, work = std::move(work)]() mutable {
            std::optional<Value> value;
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    value.emplace(true);
                } else {
                    value.emplace(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure)
                c.resumeThrowing(std::move(failure));
            else if constexpr (std::is_void_v<T>)
                c.resume();
            else
                c.resume(std::move(*value));
        });
    };
    if constexpr (std::is_void_v<T>)
        co_await withContinuation<void>(run);
    else
        co_return co_await withContinuation<T>(run);
}
} // namespace

template <typename F> auto SoundPlayer::onActorAsync(F work) -> QCoro::Task<std::invoke_result_t<F>>
{
    return runOn<std::invoke_result_t<F>>(m_actor, std::move(work));
}

SoundPlayer::SoundPlayer(std::size_t poolSize, std::shared_ptr<kovra::platform::AudioOutput> output,
    std::shared_ptr<AudioManager> manager)
    : m_actor(std::make_shared<SerialQueue>("SoundPlayerActor"))
    , m_decoder(std::make_shared<SerialQueue>("SoundPlayer.decode"))
    , m_output(std::move(output))
    , m_manager(std::move(manager))
    , m_engine(kovra::webrtc::AudioEngine::create())
    , m_pool(AudioPlayerNodePool::create(poolSize))
    , m_alive(std::make_shared<bool>(true))
{
    m_pool->attach(*m_engine);
    if (m_output) {
        std::weak_ptr<bool> alive = m_alive;
        auto actor = m_actor;
        m_output->setConfigurationChangeHandler([this, alive, actor] {
            // On the output's thread: only hand the work over.
            actor->async([this, alive] {
                if (alive.lock())
                    outputConfigurationChangedOnActor();
            });
        });
    }
}

SoundPlayer::~SoundPlayer()
{
    if (m_output) {
        m_output->setConfigurationChangeHandler({});
        m_output->stop();
    }
    m_actor->sync([this] { m_alive.reset(); });
    m_engine->setRunning(false);
    m_pool->stop();
}

SoundPlayer& SoundPlayer::shared()
{
    static SoundPlayer player(
        10, std::shared_ptr<kovra::platform::AudioOutput>(kovra::platform::makeAudioOutput({})));
    return player;
}

std::shared_ptr<AudioManager> SoundPlayer::manager() const
{
    return m_manager ? m_manager : AudioManager::sharedPointer();
}

bool SoundPlayer::isEngineRunning() const
{
    return m_engine->isRunning();
}

void SoundPlayer::outputConfigurationChanged()
{
    onActor([this] { outputConfigurationChangedOnActor(); });
}

void SoundPlayer::outputConfigurationChangedOnActor()
{
    m_state = { std::nullopt, std::nullopt, true };
    m_pool->reset();
    for (auto& [id, sound] : m_sounds) {
        sound->cachedLocalBuffer.reset();
        sound->cachedLocalBufferFormat.reset();
        sound->local.clear(); // those nodes were just reset
    }
}

AudioFormat SoundPlayer::startEngineIfNeeded()
{
    if (!m_output)
        throw ParlaneError(ParlaneErrorType::soundPlayer, "Invalid output format");
    const auto output = m_output->outputFormat();
    if (!output || output->channelCount == 0)
        throw ParlaneError(ParlaneErrorType::soundPlayer, "Invalid output format");
    AudioFormat player = *output;
    player.commonFormat = kovra::platform::AudioCommonFormat::pcmFloat32;
    if (!player.isValid())
        throw ParlaneError(ParlaneErrorType::soundPlayer, "Failed to create player node format");
    if (!m_state.needsReconnect && m_engine->isRunning() && m_output->isRunning()
        && m_state.connectedOutputFormat == output && m_state.playerNodeFormat == player)
        return player;
    reconnectEngine(*output, player);
    return player;
}

void SoundPlayer::reconnectEngine(const AudioFormat& output, const AudioFormat& player)
{
    PARLANE_LOG_DEBUG(kSoundPlayerLog, "Connecting the sound engine to the output");
    m_pool->stop();
    m_engine->setRunning(false);
    m_output->stop();
    m_pool->setMaximumFramesToRender(m_engine->maximumFramesToRender());
    m_pool->connect(m_engine->mainMixerNode());
    std::weak_ptr<kovra::webrtc::AudioEngine> engine = m_engine;
    if (!m_output->start(output, [engine](float* const* channels, std::uint32_t count, std::uint32_t frames) {
            if (auto alive = engine.lock())
                alive->render(channels, count, frames);
        }))
        throw ParlaneError(ParlaneErrorType::audioEngine, "Failed to start the audio output");
    m_engine->setRunning(true);
    m_state = { output, player, false };
}

std::shared_ptr<AudioPcmBuffer> SoundPlayer::localBuffer(PreparedSound& sound, const AudioFormat& format)
{
    if (sound.cachedLocalBuffer && sound.cachedLocalBufferFormat == format)
        return sound.cachedLocalBuffer;
    std::shared_ptr<AudioPcmBuffer> result;
    if (sound.sourceBuffer->format() == format) {
        result = sound.sourceBuffer;
    } else {
        const auto& from = sound.sourceBuffer->format();
        auto converter = AudioConverter::create(
            from, format, AudioConverter::frameCapacity(from, format, sound.sourceBuffer->frameLength()));
        if (converter)
            result = converter->convert(*sound.sourceBuffer);
        if (!result)
            throw ParlaneError(ParlaneErrorType::soundPlayer, "Failed to create audio converter");
    }
    sound.cachedLocalBuffer = result;
    sound.cachedLocalBufferFormat = format;
    return result;
}

QCoro::Task<SoundHandle> SoundPlayer::prepare(QUrl fileUrl, std::optional<std::string> name)
{
    if (!fileUrl.isLocalFile())
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Only file URLs are supported");
    // Decoded off the executor and the caller's thread: it touches none of the player's state.
    auto decoding = runOn<std::shared_ptr<AudioPcmBuffer>>(
        m_decoder, [path = fileUrl.toLocalFile().toStdString()] { return readSoundFile(path); });
    auto buffer = co_await decoding;
    auto requirement = manager()->acquireSessionRequirement(SessionRequirement::playbackOnly());
    auto registering = onActorAsync([this, buffer, requirement, name] {
        const QUuid id = QUuid::createUuid();
        std::optional<QUuid> earlier;
        if (name)
            if (auto found = m_soundIdsByName.find(*name); found != m_soundIdsByName.end())
                earlier = found->second;
        try {
            startEngineIfNeeded();
        } catch (...) {
            try {
                requirement->release();
            } catch (...) {
            }
            throw;
        }
        auto sound = std::make_shared<PreparedSound>();
        sound->name = name;
        sound->sourceBuffer = buffer;
        sound->sessionRequirementHandle = requirement;
        m_sounds[id] = sound;
        if (name)
            m_soundIdsByName[*name] = id;
        if (earlier)
            releaseOnActor(*earlier);
        return SoundHandle { id };
    });
    co_return co_await registering;
}

QCoro::Task<void> SoundPlayer::play(SoundHandle handle, SoundPlaybackOptions options)
{
    auto playing = onActorAsync([this, handle, options] {
        auto found = m_sounds.find(handle.id);
        if (found == m_sounds.end())
            throw ParlaneError(ParlaneErrorType::soundPlayer, "Sound not prepared");
        auto sound = found->second;
        if (options.mode == SoundPlaybackOptions::Mode::replace) {
            stopSound(*sound, SoundDestination::localAndRemote);
            if (!m_sounds.count(handle.id))
                throw ParlaneError(ParlaneErrorType::soundPlayer, "Sound not prepared");
        }
        sound->cleanUp();
        if (includesLocal(options.destination)) {
            const auto format = startEngineIfNeeded();
            auto buffer = localBuffer(*sound, format);
            sound->local.push_back(m_pool->play(*buffer, options.loop));
        }
        if (includesRemote(options.destination)) {
            auto mixer = manager()->mixer();
            if (auto playback = mixer ? mixer->playSound(*sound->sourceBuffer, options.loop) : nullptr)
                sound->remote.push_back(playback);
        }
    });
    co_await playing;
}

void SoundPlayer::stopSound(PreparedSound& sound, SoundDestination destination)
{
    if (includesLocal(destination))
        for (const auto& playback : sound.local)
            playback->stop();
    if (includesRemote(destination))
        for (const auto& playback : sound.remote)
            playback->stop();
    sound.cleanUp();
}

QCoro::Task<void> SoundPlayer::stop(SoundHandle handle, SoundDestination destination)
{
    auto stopping = onActorAsync([this, handle, destination] {
        if (auto found = m_sounds.find(handle.id); found != m_sounds.end())
            stopSound(*found->second, destination);
    });
    co_await stopping;
}

bool SoundPlayer::isPlaying(const SoundHandle& handle, SoundDestination destination)
{
    return onActor([&] {
        auto found = m_sounds.find(handle.id);
        if (found == m_sounds.end())
            return false;
        auto any = [](const auto& list) {
            for (const auto& playback : list)
                if (playback->isPlaying())
                    return true;
            return false;
        };
        return (includesLocal(destination) && any(found->second->local))
            || (includesRemote(destination) && any(found->second->remote));
    });
}

QCoro::Task<bool> SoundPlayer::isPrepared(QUuid id)
{
    auto reading = onActorAsync([this, id] { return m_sounds.count(id) > 0; });
    co_return co_await reading;
}

QCoro::Task<void> SoundPlayer::releaseSound(QUuid id)
{
    auto releasing = onActorAsync([this, id] { releaseOnActor(id); });
    co_await releasing;
}

void SoundPlayer::releaseOnActor(const QUuid& id)
{
    auto found = m_sounds.find(id);
    if (found == m_sounds.end())
        return;
    auto sound = found->second;
    m_sounds.erase(found);
    if (sound->name)
        if (auto entry = m_soundIdsByName.find(*sound->name);
            entry != m_soundIdsByName.end() && entry->second == id)
            m_soundIdsByName.erase(entry);
    stopSound(*sound, SoundDestination::localAndRemote);
    if (m_sounds.empty()) {
        m_state = {};
        m_pool->stop();
        m_engine->setRunning(false);
        if (m_output)
            m_output->stop();
    }
    try {
        sound->sessionRequirementHandle->release();
    } catch (...) {
    }
}

std::optional<SoundHandle> SoundPlayer::sound(const std::string& name)
{
    return onActor([&]() -> std::optional<SoundHandle> {
        auto found = m_soundIdsByName.find(name);
        if (found == m_soundIdsByName.end() || !m_sounds.count(found->second))
            return std::nullopt;
        return SoundHandle { found->second };
    });
}

QCoro::Task<void> SoundPlayer::stopAll(SoundDestination destination)
{
    auto stopping = onActorAsync([this, destination] {
        for (auto& [id, sound] : m_sounds)
            stopSound(*sound, destination);
    });
    co_await stopping;
}

QCoro::Task<void> SoundHandle::play(SoundPlaybackOptions options) const
{
    auto playing = SoundPlayer::shared().play(*this, options);
    co_await playing;
}

QCoro::Task<void> SoundHandle::stop(SoundDestination destination) const
{
    auto stopping = SoundPlayer::shared().stop(*this, destination);
    co_await stopping;
}

QCoro::Task<void> SoundHandle::release() const
{
    auto releasing = SoundPlayer::shared().releaseSound(id);
    co_await releasing;
}

QCoro::Task<bool> SoundHandle::isPrepared() const
{
    auto reading = SoundPlayer::shared().isPrepared(id);
    co_return co_await reading;
}

bool SoundHandle::isPlaying(SoundDestination destination) const
{
    return SoundPlayer::shared().isPlaying(*this, destination);
}

} // namespace parlane
