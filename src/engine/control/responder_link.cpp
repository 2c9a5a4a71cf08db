#include "engine/control/responder_link.h"

#include "engine/log/engine_log.h"
#include "parlane/core/data_channel_pair.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/types/data_publish_options.h"

#include <limits>

namespace kovra {

void ResponderLink::plog(const std::string& text) const
{
    const std::string line = "[" + legName + "] " + text;
    if (log)
        log(line);
    else
        EngineLog::shared().log(line);
}

std::size_t ResponderLink::payloadLimit(const std::vector<std::string>& to) const
{
    const std::uint64_t max = maxMessageSize ? maxMessageSize() : 0;
    if (max == 0)
        return std::numeric_limits<std::size_t>::max();
    std::size_t reserve = envelopeReserve;
    for (const auto& identity : to)
        reserve += identity.size() + 8;
    return max > reserve ? static_cast<std::size_t>(max - reserve) : 0;
}

std::optional<std::string> ResponderLink::encode(const nlohmann::json& message)
{
    try {
        return message.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

QCoro::Task<bool> ResponderLink::send(nlohmann::json message, std::vector<std::string> to) const
{
    auto bytes = encode(message);
    if (!bytes || bytes->size() > payloadLimit(to) || !publish)
        co_return false;
    QByteArray packet = QByteArray::fromStdString(*bytes);
    const bool sent = co_await publish(std::move(packet), std::move(to));
    co_return sent;
}

void ResponderLink::refuse(const std::string& asker, const std::string& verb, const std::string& reason,
    const std::string& message) const
{
    nlohmann::json refusal { { "t", "refused" }, { "verb", verb }, { "reason", reason },
        { "message", message } };
    if (!asker.empty())
        refusal["to"] = asker;
    if (enqueueControl)
        enqueueControl(refusal);
}

namespace {

// A free coroutine, so its arguments live in its frame rather than in a lambda that may go first.
QCoro::Task<bool> publishInRoom(
    std::weak_ptr<parlane::Room> weak, QByteArray bytes, std::vector<std::string> to)
{
    auto room = weak.lock();
    if (!room)
        co_return false;
    try {
        auto participant = room->localParticipant();
        std::vector<parlane::ParticipantIdentity> destinations;
        for (auto& identity : to)
            destinations.emplace_back(std::move(identity));
        parlane::DataPublishOptions options(std::nullopt, std::move(destinations), "control", true);
        co_await participant->publish(std::move(bytes), options);
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

} // namespace

ResponderLink roomResponderLink(const std::shared_ptr<parlane::Room>& room, std::string legName,
    std::function<void(const nlohmann::json&)> outbox)
{
    std::weak_ptr<parlane::Room> weak = room;
    ResponderLink link;
    link.legName = std::move(legName);
    link.enqueueControl = std::move(outbox);
    link.publish = [weak](QByteArray bytes, std::vector<std::string> to) {
        return publishInRoom(weak, std::move(bytes), std::move(to));
    };
    link.maxMessageSize = [weak]() -> std::uint64_t {
        auto room = weak.lock();
        auto channel = room ? room->publisherDataChannel() : nullptr;
        return channel ? channel->maxMessageSize() : parlane::DataChannelPair::initialMaxMessageSize;
    };
    return link;
}

} // namespace kovra
