// A value others watch: setting a different value calls each watcher with the new one, in the
// order they subscribed. Main-thread only, like the controllers that own one.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kovra::viewer {

template <typename T> class Published {
public:
    using Watcher = std::function<void(const T&)>;

    /// Ends its watch when destroyed; safe while a change is being delivered.
    class Subscription {
    public:
        Subscription() = default;
        explicit Subscription(std::shared_ptr<Watcher> w)
            : watcher_(std::move(w))
        {
        }
        void reset() { watcher_.reset(); }

    private:
        std::shared_ptr<Watcher> watcher_;
    };

    Published() = default;
    explicit Published(T initial)
        : value_(std::move(initial))
    {
    }

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    /// Stores `value`; watchers hear of it only when it differs from the current one.
    void set(T value)
    {
        if (value == value_)
            return;
        value_ = std::move(value);
        // Copy first: a watcher may subscribe or drop its subscription while hearing.
        auto current = watchers_;
        for (const auto& weak : current)
            if (auto w = weak.lock())
                (*w)(value_);
        std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    }

    /// Watches later changes (not the current value).
    [[nodiscard]] Subscription subscribe(Watcher watcher)
    {
        auto strong = std::make_shared<Watcher>(std::move(watcher));
        watchers_.push_back(strong);
        return Subscription(strong);
    }

private:
    T value_ {};
    std::vector<std::weak_ptr<Watcher>> watchers_;
};

} // namespace kovra::viewer
