// How the native session hands its control messages to the wire. The control channel's outbox
// replaces RoomMessageOut at integration; RoomMessageOut publishes each message to the host legs
// of the room, in order, on data topic "control".
#pragma once

#include <nlohmann/json.hpp>

#include <memory>

namespace parlane {
class Room;
}

namespace kovra {

class SessionMessageOut {
public:
    virtual ~SessionMessageOut() = default;
    /// Queues one message; `reliable` picks the reliable data channel.
    virtual void transmit(const nlohmann::json& message, bool reliable) = 0;
};

/// Publishes on the room's local participant to the host legs only, one message at a time in queue
/// order. A message that cannot be published (no connection, no host in the room) is dropped; the
/// session's watches resend what matters.
class RoomMessageOut final : public SessionMessageOut {
public:
    explicit RoomMessageOut(std::weak_ptr<parlane::Room> room);
    ~RoomMessageOut() override;
    void transmit(const nlohmann::json& message, bool reliable) override;

    struct Queue; // shared with the drain task

private:
    std::shared_ptr<Queue> queue_;
};

} // namespace kovra
