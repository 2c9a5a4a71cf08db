// The Room's pre-connect audio: its lazily made buffer and the two ways to start recording before
// connecting, plus the process-wide voice-processing bypass.
#include "parlane/audio/audio_manager.h"
#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/core/room.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/recorder/local_audio_track_recorder.h"

namespace parlane {

std::shared_ptr<PreConnectAudioBuffer> Room::preConnectBuffer()
{
    std::lock_guard lock(m_preConnectMutex);
    if (!m_preConnectBuffer)
        m_preConnectBuffer = PreConnectAudioBuffer::create(shared_from_this());
    return m_preConnectBuffer;
}

void Room::setPreConnectBuffer(std::shared_ptr<PreConnectAudioBuffer> buffer)
{
    std::lock_guard lock(m_preConnectMutex);
    m_preConnectBuffer = std::move(buffer);
}

QCoro::Task<void> Room::withPreConnectAudio(double timeout, std::function<QCoro::Task<void>()> operation,
    std::function<void(std::exception_ptr)> onError)
{
    auto buffer = preConnectBuffer();
    buffer->setErrorHandler(std::move(onError));
    auto start = buffer->startRecording(timeout);
    co_await start;
    std::exception_ptr failure;
    try {
        auto run = operation();
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        buffer->stopRecording(true);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> Room::startCapturingBeforeConnecting(double timeout)
{
    auto buffer = preConnectBuffer();
    auto start = buffer->startRecording(timeout);
    co_await start;
}

std::shared_ptr<LocalAudioTrack> Room::preConnectRecordingTrack()
{
    std::shared_ptr<PreConnectAudioBuffer> buffer;
    {
        std::lock_guard lock(m_preConnectMutex);
        buffer = m_preConnectBuffer;
    }
    auto recorder = buffer ? buffer->recorder() : nullptr;
    return recorder && recorder->isRecording() ? recorder->track() : nullptr;
}

bool Room::bypassVoiceProcessing()
{
    return AudioManager::shared().isVoiceProcessingBypassed();
}

void Room::setBypassVoiceProcessing(bool bypass)
{
    AudioManager::shared().setVoiceProcessingBypassed(bypass);
}

} // namespace parlane
