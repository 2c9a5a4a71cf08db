#include "app/viewer/session/session_message_out.h"

#include "app/viewer/support/host_destinations.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/types/data_publish_options.h"

#include <deque>

namespace kovra {

struct RoomMessageOut::Queue {
    std::weak_ptr<parlane::Room> room;
    std::deque<std::pair<QByteArray, bool>> items;
    bool draining = false;
    bool closed = false;
};

namespace {

QCoro::Task<void> drainMessageQueue(std::shared_ptr<RoomMessageOut::Queue> queue)
{
    queue->draining = true;
    while (!queue->items.empty() && !queue->closed) {
        auto [data, reliable] = std::move(queue->items.front());
        queue->items.pop_front();
        auto room = queue->room.lock();
        if (!room)
            break;
        // A send handed to a data channel the room's leave has already reset waits for the next
        // open, which never comes: only a connected (or reconnecting) room takes messages.
        const auto state = room->connectionState();
        if (state != parlane::ConnectionState::connected && state != parlane::ConnectionState::reconnecting)
            continue;
        // Addressed to the host alone: an empty list would reach every participant of the room.
        auto hosts = co_await viewer::hostDestinationsSoon(room);
        if (queue->closed)
            break;
        if (hosts.empty()) {
            // No host came: what waits behind is dropped too, not waited for one message at a time.
            queue->items.clear();
            continue;
        }
        try {
            auto publishing = room->localParticipant()->publish(data,
                parlane::DataPublishOptions(
                    std::nullopt, std::move(hosts), std::string("control"), reliable));
            co_await publishing;
        } catch (...) {
            // Not connected right now: the message is dropped (the watches resend what matters).
        }
    }
    queue->draining = false;
}

} // namespace

RoomMessageOut::RoomMessageOut(std::weak_ptr<parlane::Room> room)
    : queue_(std::make_shared<Queue>())
{
    queue_->room = std::move(room);
}

RoomMessageOut::~RoomMessageOut()
{
    queue_->closed = true;
    queue_->items.clear();
}

void RoomMessageOut::transmit(const nlohmann::json& message, bool reliable)
{
    if (queue_->closed)
        return;
    queue_->items.emplace_back(QByteArray::fromStdString(message.dump()), reliable);
    if (!queue_->draining) {
        auto task = drainMessageQueue(queue_);
        (void)task; // a detached task: it keeps its queue alive until the queue is empty
    }
}

} // namespace kovra
