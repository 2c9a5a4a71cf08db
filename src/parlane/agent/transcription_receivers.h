// Transcriptions of what is said in the room as history lines: from text streams on a topic (one
// line per segment and speaker that grows in place), or from the room's transcription packets.
#pragma once

#include "parlane/agent/messages.h"
#include "parlane/core/room_delegate.h"
#include "parlane/types/participant_types.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace parlane {

class Room;
class TextStreamReader;

/// Main-loop object: its stream handler runs where the room's incoming streams are handled.
class TranscriptionStreamReceiver final : public MessageReceiver,
                                          public std::enable_shared_from_this<TranscriptionStreamReceiver> {
public:
    static std::shared_ptr<TranscriptionStreamReceiver> create(std::shared_ptr<Room> room, std::string topic);

    /// Registers the topic's ordered text handler (StreamError handlerAlreadyRegistered while one
    /// is); the handler is removed once the consumer terminates the stream.
    QCoro::Task<AsyncStream<ReceivedMessage>> messages() override;
    using MessageReceiver::messages;

    /// One chunk of a stream: the segment's whole text so far, kind by sender, final by attribute.
    ReceivedMessage processIncoming(
        const std::string& chunk, const TextStreamReader& reader, const ParticipantIdentity& sender);
    /// Drops the speaker's segments other than `segmentId`.
    void cleanupPreviousTurn(const ParticipantIdentity& sender, const std::string& segmentId);

    TranscriptionStreamReceiver(std::shared_ptr<Room> room, std::string topic);

private:
    struct PartialMessage {
        std::string content;
        std::chrono::system_clock::time_point timestamp;
        std::string streamId;
    };
    using PartialMessageId = std::pair<std::string, std::string>; // segment id, speaker identity

    static QCoro::Task<void> readStream(std::weak_ptr<TranscriptionStreamReceiver> receiver,
        AsyncStream<ReceivedMessage> stream, std::shared_ptr<TextStreamReader> reader,
        ParticipantIdentity sender);

    std::shared_ptr<Room> m_room;
    std::string m_topic;
    std::map<PartialMessageId, PartialMessage> m_partialMessages;
};

/// Turns the room's transcription segments into lines: agentTranscript when the speaker is an agent.
class TranscriptionDelegateReceiver final
    : public MessageReceiver,
      public RoomDelegate,
      public std::enable_shared_from_this<TranscriptionDelegateReceiver> {
public:
    /// Joins the room's delegates at once; segments before messages() are dropped.
    static std::shared_ptr<TranscriptionDelegateReceiver> create(std::shared_ptr<Room> room);
    /// Finishes the current stream and leaves the room's delegates.
    ~TranscriptionDelegateReceiver() override;

    QCoro::Task<AsyncStream<ReceivedMessage>> messages() override;
    using MessageReceiver::messages;

    void roomParticipantTrackPublicationDidReceiveTranscriptionSegments(Room& room,
        const std::shared_ptr<Participant>& participant, const std::shared_ptr<TrackPublication>& publication,
        const std::vector<TranscriptionSegment>& segments) override;

    explicit TranscriptionDelegateReceiver(std::shared_ptr<Room> room);

private:
    std::shared_ptr<Room> m_room;
    std::mutex m_mutex;
    std::optional<AsyncStream<ReceivedMessage>> m_continuation;
};

} // namespace parlane
