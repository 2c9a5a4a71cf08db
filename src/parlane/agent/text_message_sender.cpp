#include "parlane/agent/text_message_sender.h"

#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"

namespace parlane {

TextMessageSender::TextMessageSender(std::shared_ptr<Room> room, std::string topic)
    : m_room(std::move(room))
    , m_topic(std::move(topic))
{
}

TextMessageSender::~TextMessageSender()
{
    std::lock_guard lock(m_mutex);
    if (m_echoes)
        m_echoes->finish();
}

QCoro::Task<void> TextMessageSender::send(SentMessage message)
{
    auto local = m_room->localParticipant();
    auto sending = local->sendText(message.text, m_topic);
    co_await sending;
    std::optional<AsyncStream<ReceivedMessage>> echoes;
    {
        std::lock_guard lock(m_mutex);
        echoes = m_echoes;
    }
    if (echoes)
        echoes->yield(ReceivedMessage {
            message.id, message.timestamp, { ReceivedMessage::Kind::userInput, message.text }, false });
}

QCoro::Task<AsyncStream<ReceivedMessage>> TextMessageSender::messages()
{
    AsyncStream<ReceivedMessage> stream;
    {
        std::lock_guard lock(m_mutex);
        m_echoes = stream;
    }
    co_return stream;
}

} // namespace parlane
