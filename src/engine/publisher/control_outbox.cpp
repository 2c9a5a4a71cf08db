#include "engine/publisher/control_outbox.h"

#include "engine/log/engine_log.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/async_stream.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"

namespace kovra {

namespace {

/// Compact JSON; a value that does not encode (invalid UTF-8 in a text) gives none.
std::optional<QByteArray> encodedControl(const nlohmann::json& message)
{
    try {
        const std::string text = message.dump();
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool outboxDropWorthLogging(std::uint64_t n)
{
    return n == 1 || n % 100 == 0;
}

} // namespace

struct ControlOutbox::State {
    parlane::AsyncStream<OutboxItem> stream;
    std::size_t capacity = defaultCapacity;
    std::atomic<std::size_t> pending { 0 };
    std::atomic<bool> finished { false };
    std::atomic<bool> draining { false };
    std::atomic<std::uint64_t> dropped { 0 };
    std::mutex legLock;
    std::weak_ptr<PublisherLeg> leg; // for the drop line's leg prefix
};

std::shared_ptr<ControlOutbox> ControlOutbox::create(std::size_t capacity)
{
    return std::shared_ptr<ControlOutbox>(new ControlOutbox(capacity));
}

ControlOutbox::ControlOutbox(std::size_t capacity)
    : state_(std::make_shared<State>())
{
    state_->capacity = capacity == 0 ? 1 : capacity;
}

ControlOutbox::~ControlOutbox()
{
    finish();
}

void ControlOutbox::put(OutboxItem item)
{
    if (state_->finished.load())
        return;
    if (state_->pending.fetch_add(1) >= state_->capacity) {
        state_->pending.fetch_sub(1);
        const auto n = state_->dropped.fetch_add(1) + 1;
        if (outboxDropWorthLogging(n)) {
            const std::string line = "control outbox: " + std::to_string(state_->capacity)
                + " messages are waiting; dropped a " + std::to_string(item.data.size()) + "-byte message (#"
                + std::to_string(n) + ")";
            std::shared_ptr<PublisherLeg> leg;
            {
                std::lock_guard guard(state_->legLock);
                leg = state_->leg.lock();
            }
            if (leg)
                leg->plog(line);
            else
                log(line);
        }
        return;
    }
    state_->stream.yield(std::move(item));
}

void ControlOutbox::enqueueControl(const nlohmann::json& message)
{
    if (auto data = encodedControl(message))
        put(OutboxItem { std::move(*data), {}, nullptr });
}

void ControlOutbox::enqueueControlOut(QByteArray data)
{
    put(OutboxItem { std::move(data), {}, nullptr });
}

void ControlOutbox::enqueueHeld(QByteArray data, std::shared_ptr<const void> holder)
{
    put(OutboxItem { std::move(data), {}, std::move(holder) });
}

void ControlOutbox::enqueueTo(
    QByteArray data, std::vector<std::string> destinations, std::shared_ptr<const void> holder)
{
    put(OutboxItem { std::move(data), std::move(destinations), std::move(holder) });
}

void ControlOutbox::startDraining(std::weak_ptr<PublisherLeg> leg)
{
    if (state_->draining.exchange(true))
        return;
    {
        std::lock_guard guard(state_->legLock);
        state_->leg = leg;
    }
    auto state = state_;
    // The one consumer runs on the main loop, where the room's publish expects its callers.
    parlane::Executor::main().post([state, leg] {
        parlane::detachedDiscarding([state, leg](parlane::CancelToken) -> QCoro::Task<void> {
            for (;;) {
                std::optional<OutboxItem> item;
                try {
                    item = co_await state->stream.next();
                } catch (...) {
                    co_return;
                }
                if (!item)
                    co_return;
                state->pending.fetch_sub(1);
                std::shared_ptr<parlane::Room> room;
                {
                    std::shared_ptr<PublisherLeg> strong = leg.lock();
                    if (strong && !strong->stopped())
                        room = strong->legRoom();
                }
                if (!room)
                    continue;
                auto participant = room->localParticipant();
                if (!participant)
                    continue;
                std::vector<parlane::ParticipantIdentity> destinations;
                for (const auto& identity : item->destinations)
                    destinations.emplace_back(identity);
                // One message in flight at a time; a failed one is lost, the next goes on.
                parlane::DataPublishOptions options(std::nullopt, std::move(destinations), "control", true);
                try {
                    co_await participant->publish(item->data, std::move(options));
                } catch (...) {
                }
            }
        });
    });
}

void ControlOutbox::finish()
{
    if (state_->finished.exchange(true))
        return;
    state_->stream.finish();
}

std::size_t ControlOutbox::pending() const
{
    return state_->pending.load();
}

} // namespace kovra
