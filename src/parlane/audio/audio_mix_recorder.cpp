#include "parlane/audio/audio_mix_recorder.h"

#include "parlane/audio/wav_file.h"
#include "parlane/support/client_queues.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/serial_queue.h"

#include <chrono>

namespace parlane {
namespace {

const char* kAudioMixRecorderLog = "AudioMixRecorder";
constexpr std::uint32_t kSourceConverterCapacity = 10240;
// Render buffers in flight: a block may still wait for its write when the next cycle renders.
constexpr int kRenderBuffers = 3;

} // namespace

AudioMixRecorderSource::AudioMixRecorderSource(
    kovra::platform::AudioFormat processingFormat, std::shared_ptr<kovra::webrtc::AudioPlayerNode> node)
    : m_format(processingFormat)
    , m_node(std::move(node))
{
}

AudioMixRecorderSource::~AudioMixRecorderSource()
{
    cleanup();
}

void AudioMixRecorderSource::scheduleBuffer(const kovra::platform::AudioPcmBuffer& buffer)
{
    if (buffer.format() == m_format) {
        m_node->schedule(buffer);
        play();
        return;
    }
    std::shared_ptr<kovra::platform::AudioPcmBuffer> converted;
    {
        std::lock_guard lock(m_mutex);
        if (!m_converter || !(m_converter->inputFormat() == buffer.format())) {
            m_converter = AudioConverter::create(buffer.format(), m_format, kSourceConverterCapacity);
            ++m_convertersMade;
        }
        if (!m_converter)
            return; // no converter bridges this format: dropped
        converted = m_converter->convert(buffer);
    }
    if (!converted)
        return;
    m_node->schedule(*converted);
    play();
}

void AudioMixRecorderSource::scheduleFile(const std::string& path)
{
    scheduleBuffer(*readWavFile(path));
}

void AudioMixRecorderSource::play()
{
    auto engine = m_node->engine();
    if (engine && engine->isRunning() && !m_node->isPlaying())
        m_node->play();
}

void AudioMixRecorderSource::cleanup()
{
    m_node->stop();
    std::lock_guard lock(m_mutex);
    m_converter.reset();
}

int AudioMixRecorderSource::convertersMade() const
{
    std::lock_guard lock(m_mutex);
    return m_convertersMade;
}

AudioMixRecorder::AudioMixRecorder(
    const std::string& filePath, const kovra::platform::AudioFormat& fileSettings, std::uint32_t frameCount)
    : m_maxFrameCount(frameCount)
    , m_engine(kovra::webrtc::AudioEngine::create())
    , m_renderQueue(std::make_shared<SerialQueue>(std::string(queueLabels::audioMixRecorderRender)))
    , m_writeQueue(std::make_shared<SerialQueue>(std::string(queueLabels::audioMixRecorderWrite)))
{
    m_file = std::make_shared<WavFileWriter>(filePath, fileSettings);
    m_format = m_file->processingFormat();
    for (int i = 0; i < kRenderBuffers; ++i) {
        auto buffer
            = frameCount > 0 ? kovra::platform::AudioPcmBuffer::create(m_format, frameCount) : nullptr;
        if (!buffer)
            throw ParlaneError(ParlaneErrorType::invalidState, "Failed to create PCM buffer");
        m_freeBuffers.push_back(buffer);
    }
    m_engine->mainMixerNode()->setOutputVolume(1.0f);
}

AudioMixRecorder::~AudioMixRecorder()
{
    if (isRecording())
        stop();
    PARLANE_LOG_DEBUG(kAudioMixRecorderLog, "");
}

bool AudioMixRecorder::isRecording() const
{
    return m_engine->isRunning();
}

std::vector<std::shared_ptr<AudioMixRecorderSource>> AudioMixRecorder::sources() const
{
    std::lock_guard lock(m_mutex);
    return m_sources;
}

void AudioMixRecorder::start()
{
    std::vector<std::shared_ptr<AudioMixRecorderSource>> sources;
    {
        std::lock_guard lock(m_mutex);
        if (m_engine->isRunning()) {
            PARLANE_LOG_WARNING(kAudioMixRecorderLog, "Already running");
            return;
        }
        PARLANE_LOG_DEBUG(kAudioMixRecorderLog, "");
        m_engine->setRunning(true);
        sources = m_sources;
    }
    // The sources start before the first cycle, so what was scheduled before start() begins
    // together at the file's first frame.
    for (const auto& source : sources)
        source->play();
    std::lock_guard lock(m_mutex);
    m_timerRunning = true;
    m_timer = std::thread([this] { timerLoop(); });
}

// Fires at absolute deadlines (first now, then every interval) and hands each cycle to the render
// queue, so a late cycle does not shift the ones after it.
void AudioMixRecorder::timerLoop()
{
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(renderInterval()));
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    while (m_timerRunning) {
        lock.unlock();
        m_renderQueue->async([this] { renderCycle(); });
        lock.lock();
        deadline += interval;
        m_timerWake.wait_until(lock, deadline, [this] { return !m_timerRunning; });
    }
}

