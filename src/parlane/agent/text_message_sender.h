// Sends what the user types as one text stream on a chat topic to every participant, and hands
// each message it sent back as a userInput line of the history.
#pragma once

#include "parlane/agent/messages.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace parlane {

class Room;

/// Call from the main loop (where the room's stream managers live).
class TextMessageSender final : public MessageSender, public MessageReceiver {
public:
    TextMessageSender(std::shared_ptr<Room> room, std::string topic);
    /// Finishes the current echo stream.
    ~TextMessageSender() override;

    /// Fails with the send-text operation's error unchanged (no echo then).
    QCoro::Task<void> send(SentMessage message) override;
    using MessageSender::send;
    /// Echoes go to the stream of the latest call only; the earlier one stays open and silent.
    QCoro::Task<AsyncStream<ReceivedMessage>> messages() override;
    using MessageReceiver::messages;

    const std::string& topic() const { return m_topic; }

private:
    std::shared_ptr<Room> m_room;
    std::string m_topic;
    std::mutex m_mutex;
    std::optional<AsyncStream<ReceivedMessage>> m_echoes;
};

} // namespace parlane
