#include "parlane/audio/pre_connect_audio_buffer.h"

#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/local_audio_track.h"
#include "parlane/track/recorder/local_audio_track_recorder.h"

#include <cmath>
#include <sstream>

namespace parlane {
namespace {

const char* kPreConnectAudioBufferLog = "PreConnectAudioBuffer";

std::string formatSeconds(double seconds)
{
    std::ostringstream out;
    out << seconds;
    return out.str();
}

} // namespace

PreConnectAudioBuffer::PreConnectAudioBuffer(const std::shared_ptr<Room>& room, ErrorHandler onError)
    : state_(State { room, nullptr, nullptr, std::nullopt, std::move(onError) })
    , agentCompleter_("PreConnectAudioBuffer.agent", Constants::timeout)
{
}

std::shared_ptr<PreConnectAudioBuffer> PreConnectAudioBuffer::create(
    const std::shared_ptr<Room>& room, ErrorHandler onError)
{
    return std::make_shared<PreConnectAudioBuffer>(room, std::move(onError));
}

PreConnectAudioBuffer::~PreConnectAudioBuffer()
{
    stopRecording(false);
}

double PreConnectAudioBuffer::clampTimeout(double seconds)
{
    if (!std::isfinite(seconds))
        return Constants::timeout;
    return std::clamp(seconds, 0.0, 86400.0);
}

std::shared_ptr<Room> PreConnectAudioBuffer::room() const
{
    return state_.read([](const State& s) { return s.room.lock(); });
}

std::shared_ptr<LocalAudioTrackRecorder> PreConnectAudioBuffer::recorder() const
{
    return state_.read([](const State& s) { return s.recorder; });
}

void PreConnectAudioBuffer::setErrorHandler(ErrorHandler onError)
{
    state_.mutate([&](State& s) { s.onError = std::move(onError); });
}

QCoro::Task<void> PreConnectAudioBuffer::startRecording(
    double timeout, std::shared_ptr<LocalAudioTrackRecorder> recorder)
{
    const double clamped = clampTimeout(timeout);
    auto currentRoom = room();
    if (!recorder) {
        std::optional<AudioCaptureOptions> options;
        bool reportStatistics = false;
        if (currentRoom) {
            const auto roomOptions = currentRoom->state().copy().roomOptions;
            options = roomOptions.defaultAudioCaptureOptions;
            reportStatistics = roomOptions.reportRemoteTrackStatistics;
        }
        auto track = LocalAudioTrack::createTrack(Track::microphoneName, options, reportStatistics);
        recorder = std::make_shared<LocalAudioTrackRecorder>(
            track, kovra::platform::AudioCommonFormat::pcmInt16, Constants::sampleRate, Constants::maxSize);
    }
    auto start = recorder->start();
    std::shared_ptr<ByteChunkStream> stream = co_await start;
    PARLANE_LOG_INFO(kPreConnectAudioBufferLog, "Started capturing audio");

    agentCompleter_.reset();
    agentCompleter_.setDefaultTimeout(clamped);

    std::weak_ptr<PreConnectAudioBuffer> weak = weak_from_this();
    auto timeoutTask = spawn(
        [weak, clamped](CancelToken token) -> QCoro::Task<void> {
            bool cancelled = false;
            try {
                auto sleep = taskSleep(clamped, token);
                co_await sleep;
            } catch (...) {
                cancelled = true;
            }
            if (cancelled || token.isCancelled())
                co_return;
            if (auto self = weak.lock())
                self->stopRecording(true);
        },
        CancelToken::create(), Executor::main());
    std::optional<AnyTaskCancellable> previous;
    state_.mutate([&](State& s) {
        s.recorder = recorder;
        s.audioStream = stream;
        previous = std::exchange(s.timeoutTask, AnyTaskCancellable(timeoutTask));
    });
    previous.reset(); // cancels an earlier time-out, outside the lock
    if (currentRoom)
        currentRoom->add(shared_from_this());
}

void PreConnectAudioBuffer::stopRecording(bool flush)
{
    auto current = recorder();
    if (!current || !current->isRecording())
        return;
    current->stop();
    PARLANE_LOG_INFO(kPreConnectAudioBufferLog, "Stopped capturing audio");
    if (!flush)
        return;
    std::shared_ptr<ByteChunkStream> stream;
    state_.mutate([&](State& s) { stream = std::exchange(s.audioStream, nullptr); });
    if (stream) {
        PARLANE_LOG_INFO(kPreConnectAudioBufferLog, "Flushing audio stream");
        stream->terminate(); // drops every buffered chunk at once
    }
    agentCompleter_.reset();
    if (auto currentRoom = room()) {
        if (auto self = weak_from_this().lock())
            currentRoom->remove(self);
    }
}

QCoro::Task<void> PreConnectAudioBuffer::sendAudioData(
    std::shared_ptr<Room> room, std::vector<ParticipantIdentity> agents, std::string topic)
{
    if (agents.empty())
        co_return;
    std::shared_ptr<LocalAudioTrackRecorder> current;
    bool hasStream = false;
    state_.mutate([&](State& s) {
        current = s.recorder;
        hasStream = s.audioStream != nullptr;
    });
    if (!hasStream)
        co_return;
    std::optional<TrackSid> sid;
    if (current && current->track())
        sid = current->track()->sid();
    if (!sid)
        throw ParlaneError(ParlaneErrorType::invalidState, "Track is not published");
    auto send = sendAudioData(std::move(room), *sid, std::move(agents), std::move(topic));
    co_await send;
}

QCoro::Task<void> PreConnectAudioBuffer::sendAudioData(std::shared_ptr<Room> room, TrackSid trackSid,
    std::optional<std::vector<ParticipantIdentity>> agents, std::string topic)
{
    if (agents && agents->empty())
        co_return;
    std::shared_ptr<LocalAudioTrackRecorder> current;
    std::shared_ptr<ByteChunkStream> stream;
    bool noRecorder = false;
    state_.mutate([&](State& s) {
        if (!s.recorder) {
            noRecorder = true;
            return;
        }
        current = s.recorder;
        stream = std::exchange(s.audioStream, nullptr);
    });
    if (noRecorder)
        throw ParlaneError(ParlaneErrorType::invalidState, "Nothing is recording");
    if (!stream) {
        PARLANE_LOG_DEBUG(
            kPreConnectAudioBufferLog, "Audio stream already consumed or flushed, nothing to send");
        co_return;
    }
    if (!room)
        throw ParlaneError(ParlaneErrorType::invalidState, "No room to send to");

    std::vector<ParticipantIdentity> destinations;
    if (agents) {
        destinations = *agents;
    } else {
        std::optional<ParticipantIdentity> found;
        for (const auto& [identity, agent] : room->agentParticipants()) {
            if (agent->state() == ParticipantState::active) {
                found = agent->identity();
                break;
            }
        }
        if (!found) {
            PARLANE_LOG_INFO(kPreConnectAudioBufferLog, "Waiting for an active agent to send audio to");
            auto wait = agentCompleter_.wait();
            found = co_await wait;
        }
        destinations = { *found };
    }

    StreamByteOptions options;
    options.topic = topic;
    options.attributes = { { "sampleRate", std::to_string(current->sampleRate()) },
        { "channels", std::to_string(current->channels()) }, { "trackId", trackSid.stringValue() } };
    options.destinationIdentities = destinations;
    auto open = room->localParticipant()->streamBytes(options);
    std::shared_ptr<ByteStreamWriter> writer = co_await open;

    int64_t bytes = 0;
    for (;;) {
        auto next = stream->next();
        std::optional<std::vector<uint8_t>> chunk = co_await next;
        if (!chunk)
            break;
        const auto length = static_cast<int64_t>(chunk->size());
        std::exception_ptr writeError;
        try {
            auto write = writer->write(
                QByteArray(reinterpret_cast<const char*>(chunk->data()), qsizetype(chunk->size())));
            co_await write;
        } catch (...) {
            writeError = std::current_exception();
        }
        if (writeError) {
            auto close = writer->close(errorText(writeError));
            co_await close; // a failing close passes its own error on
            std::rethrow_exception(writeError);
        }
        bytes += length;
    }
    auto close = writer->close();
    co_await close;

    std::string list = "[";
    for (size_t i = 0; i < destinations.size(); ++i)
        list += (i ? ", \"" : "\"") + destinations[i].stringValue() + "\"";
    list += "]";
    PARLANE_LOG_INFO(kPreConnectAudioBufferLog,
        "Sent " + formatSeconds(current->duration(bytes)) + "s = " + std::to_string(bytes / 1024)
            + "KB of audio data to " + std::to_string(destinations.size()) + " agent(s) " + list);
}

void PreConnectAudioBuffer::roomLocalParticipantDidPublishTrack(Room& room,
    const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>& publication)
{
    if (!publication)
        return;
    std::shared_ptr<LocalAudioTrackRecorder> current;
    bool hasStream = false;
    state_.mutate([&](State& s) {
        current = s.recorder;
        hasStream = s.audioStream != nullptr;
    });
    auto track = publication->track();
    if (!current || !hasStream || !track || track.get() != static_cast<Track*>(current->track().get()))
        return;
    PARLANE_LOG_INFO(
        kPreConnectAudioBufferLog, "Microphone track published, sending audio to the first active agent");
    auto self = shared_from_this();
    auto roomPtr = room.shared_from_this();
    auto pub = publication;
    spawn(
        [self, roomPtr, pub](CancelToken) -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                auto send = self->sendAudioData(roomPtr, pub->sid(), std::nullopt, dataTopic);
                co_await send;
            } catch (...) {
                error = std::current_exception();
            }
            if (!error) {
                roomPtr->remove(self);
                co_return;
            }
            const auto parlaneError = ParlaneError::from(error);
            if (parlaneError
                && (parlaneError->type() == ParlaneErrorType::cancelled
                    || parlaneError->type() == ParlaneErrorType::timedOut)) {
                PARLANE_LOG_DEBUG(
                    kPreConnectAudioBufferLog, "Preconnect audio not sent: " + errorText(error));
                co_return;
            }
            PARLANE_LOG_ERROR(
                kPreConnectAudioBufferLog, "Unable to send preconnect audio: " + errorText(error));
            auto onError = self->state_.read([](const State& s) { return s.onError; });
            if (onError)
                onError(error);
        },
        CancelToken::create(), Executor::main());
}

void PreConnectAudioBuffer::roomLocalParticipantRemoteDidSubscribeTrack(
    Room&, const std::shared_ptr<LocalParticipant>&, const std::shared_ptr<LocalTrackPublication>&)
{
    PARLANE_LOG_INFO(kPreConnectAudioBufferLog, "Subscribed by remote participant, stopping audio");
    stopRecording(false);
}

void PreConnectAudioBuffer::roomParticipantDidUpdateState(
    Room&, const std::shared_ptr<Participant>& participant, ParticipantState state)
{
    if (!participant || participant->kind() != Participant::Kind::agent)
        return;
    const auto attributes = participant->agentAttributes();
    if (attributes && attributes->plPublishOnBehalf)
        return;
    if (state != ParticipantState::active)
        return;
    const auto identity = participant->identity();
    if (!identity)
        return;
    PARLANE_LOG_INFO(
        kPreConnectAudioBufferLog, "Detected active agent participant: " + identity->stringValue());
    agentCompleter_.resume(*identity);
}

} // namespace parlane