void AudioMixRecorder::renderCycle()
{
    std::shared_ptr<WavFileWriter> file;
    std::shared_ptr<kovra::platform::AudioPcmBuffer> buffer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_timerRunning)
            return; // stopped after this cycle was queued
        file = m_file;
        if (file && !m_freeBuffers.empty()) {
            buffer = m_freeBuffers.back();
            m_freeBuffers.pop_back();
        }
    }
    if (!file) {
        PARLANE_LOG_ERROR(kAudioMixRecorderLog, "Audio file is already closed");
        return;
    }
    if (!buffer) {
        ++m_droppedCycles;
        PARLANE_LOG_ERROR(kAudioMixRecorderLog, "Failed to render audio");
        return;
    }
    buffer->setFrameLength(m_maxFrameCount);
    std::vector<float*> planes(buffer->arrayCount());
    for (std::uint32_t c = 0; c < buffer->arrayCount(); ++c)
        planes[c] = buffer->floatChannelData(c);
    m_engine->render(planes.data(), std::uint32_t(planes.size()), m_maxFrameCount);
    m_writeQueue->async([this, file, buffer] {
        if (!file->write(*buffer))
            PARLANE_LOG_ERROR(
                kAudioMixRecorderLog, "Failed to write to audio file: the write did not complete");
        else
            m_framesWritten += buffer->frameLength();
        std::lock_guard lock(m_mutex);
        m_freeBuffers.push_back(buffer);
    });
}

void AudioMixRecorder::stop()
{
    std::thread timer;
    std::vector<std::shared_ptr<AudioMixRecorderSource>> sources;
    {
        std::lock_guard lock(m_mutex);
        if (!m_engine->isRunning()) {
            PARLANE_LOG_WARNING(kAudioMixRecorderLog, "Already stopped");
            return;
        }
        PARLANE_LOG_DEBUG(kAudioMixRecorderLog, "");
        m_timerRunning = false;
        timer = std::move(m_timer);
        sources = m_sources;
    }
    m_timerWake.notify_all();
    if (timer.joinable())
        timer.join();
    m_renderQueue->sync([] {}); // the cycle under way, if any, has queued its write
    for (const auto& source : sources)
        source->playerNode()->stop();
    m_engine->setRunning(false);
    // After the writes already queued: closes the file. Started again, the recorder records nothing.
    m_writeQueue->sync([this] {
        std::lock_guard lock(m_mutex);
        m_file.reset();
    });
}

std::shared_ptr<AudioMixRecorderSource> AudioMixRecorder::addSource()
{
    PARLANE_LOG_DEBUG(kAudioMixRecorderLog, "");
    auto node = std::make_shared<kovra::webrtc::AudioPlayerNode>();
    m_engine->attach(node);
    m_engine->mainMixerNode()->connect(node);
    auto source = std::make_shared<AudioMixRecorderSource>(m_format, node);
    std::lock_guard lock(m_mutex);
    m_sources.push_back(source);
    return source;
}

void AudioMixRecorder::removeAllSources()
{
    PARLANE_LOG_DEBUG(kAudioMixRecorderLog, "");
    std::lock_guard lock(m_mutex);
    for (const auto& source : m_sources) {
        source->cleanup();
        m_engine->detach(source->playerNode());
    }
    m_sources.clear();
}

} // namespace parlane
