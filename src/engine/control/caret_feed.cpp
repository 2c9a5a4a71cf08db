#include "engine/control/caret_feed.h"

#include <vector>

namespace kovra {

std::shared_ptr<CaretFeed> CaretFeed::create(std::shared_ptr<platform::CaretReader> reader)
{
    auto feed = std::shared_ptr<CaretFeed>(new CaretFeed(std::move(reader)));
    const std::weak_ptr<CaretFeed> weak = feed;
    feed->reader_->setOnCaretMoved([weak] {
        if (auto self = weak.lock())
            self->moved();
    });
    return feed;
}

std::shared_ptr<CaretFeed> CaretFeed::desktop()
{
    static const std::shared_ptr<CaretFeed> feed = create(platform::openCaretReader());
    return feed;
}

CaretFeed::CaretFeed(std::shared_ptr<platform::CaretReader> reader)
    : reader_(std::move(reader))
{
}

std::shared_ptr<void> CaretFeed::listen(Listener listener)
{
    uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        id = ++nextId_;
        listeners_.emplace(id, std::move(listener));
    }
    const std::weak_ptr<CaretFeed> weak = weak_from_this();
    // The token's end removes the listener (a feed already gone has nothing to remove).
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            self->listeners_.erase(id);
        }
    });
}

void CaretFeed::moved()
{
    std::vector<Listener> listeners;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, listener] : listeners_)
            listeners.push_back(listener);
    }
    if (listeners.empty())
        return;
    // The reader keeps the focused process from the move's own event: no bus round trip here.
    const int32_t pid = reader_->focusedProcess();
    for (const auto& listener : listeners)
        listener(pid);
}

} // namespace kovra
