#include "parlane/audio/audio_player_renderer.h"

#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "platform/audio_output.h"

namespace parlane {
namespace {

const char* kAudioPlayerRendererLog = "AudioPlayerRenderer";
constexpr std::uint32_t kPlayerOutputBufferCapacity = 10240;

} // namespace

AudioPlayerRenderer::AudioPlayerRenderer(std::shared_ptr<kovra::platform::AudioOutput> output)
    : m_output(std::move(output))
    , m_engine(kovra::webrtc::AudioEngine::create())
    , m_node(std::make_shared<kovra::webrtc::AudioPlayerNode>())
{
    m_engine->attach(m_node);
}

AudioPlayerRenderer::~AudioPlayerRenderer()
{
    stop();
}

void AudioPlayerRenderer::start()
{
    std::lock_guard lock(m_mutex);
    PARLANE_LOG_DEBUG(kAudioPlayerRendererLog, "Starting audio engine...");
    if (!m_output)
        m_output = kovra::platform::makeAudioOutput({});
    const auto format = m_output ? m_output->outputFormat() : std::nullopt;
    if (!format)
        throw ParlaneError(ParlaneErrorType::audioEngine, "No audio output");
    m_outputFormat = format;
    m_engine->mainMixerNode()->connect(m_node);
    std::weak_ptr<kovra::webrtc::AudioEngine> engine = m_engine;
    if (!m_output->start(
            *format, [engine](float* const* channels, std::uint32_t count, std::uint32_t frames) {
                if (auto alive = engine.lock())
                    alive->render(channels, count, frames);
            }))
        throw ParlaneError(ParlaneErrorType::audioEngine, "Failed to start the audio output");
    m_engine->setRunning(true);
    PARLANE_LOG_DEBUG(kAudioPlayerRendererLog, "Audio engine started");
}

void AudioPlayerRenderer::stop()
{
    std::lock_guard lock(m_mutex);
    PARLANE_LOG_DEBUG(kAudioPlayerRendererLog, "Stopping audio engine...");
    m_node->stop();
    m_engine->setRunning(false);
    if (m_output)
        m_output->stop();
    PARLANE_LOG_DEBUG(kAudioPlayerRendererLog, "Audio engine stopped");
}

void AudioPlayerRenderer::render(const kovra::platform::AudioPcmBuffer& pcmBuffer)
{
    std::lock_guard lock(m_mutex);
    if (!m_outputFormat || !m_node->engine() || !m_engine->isRunning())
        return;
    // A converter made for an earlier output format is replaced too, so a restart on another
    // output never plays buffers in the old format.
    if (!m_oldConverter || !(m_oldConverter->inputFormat() == pcmBuffer.format())
        || !(m_oldConverter->outputFormat() == *m_outputFormat)) {
        PARLANE_LOG_DEBUG(
            kAudioPlayerRendererLog, "Creating converter with format: " + pcmBuffer.format().describe());
        m_oldConverter
            = AudioConverter::create(pcmBuffer.format(), *m_outputFormat, kPlayerOutputBufferCapacity);
        ++m_convertersMade;
    }
    if (!m_oldConverter)
        return; // nothing bridges this format: dropped
    if (auto converted = m_oldConverter->convert(pcmBuffer)) {
        m_node->schedule(*converted);
        if (!m_node->isPlaying())
            m_node->play();
    }
}

std::optional<kovra::platform::AudioFormat> AudioPlayerRenderer::outputFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_outputFormat;
}

int AudioPlayerRenderer::convertersMade() const
{
    std::lock_guard lock(m_mutex);
    return m_convertersMade;
}

} // namespace parlane
