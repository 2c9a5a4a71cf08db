// MulticastDelegate: weakly held observers notified in order on a serial queue of their own.
#pragma once

#include "parlane/support/serial_queue.h"
#include "parlane/support/state_sync.h"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace parlane {

/// Keeps observers weakly (they drop out when destroyed) and delivers each
/// notification to a snapshot of the live observers taken when notify() is
/// called, one notification at a time, in call order, on the queue
/// "ParlaneSDK.Multicast.<label>". Objects that do not implement `Delegate` may be
/// added and are counted, but are never called. Every operation is thread-safe.
template <typename Delegate> class MulticastDelegate {
public:
    explicit MulticastDelegate(const std::string& label)
        : m_queue("ParlaneSDK.Multicast." + label)
        , m_state(State {})
    {
    }

    /// Adds an object (adding it twice changes nothing).
    template <typename T> void add(const std::shared_ptr<T>& object)
    {
        if (!object)
            return;
        Entry entry { identity(object), object, {} };
        if constexpr (std::is_convertible_v<T*, Delegate*>)
            entry.delegate = std::static_pointer_cast<Delegate>(object);
        else if constexpr (std::is_polymorphic_v<T>)
            entry.delegate = std::dynamic_pointer_cast<Delegate>(object);
        m_state.mutate([&](State& state) {
            prune(state);
            for (const auto& existing : state.entries) {
                if (existing.identity == entry.identity)
                    return;
            }
            state.entries.push_back(std::move(entry));
        });
    }

    template <typename T> void remove(const std::shared_ptr<T>& object)
    {
        if (!object)
            return;
        const void* id = identity(object);
        m_state.mutate([&](State& state) {
            prune(state);
            std::erase_if(state.entries, [&](const Entry& entry) { return entry.identity == id; });
        });
    }

    void removeAllDelegates()
    {
        m_state.mutate([](State& state) { state.entries.clear(); });
    }

    int countDelegates() const
    {
        return m_state.read([](const State& state) {
            int count = 0;
            for (const auto& entry : state.entries)
                count += entry.object.expired() ? 0 : 1;
            return count;
        });
    }
    bool isDelegatesEmpty() const { return countDelegates() == 0; }
    bool isDelegatesNotEmpty() const { return countDelegates() > 0; }

    /// The live observers that implement `Delegate`, held strongly.
    std::vector<std::shared_ptr<Delegate>> allDelegates() const
    {
        return m_state.read([](const State& state) {
            std::vector<std::shared_ptr<Delegate>> delegates;
            for (const auto& entry : state.entries) {
                if (auto delegate = entry.delegate.lock())
                    delegates.push_back(std::move(delegate));
            }
            return delegates;
        });
    }

    /// Delivers `action` to every observer live now, later, on this delegate's
    /// queue. `label` describes the event and is not evaluated by the delivery.
    void notify(std::function<void(Delegate&)> action, std::function<std::string()> label = {})
    {
        (void)label;
        auto snapshot = allDelegates();
        if (snapshot.empty())
            return;
        m_queue.async([snapshot = std::move(snapshot), action = std::move(action)] {
            for (const auto& delegate : snapshot)
                action(*delegate);
        });
    }

    /// Runs `done` on this delegate's queue once every notification raised so far has been
    /// delivered (at once there when none is pending).
    void afterDelivered(std::function<void()> done) { m_queue.async(std::move(done)); }

    /// Waits until every notification raised so far has been delivered. Never call
    /// it from an observer.
    void flush()
    {
        m_queue.sync([] {});
    }

private:
    struct Entry {
        const void* identity;
        std::weak_ptr<void> object;
        std::weak_ptr<Delegate> delegate;
    };
    struct State {
        std::vector<Entry> entries;
    };

    template <typename T> static const void* identity(const std::shared_ptr<T>& object)
    {
        if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<const void*>(object.get());
        else
            return object.get();
    }
    static void prune(State& state)
    {
        std::erase_if(state.entries, [](const Entry& entry) { return entry.object.expired(); });
    }

    SerialQueue m_queue;
    StateSync<State> m_state;
};

/// What owners of a MulticastDelegate offer their callers.
template <typename Delegate> class MulticastDelegateProtocol {
public:
    virtual ~MulticastDelegateProtocol() = default;
    virtual void add(const std::shared_ptr<Delegate>& delegate) = 0;
    virtual void remove(const std::shared_ptr<Delegate>& delegate) = 0;
    virtual void removeAllDelegates() = 0;
};

} // namespace parlane
