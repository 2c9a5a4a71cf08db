#include "parlane/agent/transcription_receivers.h"

#include "parlane/core/room.h"
#include "parlane/datastream/incoming_stream_manager.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/types/agent_attributes.h"

#include <nlohmann/json.hpp>

namespace parlane {
namespace {

const char* kTranscriptionReceiversLog = "TranscriptionStreamReceiver";

std::chrono::system_clock::time_point streamTime(double seconds)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

} // namespace

std::shared_ptr<TranscriptionStreamReceiver> TranscriptionStreamReceiver::create(
    std::shared_ptr<Room> room, std::string topic)
{
    return std::make_shared<TranscriptionStreamReceiver>(std::move(room), std::move(topic));
}

TranscriptionStreamReceiver::TranscriptionStreamReceiver(std::shared_ptr<Room> room, std::string topic)
    : m_room(std::move(room))
    , m_topic(std::move(topic))
{
}

QCoro::Task<AsyncStream<ReceivedMessage>> TranscriptionStreamReceiver::messages()
{
    AsyncStream<ReceivedMessage> stream;
    std::weak_ptr<TranscriptionStreamReceiver> weak = weak_from_this();
    m_room->incomingStreamManager()->registerTextStreamHandler(
        m_topic,
        [weak, stream](std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender) {
            return readStream(weak, stream, std::move(reader), std::move(sender));
        },
        true);
    // The consumer's end removes the handler, later and on the main loop (where the manager lives),
    // also when this receiver is gone by then: a handler left behind would keep the topic from the
    // next receiver on the room (a new session) while delivering nothing.
    std::weak_ptr<IncomingStreamManager> manager = m_room->incomingStreamManager();
    stream.onTermination([manager, topic = m_topic] {
        Executor::main().post([manager, topic] {
            if (auto streams = manager.lock())
                streams->unregisterTextStreamHandler(topic);
        });
    });
    co_return stream;
}

QCoro::Task<void> TranscriptionStreamReceiver::readStream(std::weak_ptr<TranscriptionStreamReceiver> receiver,
    AsyncStream<ReceivedMessage> stream, std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender)
{
    std::optional<ReceivedMessage> last;
    for (;;) {
        auto next = reader->next();
        std::optional<std::string> chunk = co_await next;
        if (!chunk)
            break;
        if (chunk->empty())
            continue;
        auto self = receiver.lock();
        if (!self)
            co_return;
        last = self->processIncoming(*chunk, *reader, sender);
        stream.yield(*last);
    }
    // A stream that ended without saying its segment is final closes the line.
    if (last && !last->isFinal) {
        last->isFinal = true;
        stream.yield(*last);
    }
}

ReceivedMessage TranscriptionStreamReceiver::processIncoming(
    const std::string& chunk, const TextStreamReader& reader, const ParticipantIdentity& sender)
{
    const auto& info = reader.info();
    std::optional<TranscriptionAttributes> attributes;
    try {
        attributes = TranscriptionAttributes::fromJson(nlohmann::json(info.attributes));
    } catch (...) {
        PARLANE_LOG_ERROR(kTranscriptionReceiversLog,
            "Unable to read message attributes from "
                + nlohmann::json(info.attributes)
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    const std::string segmentId = attributes && attributes->plSegmentID ? *attributes->plSegmentID : info.id;
    const PartialMessageId key { segmentId, sender.stringValue() };

    PartialMessage entry;
    if (auto found = m_partialMessages.find(key); found != m_partialMessages.end()) {
        entry = found->second;
        if (entry.streamId == info.id) {
            entry.content += chunk;
        } else {
            // A newer statement of the same segment replaces its text; the line keeps its time.
            entry.content = chunk;
            entry.streamId = info.id;
        }
        found->second = entry;
    } else {
        entry = PartialMessage { chunk, streamTime(info.timestamp), info.id };
        m_partialMessages[key] = entry;
        cleanupPreviousTurn(sender, segmentId);
    }

    const bool isFinal = attributes && attributes->plTranscriptionFinal.value_or(false);
    if (isFinal)
        m_partialMessages.erase(key);

    const auto localIdentity = m_room->localParticipant()->identity();
    const auto kind = localIdentity && *localIdentity == sender ? ReceivedMessage::Kind::userTranscript
                                                                : ReceivedMessage::Kind::agentTranscript;
    return ReceivedMessage { segmentId, entry.timestamp, { kind, entry.content }, isFinal };
}

void TranscriptionStreamReceiver::cleanupPreviousTurn(
    const ParticipantIdentity& sender, const std::string& segmentId)
{
    std::erase_if(m_partialMessages, [&](const auto& entry) {
        return entry.first.second == sender.stringValue() && entry.first.first != segmentId;
    });
}

std::shared_ptr<TranscriptionDelegateReceiver> TranscriptionDelegateReceiver::create(
    std::shared_ptr<Room> room)
{
    auto receiver = std::make_shared<TranscriptionDelegateReceiver>(room);
    room->add(receiver);
    return receiver;
}

TranscriptionDelegateReceiver::TranscriptionDelegateReceiver(std::shared_ptr<Room> room)
    : m_room(std::move(room))
{
}

TranscriptionDelegateReceiver::~TranscriptionDelegateReceiver()
{
    // The room holds its delegates weakly: this one is gone from its list with its last reference.
    std::lock_guard lock(m_mutex);
    if (m_continuation)
        m_continuation->finish();
}

QCoro::Task<AsyncStream<ReceivedMessage>> TranscriptionDelegateReceiver::messages()
{
    AsyncStream<ReceivedMessage> stream;
    {
        std::lock_guard lock(m_mutex);
        m_continuation = stream;
    }
    co_return stream;
}

void TranscriptionDelegateReceiver::roomParticipantTrackPublicationDidReceiveTranscriptionSegments(Room&,
    const std::shared_ptr<Participant>& participant, const std::shared_ptr<TrackPublication>&,
    const std::vector<TranscriptionSegment>& segments)
{
    const bool agent = participant && participant->isAgent();
    std::optional<AsyncStream<ReceivedMessage>> continuation;
    {
        std::lock_guard lock(m_mutex);
        continuation = m_continuation;
    }
    if (!continuation)
        return;
    for (const auto& segment : segments) {
        if (segment.text.empty())
            continue;
        continuation->yield(ReceivedMessage { segment.id, segment.lastReceivedTime,
            { agent ? ReceivedMessage::Kind::agentTranscript : ReceivedMessage::Kind::userTranscript,
                segment.text },
            segment.isFinal });
    }
}

} // namespace parlane
