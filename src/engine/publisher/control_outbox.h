// One leg's ordered channel of control messages to its viewers: any thread puts an encoded
// message in without waiting; one task on the main loop publishes them one at a time, in order,
// as reliable packets on topic "control".
#pragma once

#include "engine/publisher/publisher_leg.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// One encoded message and the identities it goes to (empty: every participant).
struct OutboxItem {
    QByteArray data;
    std::vector<std::string> destinations;
    /// Released once the item is sent or dropped (lets a producer see its items drain).
    std::shared_ptr<const void> holder;
};

class ControlOutbox : public std::enable_shared_from_this<ControlOutbox> {
public:
    /// Messages waiting beyond this many are dropped (with a log line): a room that stops taking
    /// packets must not grow the host's memory without end.
    static constexpr std::size_t defaultCapacity = 4096;

    static std::shared_ptr<ControlOutbox> create(std::size_t capacity = defaultCapacity);
    ~ControlOutbox();

    /// Any thread, never blocks: the message as compact JSON to every participant; a message that
    /// does not encode (invalid UTF-8) is dropped silently.
    void enqueueControl(const nlohmann::json& message);
    /// Already encoded bytes to every participant.
    void enqueueControlOut(QByteArray data);
    /// Already encoded bytes to the named identities (empty: every participant), keeping `holder`
    /// (when given) alive until sent or dropped.
    void enqueueTo(
        QByteArray data, std::vector<std::string> destinations, std::shared_ptr<const void> holder = nullptr);
    /// Already encoded bytes to every participant, keeping `holder` alive until sent or dropped.
    void enqueueHeld(QByteArray data, std::shared_ptr<const void> holder);

    /// Starts the one drain task on the main loop (once; later calls do nothing). It holds the leg
    /// weakly, discards items while the leg is gone or stopped, and publishes the rest through the
    /// leg's room; a failed publish loses that one item. It returns after finish().
    void startDraining(std::weak_ptr<PublisherLeg> leg);
    /// Any thread: later puts are dropped; the drain task takes what is left and returns.
    void finish();
    /// Items put in and not yet taken by the drain task.
    std::size_t pending() const;

private:
    explicit ControlOutbox(std::size_t capacity);
    void put(OutboxItem item);

    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kovra
